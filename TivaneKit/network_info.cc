/*
 * Checks and serialises what is known of the device's own network, decides when to ask for it, and
 * words the header of the connect screen. askOnShow() is the test before a request and keep() the
 * one for its answer; both accept only the disconnected phase. ConnectHeader::make() then picks
 * the texts by phase, using the network while disconnected and the location in the other phases.
 */
#include "TivaneKit/network_info.h"

#include <cmath>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "platform/params/params.h"

namespace tivane::kit {
namespace {

// Equal without regard to case and diacritics: a primary-strength collator.
bool looselyEqual(const std::string& a, const std::string& b) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), st));
  // Without a collator the comparison falls back to exact bytes, so names that differ in case then
  // count as different.
  if (U_FAILURE(st) || !c) return a == b;
  c->setStrength(icu::Collator::PRIMARY);
  return c->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), st) == UCOL_EQUAL;
}

}  // namespace

// Tests the shape and does not parse: 2 to 45 characters, hex digits and separators alone, at
// least one separator. So "::" passes and "cafe" does not.
bool NetworkInfo::isAddress(std::string_view s) {
  if (s.size() < 2 || s.size() > 45) return false;
  if (s.find_first_of(".:") == std::string_view::npos) return false;
  return s.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

// The dotted quad of the tunnel parameter text: one form only.
bool NetworkInfo::isIPv4(std::string_view s) { return platform::params::ipv4(s); }

// An unusable address rejects the whole record, while a bad country or position costs just that
// field. "de" becomes "DE"; "D1" is dropped.
std::optional<NetworkInfo> NetworkInfo::cleaned() const {
  if (!isAddress(ip)) return std::nullopt;
  NetworkInfo out{ip, std::nullopt, std::nullopt, std::nullopt};
  if (country && country->size() == 2) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (letter((*country)[0]) && letter((*country)[1])) {
      std::string up = *country;
      for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.country = up;
    }
  }
  // Latitude and longitude are set together or not at all.
  if (auto p = MapPoint::make(lat, lon)) {
    out.lat = p->lat;
    out.lon = p->lon;
  }
  return out;
}

// Only the address is required, and its content is not checked here; that is left to cleaned().
NetworkInfo NetworkInfo::decode(const ObjectReader& in) {
  return NetworkInfo{in.required<std::string>("ip"), in.optional<std::string>("country"), in.optional<double>("lat"),
                     in.optional<double>("lon")};
}

void NetworkInfo::encode(ObjectWriter& out) const {
  out.put("ip", ip);
  out.put("country", country);
  out.put("lat", lat);
  out.put("lon", lon);
}

bool NetworkFetchPolicy::askOnShow(ConnectionPhase phase, std::optional<Date> lastAnswer, bool stale, Date now) {
  if (phase != ConnectionPhase::disconnected) return false;
  if (stale || !lastAnswer) return true;
  if (now - *lastAnswer >= freshness) return true;
  // An answer dated in the future, as after the clock was set back, has a negative age and would
  // pass as fresh above until the clock caught up; so it is asked for again.
  return *lastAnswer > now;
}

// The phase alone would not show a change that came and went while the request ran, so the epoch
// must be the same as well.
bool NetworkFetchPolicy::keep(int64_t epochAtRequest, int64_t epochNow, ConnectionPhase phase) {
  return phase == ConnectionPhase::disconnected && epochAtRequest == epochNow;
}

std::string ConnectHeader::place(const Location& location, const std::optional<std::string>& language) {
  const std::string& name = location.displayName();
  auto country = Formatting::countryName(location.country, language);
  if (!country) return name;
  // Avoids saying a name twice: a location called Singapore in Singapore reads "Singapore", not
  // "Singapore, Singapore".
  if (looselyEqual(name, *country) || looselyEqual(location.city, *country)) return *country;
  // The location's name may be English while the country is shown in another language. In German,
  // "Luxembourg" does not match "Luxemburg" but does match the English name, so "Luxemburg" is
  // returned alone.
  auto english = Formatting::countryName(location.country, std::string("en"));
  if (english && (looselyEqual(name, *english) || looselyEqual(location.city, *english))) return *country;
  return name + ", " + *country;
}

ConnectHeader ConnectHeader::make(ConnectionPhase phase, const std::optional<std::string>& message,
                                  const std::optional<NetworkInfo>& network, const std::optional<Location>& location,
                                  const std::optional<std::string>& locationName,
                                  const std::optional<std::string>& exitIp, bool smartRoute,
                                  const std::optional<std::string>& language) {
  auto t = [&](std::string_view key) { return Formatting::text(key, language); };
  // A full location wins over a bare name; with neither the title is empty.
  std::string shown = location ? location->displayName() : locationName.value_or("");
  ConnectHeader h;
  switch (phase) {
    case ConnectionPhase::disconnected:
      h.eyebrow = Eyebrow::notProtected;
      h.eyebrowText = t("Not protected");
      if (network && network->country) h.title = Formatting::countryName(*network->country, language).value_or("");
      // The address is shown even when the country is unknown; without a network, title and detail
      // keep their defaults.
      if (network) h.detail = formatTemplate(t("Your IP %@"), {network->ip});
      break;
    case ConnectionPhase::connecting:
      h.eyebrow = Eyebrow::busy;
      h.eyebrowText = t("Connecting\u2026");
      h.title = shown;
      // The caller's message is used in this phase alone, in place of the standard text.
      h.detail = message ? *message : t("Setting up a secure tunnel\u2026");
      break;
    case ConnectionPhase::connected: {
      h.eyebrow = Eyebrow::protected_;
      h.eyebrowText = t("Protected");
      h.title = location ? place(*location, language) : shown;
      std::string detail;
      if (exitIp) detail = formatTemplate(t("IP %@"), {*exitIp});
      // The separator appears only after an exit address; with neither part the detail stays
      // empty.
      if (smartRoute) detail += (detail.empty() ? "" : " \u00B7 ") + t("Smart Route on");
      h.detail = detail;
      break;
    }
    case ConnectionPhase::disconnecting:
      h.eyebrow = Eyebrow::busy;
      h.eyebrowText = t("Disconnecting\u2026");
      h.title = shown;
      h.detail = t("Closing the tunnel and restoring your normal connection.");
      break;
  }
  return h;
}

}  // namespace tivane::kit

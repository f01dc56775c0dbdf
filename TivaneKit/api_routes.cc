/*
 * Turns calls about devices, leases, reports and app versions into requests on one shared
 * exchange. Routes for a single device build their path with devicePath, so a malformed id throws
 * before any request leaves. A lease takes two steps in order: a challenge is fetched and its
 * nonce signed, then the lease request carries the challenge id and the signature. Both lease
 * entry points end in sendLease, which pairs the answer with the server's Date header and the
 * local send time. The mirror and host helpers work on URLs alone and send nothing.
 */
#include "TivaneKit/api_routes.h"

#include "TivaneKit/update_policy.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <curl/curl.h>

namespace tivane::kit {
namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Holds null both when the handle cannot be allocated and when the text does not parse, so callers
// have one test to make. With no flags set, libcurl refuses text without a scheme instead of
// guessing one.
CurlUrl parseUrl(const std::string& text) {
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return CurlUrl(nullptr, &curl_url_cleanup);
  return u;
}

// libcurl allocates the string it hands out, so it is copied and then released with curl_free. A
// component that libcurl reports as absent comes back as none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Yields each index below count once, with preferred moved to the front: count 3 and preferred 1
// give 1, 0, 2. An out-of-range preferred is ignored, so count 3 and preferred 7 give 0, 1, 2.
std::vector<size_t> preferenceOrder(size_t count, size_t preferred) {
  std::vector<size_t> order;
  if (preferred < count) order.push_back(preferred);
  for (size_t i = 0; i < count; ++i) {
    if (i != preferred) order.push_back(i);
  }
  return order;
}

// The answer of "/app-versions": the manifest under "signed".
struct VersionsAnswer {
  // Optional, so that an answer without a manifest still decodes and reaches UpdateManifest::open
  // as none.
  std::optional<SignedManifest> manifest;
  static VersionsAnswer decode(const ObjectReader& in) { return {in.optional<SignedManifest>("signed")}; }
  void encode(ObjectWriter& out) const { out.put("signed", manifest); }
};

}  // namespace

std::optional<Date> parseHttpDate(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  int weekday = -1, month = -1;
  for (int i = 0; i < 7; ++i) {
    if (s.substr(0, 3) == kDays[i]) weekday = i;
  }
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  if (weekday < 0 || month < 0) return std::nullopt;
  // Gives -1 at the first character that is not a digit, which the range checks below reject. It
  // has no bounds check of its own; the length test above keeps the offsets inside the text.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int d = num(5, 2), y = num(12, 4), h = num(17, 2), mi = num(20, 2), sec = num(23, 2);
  if (d < 1 || y < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60) return std::nullopt;
  char iso[64];
  // A leap second is parsed as second 59 and the missing second is added at the end, so 23:59:60
  // becomes midnight of the next day. The weekday check in between still sees the day the header
  // names.
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, month, d, h, mi, sec == 60 ? 59 : sec);
  auto date = parseISO8601(iso);  // checks the day of the month
  if (!date) return std::nullopt;
  // The weekday must be the date's: 1970-01-01 was a Thursday (index 3).
  int64_t days = static_cast<int64_t>(std::floor(date->seconds / 86400));
  // Adding 7 keeps the remainder from going negative for dates before 1970. For 06 Nov 1994, days
  // is 9075, 9075 % 7 is 3, and (3 + 7 + 3) % 7 is 6, the index of "Sun".
  if (((days % 7 + 7 + 3) % 7) != weekday) return std::nullopt;
  return sec == 60 ? *date + 1.0 : *date;
}

LatencyReport LatencyReport::decode(const ObjectReader& in) {
  return LatencyReport{in.required<std::string>("serverId"), in.required<int64_t>("ms")};
}

void LatencyReport::encode(ObjectWriter& out) const {
  out.put("serverId", serverId);
  out.put("ms", ms);
}

std::string ApiRoutes::devicePath(const std::string& id) {
  // The id goes into the path unescaped, so the allowed set leaves out characters such as '/',
  // '?', '%' and '.' that could change the route.
  bool ok = !id.empty() && id.size() <= kMaxDeviceIdLength;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      ok = false;
  }
  if (!ok) throw TivaneError::local(LocalFailure::notSignedIn);
  return "/devices/" + id;
}

Json ApiRoutes::leaseBody(const std::string& challengeId, const std::string& signature, const LeaseTarget& target,
                          const std::vector<std::string>& excludeGateways) {
  Json body = {{"challengeId", challengeId}, {"signature", signature}, {"protocol", Gateway::stealthProtocol}};
  // The body names either a location or a gateway, never both, as the target's kind decides.
  if (target.kind == LeaseTarget::Kind::location) {
    body["location"] = target.id;
  } else {
    body["gatewayId"] = target.id;
  }
  // With nothing to exclude the key is left out, not sent as an empty array.
  if (!excludeGateways.empty()) body["excludeGateways"] = excludeGateways;
  return body;
}

Device ApiRoutes::enroll(const std::string& token, const std::string& name, const std::string& platform,
                         const std::string& proofPublicKey, const std::optional<std::string>& hardwareHint) {
  Json body = {{"name", name}, {"platform", platform}, {"proofPublicKey", proofPublicKey}};
  if (hardwareHint) body["hardwareHint"] = *hardwareHint;
  return exchange_.exchange<DeviceResponse>("POST", "/devices", body, token).first.device;
}

Challenge ApiRoutes::challenge(const std::string& token, const std::string& deviceId) {
  const std::string path = devicePath(deviceId) + "/challenge";
  return exchange_.exchange<Challenge>("POST", path, Json::object(), token).first;
}

LeaseResponse ApiRoutes::sendLease(const std::string& token, const std::string& path, const Json& body) {
  // Read before the request goes out, so that the wait for the answer does not shift the send
  // time.
  const Date sentAt = now_();
  auto [answer, response] = exchange_.exchange<LeaseResponse>("POST", path, body, token);
  // A missing or malformed Date header is no failure here: onLocalClock then gets none for the
  // server's time, along with sentAt.
  std::optional<Date> serverDate;
  if (auto it = response.headers.find("date"); it != response.headers.end()) serverDate = parseHttpDate(it->second);
  return answer.onLocalClock(serverDate, sentAt);
}

LeaseResponse ApiRoutes::lease(const std::string& token, const std::string& deviceId, const LeaseTarget& target,
                               const std::string& challengeId, const std::string& signature,
                               const std::vector<std::string>& excludeGateways) {
  const std::string path = devicePath(deviceId) + "/lease";
  return sendLease(token, path, leaseBody(challengeId, signature, target, excludeGateways));
}

LeaseResponse ApiRoutes::signedLease(const std::string& token, const std::string& deviceId, const LeaseTarget& target,
                                     const DeviceIdentity& identity, const std::vector<std::string>& excludeGateways) {
  // The path check inside challenge comes first, so a bad id throws before the network or the key
  // is used. The nonce is signed but not sent back; challengeId tells the server which challenge
  // the signature answers.
  Challenge c = challenge(token, deviceId);
  const std::string signature = identity.sign(c.nonce);
  return sendLease(token, devicePath(deviceId) + "/lease",
                   leaseBody(c.challengeId, signature, target, excludeGateways));
}

void ApiRoutes::reportLatency(const std::string& token, const std::vector<LatencyReport>& reports) {
  Json body = {{"reports", encodeValue(reports, DateForm::iso8601)}};
  exchange_.exchange<Ignored>("POST", "/latency", body, token);
}

void ApiRoutes::sendReliability(const std::string& token, const ReliabilityBatch& batch) {
  // The batch itself is the body, whereas latency reports are wrapped in an object under
  // "reports".
  exchange_.exchange<Ignored>("POST", "/stats/reliability", encodeValue(batch, DateForm::iso8601), token);
}

void ApiRoutes::sendFeedback(const std::string& token, const FeedbackReport& report) {
  exchange_.exchange<Ignored>("POST", "/feedback", encodeValue(report, DateForm::iso8601), token);
}

void ApiRoutes::disconnect(const std::string& token, const std::string& deviceId) {
  const std::string path = devicePath(deviceId) + "/disconnect";
  exchange_.exchange<Ignored>("POST", path, Json::object(), token);
}

void ApiRoutes::removeDevice(const std::string& token, const std::string& deviceId) {
  const std::string path = devicePath(deviceId);
  // Sent with no body at all, while disconnect posts an empty JSON object.
  exchange_.exchange<Ignored>("DELETE", path, std::nullopt, token);
}

std::vector<std::string> ApiRoutes::mirrors(const std::string& url, const std::vector<std::string>& endpoints,
                                            size_t preferred) {
  CurlUrl u = parseUrl(url);
  if (!u) return {};
  // The parser turns an empty path into "/"; an empty path has no mirrors.
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  // The search starts past the three characters of "://", so those slashes are not taken for the
  // path. A '?' or '#' found before any '/' also means the path is empty.
  size_t afterAuthority = url.find_first_of("/?#", scheme + 3);
  if (afterAuthority == std::string::npos || url[afterAuthority] != '/') return {};
  auto path = part(u.get(), CURLUPART_PATH);
  // A path of "//host/..." read as a reference would name another host.
  if (!path || path->empty() || (*path)[0] != '/' || path->rfind("//", 0) == 0) return {};
  std::vector<std::string> out;
  // An endpoint that does not parse or refuses the path is skipped, so the result can be shorter
  // than endpoints and its positions need not match theirs.
  for (size_t i : preferenceOrder(endpoints.size(), preferred)) {
    CurlUrl e = parseUrl(endpoints[i]);
    if (!e || curl_url_set(e.get(), CURLUPART_PATH, path->c_str(), 0) != CURLUE_OK) continue;
    // The endpoint's own query and fragment would otherwise trail the new path. Those of url are
    // not carried over either, since its path alone was read.
    curl_url_set(e.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(e.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (auto full = part(e.get(), CURLUPART_URL)) out.push_back(*full);
  }
  return out;
}

// Gives hosts without scheme or port, in the order that mirrors uses. Repeated hosts are kept, and
// an endpoint that does not parse is skipped.
std::vector<std::string> ApiRoutes::originHosts(const std::vector<std::string>& endpoints, size_t preferred) {
  std::vector<std::string> out;
  for (size_t i : preferenceOrder(endpoints.size(), preferred)) {
    CurlUrl e = parseUrl(endpoints[i]);
    if (!e) continue;
    if (auto host = part(e.get(), CURLUPART_HOST)) out.push_back(*host);
  }
  return out;
}

std::optional<AppVersionInfo> ApiRoutes::appVersion(const std::string& platform,
                                                    const std::map<std::string, std::string>& keys) {
  try {
    // No token is passed, so the check can be made without a session.
    auto answer = exchange_.exchange<VersionsAnswer>("GET", "/app-versions?platform=" + platform, std::nullopt,
                                                     std::nullopt);
    // The manifest has to open for this platform, time and key set and then pass the policy.
    // Failing either leads to the final none, as does an exception from the exchange.
    auto info = UpdateManifest::open(answer.first.manifest, platform, now_(), keys);
    if (info && UpdatePolicy::usable(*info)) return info;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace tivane::kit

/*
 * Chooses the waiting line's text, decides when to offer the switch to Auto, and tells whether a
 * location is still marked unreachable. The functions work from their arguments and the marks in
 * UnreachableLocations, and change neither.
 */
#include "TivaneKit/recovery_messages.h"

#include <algorithm>

#include "TivaneKit/l10n.h"

namespace tivane::kit {

std::string RecoveryMessages::text(const WaitLine& line) {
  // Announcements and failures are returned as they stand; the fixed lines alone are translated
  // here.
  if (auto* a = std::get_if<Announcement>(&line)) return a->text;
  if (auto* f = std::get_if<Failure>(&line)) return f->text;
  switch (std::get<Fixed>(line)) {
    case Fixed::wifiSignIn:
      return L10n::tr("If this Wi-Fi asks you to sign in, choose Cancel, sign in to the Wi-Fi, then connect again.");
    case Fixed::accountUnreachable: return L10n::tr("Can't reach the Tivane account service. Trying again…");
    case Fixed::reconnecting: return L10n::tr("Connection lost. Reconnecting…");
  }
  return {};
}

bool RecoveryMessages::showsSwitchToAuto(const std::optional<std::string>& from, bool automatic,
                                         ConnectionPhase phase, bool isError, const std::vector<Location>& locations) {
  if (!from || automatic) return false;
  // A plain disconnect does not qualify, but one with an error does.
  if (!(phase == ConnectionPhase::connecting || (phase == ConnectionPhase::disconnected && isError))) return false;
  // If the only available location is the one in `from`, there is nothing to switch to and the
  // answer is false.
  return std::any_of(locations.begin(), locations.end(),
                     [&](const Location& l) { return l.available && l.id != *from; });
}

const std::set<std::string>& RecoveryMessages::noServerCodes() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::set<std::string> codes = {"GATEWAY_UNAVAILABLE", "LOCATION_UNKNOWN"};
  return codes;
}

bool UnreachableLocations::contains(const std::string& location, const std::optional<std::string>& currentNetwork,
                                    Date now) const {
  // Marks count only on the network they were recorded for; if either network is unknown, no
  // location is marked.
  if (!currentNetwork || !network || *currentNetwork != *network) return false;
  auto it = until.find(location);
  // A mark ends at its time: when `until` equals `now` it no longer holds.
  return it != until.end() && it->second > now;
}

}  // namespace tivane::kit

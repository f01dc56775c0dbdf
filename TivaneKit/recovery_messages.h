#pragma once

// The one line shown while the app reconnects or has something pending,
// the rule for offering Auto, and the locations found unreachable from the
// current network.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/date.h"
#include "TivaneKit/latency.h"

namespace tivane::kit {

struct RecoveryMessages {
  enum class Fixed { wifiSignIn, accountUnreachable, reconnecting };
  struct Announcement {
    std::string text;
  };
  struct Failure {
    std::string text;
  };
  using WaitLine = std::variant<Announcement, Failure, Fixed>;

  enum class ConnectedNote { moved, accountService, checking };
  struct ConnectedNotes {
    bool moved = false;
    bool accountService = false;
    bool checking = false;
    friend bool operator==(const ConnectedNotes&, const ConnectedNotes&) = default;
  };

  static std::string text(const WaitLine& line);
  static bool showsSwitchToAuto(const std::optional<std::string>& from, bool automatic, ConnectionPhase phase,
                                bool isError, const std::vector<Location>& locations);
  static const std::set<std::string>& noServerCodes();
};

struct UnreachableLocations {
  static constexpr double kMarkSeconds = 300;

  std::optional<std::string> network;
  std::map<std::string, Date> until;

  bool contains(const std::string& location, const std::optional<std::string>& currentNetwork, Date now) const;
};

}  // namespace tivane::kit

#pragma once

// The small values the model's life turns on: the connection as the views
// show it, where the user stands, what the tunnel was last asked, how the
// service wants a user to sign in, and how much of the allowance is used.

#include <cstdint>
#include <optional>
#include <string>

#include "TivaneKit/account.h"
#include "TivaneKit/date.h"
#include "TivaneKit/tunnel_parameters.h"

namespace tivane::kit {

class ConnectionStatus {
 public:
  enum class Phase { disconnected, connecting, connected, disconnecting };

  Phase phase = Phase::disconnected;
  std::optional<std::string> locationId;
  std::optional<std::string> serverId;
  std::optional<Date> expiresAt;
  std::optional<RoutingMode> routingMode;
  bool isError = false;

  const std::optional<std::string>& message() const { return message_; }
  // A changed message withdraws the "switch to Auto" offer: the offer
  // belongs to the message it was shown with.
  void setMessage(std::optional<std::string> m) {
    if (m != message_) switchToAutoFrom_.reset();
    message_ = std::move(m);
  }
  const std::optional<std::string>& switchToAutoFrom() const { return switchToAutoFrom_; }
  void setSwitchToAutoFrom(std::optional<std::string> from) { switchToAutoFrom_ = std::move(from); }

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;

 private:
  std::optional<std::string> message_;
  std::optional<std::string> switchToAutoFrom_;
};

enum class AppPhase { loading, signedOut, signedIn };
enum class TunnelIntent { stopped, held, started };

struct SignInMethod {
  enum class Kind { code, password };
  Kind kind = Kind::password;
  bool newAccount = false;
  int64_t expiresInSeconds = 0;
  static SignInMethod code(bool newAccount, int64_t expiresIn) { return {Kind::code, newAccount, expiresIn}; }
  static SignInMethod password() { return {}; }
  friend bool operator==(const SignInMethod& a, const SignInMethod& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::password || (a.newAccount == b.newAccount && a.expiresInSeconds == b.expiresInSeconds);
  }
};

enum class AllowanceLevel { normal, high, critical };
inline constexpr double kAllowanceHighFrom = 0.75;
inline constexpr double kAllowanceCriticalFrom = 0.9;
AllowanceLevel allowanceLevel(double usedFraction);

// The whole percentage of the allowance used, with "%" appended directly.
// Any use at all shows as at least 1%.
std::string percentUsed(double fraction, const std::string& locale);

// Whether `day`'s date is the UTC calendar day of `now`.
bool isToday(const DailyUsage& day, Date now);

}  // namespace tivane::kit

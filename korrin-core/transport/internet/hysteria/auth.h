#pragma once

// The authentication exchange: one HTTP/3 POST to https://hysteria/auth
// carrying the credential and the sender's receive rate, answered with
// status 233 on success. Anything else is answered by the masquerade.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "platform/quic/connection.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet::hysteria {

namespace quic = tivane::platform::quic;

inline constexpr int kAuthOkStatus = 233;

// Client side.
quic::HttpRequest MakeAuthRequest(const std::string& auth, uint64_t rx);
// The server's receive rate from a 233 reply; "auth failed code N" otherwise.
Result<uint64_t> ReadAuthReply(const quic::HttpResponse& reply);

// Server side: what a request offers, when it is an authentication request.
struct AuthAttempt {
  std::string auth;
  uint64_t rx = 0;  // 0 when missing or not a decimal number
};
std::optional<AuthAttempt> ParseAuthRequest(const quic::HttpRequest& request);
quic::HttpResponse MakeAuthReply(bool udp, uint64_t rx);

// Unsigned decimal, all digits, no sign, no overflow; else 0.
uint64_t ParseRate(const std::string& text);

// Bounds how often one peer address may try a credential: a few at once,
// then one per `refill`. An attempt over the bound is not checked at all,
// so the masquerade answers it as it answers a wrong credential. Addresses
// are forgotten once their budget is full again; at most `max_peers` are
// kept, the oldest dropped first.
class AuthLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AuthLimiter(int burst = 5, std::chrono::milliseconds refill = std::chrono::seconds(2),
                       size_t max_peers = 4096)
      : burst_(burst), refill_(refill), max_peers_(max_peers) {}
  // Whether `peer` may try now (takes one unit of its budget).
  bool Allow(const std::string& peer, Clock::time_point now = Clock::now());
  // A good credential gives the budget back.
  void Succeeded(const std::string& peer);

 private:
  struct Budget {
    double left;
    Clock::time_point at;
  };
  tivane::platform::sync::Mutex mu_;
  int burst_;
  std::chrono::milliseconds refill_;
  size_t max_peers_;
  std::map<std::string, Budget> peers_ GUARDED_BY(mu_);
};

}  // namespace korrin::transport::internet::hysteria

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::vless::outbound {

struct PreconnectPolicy {
  common::clock::Duration ttlMin = std::chrono::seconds(20);
  common::clock::Duration ttlMax = std::chrono::seconds(40);
  common::clock::Duration check = std::chrono::milliseconds(2);
  common::clock::Duration warm{0};
};

// Spares kept at most, whatever the account asks for.
inline constexpr std::uint32_t kMaxSpares = 2;
inline constexpr std::uint32_t kMaxDialFailures = 5;
inline constexpr common::clock::Duration kPreconnectDialTimeout = std::chrono::seconds(3);
inline constexpr common::clock::Duration kBackoffBase = std::chrono::milliseconds(250);

using PreconnectDial = std::function<Result<std::shared_ptr<common::net::Conn>>(const Context&)>;

// Connections to the server opened ahead of the flows that will use them.
class PreconnectPool {
 public:
  PreconnectPool(std::uint32_t testpre, PreconnectDial dial,
                 common::clock::Clock& clk = common::clock::System(), PreconnectPolicy policy = {});
  ~PreconnectPool();

  // A live spare, or none (the flow dials itself); starts the refill.
  std::shared_ptr<common::net::Conn> Take();
  void Close();

  // Spares held and dials running, for the tests' waits.
  std::size_t Ready();
  std::size_t InFlight();

 private:
  struct Spare {
    std::shared_ptr<common::net::Conn> conn;
    common::clock::TimePoint expires;
    std::shared_ptr<common::clock::Timer> timer;
  };
  struct Popped {
    bool closed = false;
    std::shared_ptr<common::net::Conn> conn;
  };

  Popped Pop(bool refill);
  void RefillLocked(common::clock::TimePoint now) REQUIRES(mu_);
  void Fill();
  void Expire(const std::shared_ptr<common::net::Conn>& conn);
  common::clock::Duration Lifetime();

  Context ctx_;
  std::function<void()> cancel_;
  PreconnectDial dial_;
  const std::uint32_t limit_;
  const PreconnectPolicy policy_;
  common::clock::Clock& clock_;

  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar fills_done_;
  std::vector<Spare> ready_ GUARDED_BY(mu_);  // oldest first; at most limit_
  std::uint32_t inFlight_ GUARDED_BY(mu_) = 0;
  std::uint32_t failures_ GUARDED_BY(mu_) = 0;
  common::clock::TimePoint nextTry_ GUARDED_BY(mu_) = {};
  common::clock::TimePoint lastDemand_ GUARDED_BY(mu_) = {};
  bool closed_ GUARDED_BY(mu_) = false;
  std::uint32_t running_ GUARDED_BY(mu_) = 0;  // fill tasks not yet returned
};

// Alive without a wait: nothing has come on the socket under the spare (no
// byte, no end, no error) and its TLS layer holds nothing unread. Most spares
// are; the others get the short read below, which takes in what a server
// may send after its handshake (a ticket) and sees an alert or an end.
bool PreconnectQuiet(const std::shared_ptr<common::net::Conn>& conn);
// Alive when a short read times out without data.
bool PreconnectAlive(common::net::Conn& conn, common::clock::Duration deadline);
// Closes the socket under a spare, so that no TLS alert is sent.
void DiscardPreconnect(const std::shared_ptr<common::net::Conn>& conn);

}  // namespace korrin::proxy::vless::outbound

#pragma once

// The app's side of the helper's socket: one JSON request line and one JSON
// reply line per Unix-socket connection, and the turn-taking of requests that
// change the helper's session.

#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TivaneKit/json_coding.h"
#include "TivaneKit/tunnel_status.h"
#include "platform/async/task.h"

namespace tivane::kit {

inline constexpr const char* kHelperSocket = "/var/run/com.tivanevpn.helper.socket";

struct HelperRequest {
  std::string cmd;
  std::optional<std::string> params;
  std::optional<int64_t> expiresAt;
  std::optional<int64_t> ownerPid;
  std::optional<std::vector<std::string>> allow;  // left out when empty

  // Compact JSON, keys sorted, "/" not escaped, ended by one newline.
  std::string line() const;
  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

struct HelperReply {
  std::optional<std::string> health;
  std::optional<int64_t> healthAt;  // Unix milliseconds
  std::optional<std::string> networkScope;
  std::optional<int64_t> version;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> state;
  std::optional<std::string> interface;
  std::optional<int64_t> expiresAt;
  std::optional<bool> dnsProtected;
  std::optional<std::vector<BlockedDay>> blocked;

  static HelperReply decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const HelperReply&, const HelperReply&) = default;
};

struct HelperSocket {
  static constexpr size_t kMaxPathBytes = 103;
  static constexpr size_t kMaxReplyBytes = 8192;
  static constexpr size_t kReadChunk = 4096;

  // One blocking round trip: the reply line without its newline. Refuses a
  // path that is not a socket (links are not followed), and with `rootOnly`
  // a socket or a peer that is not root's. Throws TivaneError:
  // local(helperMissing) when nothing usable listens, timeout for a failed
  // write or a reply that does not arrive, invalidResponse past 8192 bytes.
  static std::string exchange(const std::string& request, const std::string& path, bool rootOnly, double timeout);
};

// First come, first served turns on one executor. Hold the Turn for as long
// as the request runs; the next waiter gets the turn when it is destroyed.
class RequestOrder {
 public:
  static constexpr size_t kMaxWaiting = 1024;

  class Turn {
   public:
    explicit Turn(RequestOrder* o) : order_(o) {}
    Turn(Turn&& other) noexcept : order_(std::exchange(other.order_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (order_) order_->pass();
    }

   private:
    RequestOrder* order_;
  };

  struct TurnAwaiter {
    RequestOrder* o;
    bool await_ready() {
      if (o->busy_) return false;
      o->busy_ = true;
      return true;
    }
    template <tivane::platform::async::HasContext P>
    void await_suspend(std::coroutine_handle<P> h) {
      o->enqueue(h, h.promise().context.executor);
    }
    Turn await_resume() { return Turn(o); }
  };

  // Awaits a turn. Waiters cannot be cancelled out of the queue. Throws
  // local(busy) when kMaxWaiting callers already wait.
  TurnAwaiter turn() { return TurnAwaiter{this}; }

  bool busy() const { return busy_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  void enqueue(std::coroutine_handle<> h, tivane::platform::async::Executor* executor);
  void pass();

  bool busy_ = false;
  std::deque<std::pair<std::coroutine_handle<>, tivane::platform::async::Executor*>> waiting_;  // bound kMaxWaiting
};

}  // namespace tivane::kit

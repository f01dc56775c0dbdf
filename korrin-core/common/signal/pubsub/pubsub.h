#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/signal/chan.h"
#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::common::signal::pubsub {

// Messages a subscriber holds unread; a publisher never waits for a slow one.
inline constexpr std::size_t kSubscriberQueueSize = 16;
// Pause between clean-ups of closed subscribers while any topic exists.
inline constexpr clock::Duration kCleanupInterval = std::chrono::seconds(30);

using Message = std::any;

class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The queue to take messages from (one reading thread at a time).
  Chan<Message>& Wait() { return buffer_; }
  // Stops delivery for good. Always succeeds.
  error Close();
  bool IsClosed() const { return done_.Done(); }

 private:
  Chan<Message> buffer_{kSubscriberQueueSize};
  done::Instance done_;
};

// Named topics. Closed subscribers receive nothing and leave their topic at the
// next clean-up, which runs every kCleanupInterval from the first Subscribe
// until a clean-up finds no topic left.
class Service {
 public:
  explicit Service(clock::Clock& clk = clock::System());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<Subscriber> Subscribe(std::string name);
  // Puts the message into the queue of every open subscriber of name, in the
  // order they subscribed; a full queue misses it. Never waits.
  void Publish(std::string_view name, const Message& message);
  // Drops closed subscribers and empty topics; "nothing to do" when there is
  // no topic, which stops the periodic clean-up.
  error Cleanup();

 private:
  using Topics = std::map<std::string, std::vector<std::shared_ptr<Subscriber>>, std::less<>>;

  tivane::platform::sync::SharedMutex mu_;
  Topics subs_ GUARDED_BY(mu_);
  clock::Periodic ctask_;  // last: stopped before the topics go
};

std::unique_ptr<Service> NewService(clock::Clock& clk = clock::System());

}  // namespace korrin::common::signal::pubsub

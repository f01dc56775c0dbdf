#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::common::signal::semaphore {

// A counting semaphore of n tokens, all available at the start. Any number of
// threads may select on Wait at once.
class Instance {
 public:
  explicit Instance(std::size_t n);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The token source to select on; taking it acquires one token.
  Waitable& Wait() { return tokens_; }
  // Returns a token. Blocks only while all n tokens are in, that is when more
  // tokens are returned than were taken.
  void Signal();

 private:
  class Tokens final : public Waitable {
   public:
    explicit Tokens(Instance* s) : sem_(s) {}
    bool TryTake() override;
    void Notify() { WakeWaiters(); }

   private:
    Instance* sem_;
  };
  // Passable while a token is out; taking it puts the token back.
  class Room final : public Waitable {
   public:
    explicit Room(Instance* s) : sem_(s) {}
    bool TryTake() override;
    void Notify() { WakeWaiters(); }

   private:
    Instance* sem_;
  };

  const std::size_t capacity_;
  tivane::platform::sync::Mutex mu_;
  std::size_t available_ GUARDED_BY(mu_);  // at most capacity_
  Tokens tokens_{this};
  Room room_{this};
};

inline std::shared_ptr<Instance> New(std::size_t n) { return std::make_shared<Instance>(n); }

}  // namespace korrin::common::signal::semaphore

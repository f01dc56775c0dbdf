#include "TivaneKit/model/deferred_writes.h"

namespace tivane::kit {

using platform::sync::ThreadMutexLock;

DeferredWrites::DeferredWrites(Store store) : store_(std::move(store)) {}

DeferredWrites::~DeferredWrites() {
  {
    ThreadMutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeferredWrites::post(const std::string& key, Make make) {
  {
    ThreadMutexLock lock(mu_);
    if (pending_.contains(key) || pending_.size() < kMaxKeys) {
      pending_[key] = std::move(make);
      if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
      lock.unlock();
      wake_.notify_one();
      return;
    }
  }
  // Never reached by the app's few keys; after what is owed, so in order.
  flush();
  if (auto value = make()) store_(key, std::move(*value));
}

void DeferredWrites::flush() {
  ThreadMutexLock lock(mu_);
  lock.Wait(idle_, [this]() REQUIRES(mu_) { return pending_.empty() && !busy_; });
}

// One value at a time, so that a key's values never overtake each other.
void DeferredWrites::writer() {
  ThreadMutexLock lock(mu_);
  for (;;) {
    lock.Wait(wake_, [this]() REQUIRES(mu_) { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    auto next = pending_.begin();
    const std::string key = next->first;
    Make make = std::move(next->second);
    pending_.erase(next);
    busy_ = true;
    lock.unlock();
    std::optional<std::string> value;
    try {
      value = make();
      if (value) store_(key, std::move(*value));
    } catch (...) {
      // A value that cannot be made or stored is dropped; the next one tries again.
    }
    make = nullptr;  // its captures go here, off the caller's thread
    lock.lock();
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

}  // namespace tivane::kit

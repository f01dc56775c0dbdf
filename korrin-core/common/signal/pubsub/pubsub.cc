#include "common/signal/pubsub/pubsub.h"

#include <mutex>

namespace korrin::common::signal::pubsub {

error Subscriber::Close() {
  done_.Close();
  return nullptr;
}

Service::Service(clock::Clock& clk)
    : ctask_(
          kCleanupInterval, [this] { return Cleanup(); }, clk) {}

std::shared_ptr<Subscriber> Service::Subscribe(std::string name) {
  auto sub = std::make_shared<Subscriber>();
  {
    tivane::platform::sync::WriterLock lock(mu_);
    subs_[std::move(name)].push_back(sub);
  }
  // Outside the lock: when the task was stopped, Start runs a clean-up now.
  (void)ctask_.Start();
  return sub;
}

void Service::Publish(std::string_view name, const Message& message) {
  tivane::platform::sync::ReaderLock lock(mu_);
  auto it = subs_.find(name);
  if (it == subs_.end()) return;
  for (const auto& sub : it->second) {
    if (!sub->IsClosed()) sub->Wait().TrySend(message);
  }
}

error Service::Cleanup() {
  tivane::platform::sync::WriterLock lock(mu_);
  // A plain error: the core's error records sit above the signals, and this
  // one only stops the clean-up task.
  if (subs_.empty()) return MakeError("nothing to do");
  for (auto it = subs_.begin(); it != subs_.end();) {
    std::erase_if(it->second, [](const auto& sub) { return sub->IsClosed(); });
    it = it->second.empty() ? subs_.erase(it) : std::next(it);
  }
  return nullptr;
}

std::unique_ptr<Service> NewService(clock::Clock& clk) { return std::make_unique<Service>(clk); }

}  // namespace korrin::common::signal::pubsub

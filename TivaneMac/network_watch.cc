#include "TivaneMac/network_watch.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/route/route.h"

namespace tivane::ui {

NetworkWatch::NetworkWatch(platform::async::Executor& executor,
                           std::function<void(const kit::NetworkPath&)> changed)
    : executor_(executor), changed_(std::move(changed)) {
  if (platform::route::Events::Open(&events_) != 0) {
    events_.reset();
    return;
  }
  reader_ = std::thread([this] { run(); });
}

NetworkWatch::~NetworkWatch() {
  *alive_ = false;
  if (events_) {
    events_->Close();
    reader_.join();
    events_.reset();
  }
}

void NetworkWatch::run() {
  std::optional<kit::NetworkPath> last;
  std::vector<platform::route::Event> batch;
  for (;;) {
    kit::NetworkPath now = kit::NetworkPath::current(std::nullopt);
    if (now != last) {
      last = now;
      std::weak_ptr<bool> alive = alive_;
      auto deliver = changed_;
      executor_.postFromThread([alive, deliver, now] {
        auto a = alive.lock();
        if (a && *a && deliver) deliver(now);
      });
    }
    batch.clear();
    const int rc = events_->Read(&batch);
    if (rc == ECANCELED) return;
    // ENOBUFS: some changes were lost, so read the path again anyway.
    if (rc != 0 && rc != ENOBUFS) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tivane::ui

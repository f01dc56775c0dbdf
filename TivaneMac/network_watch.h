#pragma once

// The system's network path, followed through rtnetlink: a reader thread
// waits for route, address and link changes, reads the path again and hands
// each new one to the executor. It reads the network namespace of the
// thread that made it.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "TivaneKit/network_path.h"
#include "platform/async/executor.h"

namespace tivane::platform::route {
class Events;
}

namespace tivane::ui {

class NetworkWatch {
 public:
  // `changed` runs on the executor: once with the path at start, then with each different one.
  NetworkWatch(platform::async::Executor& executor,
               std::function<void(const kit::NetworkPath&)> changed);
  // Wakes the reader and joins it; nothing is delivered afterwards.
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  bool running() const { return events_ != nullptr; }

 private:
  void run();
  platform::async::Executor& executor_;
  std::function<void(const kit::NetworkPath&)> changed_;
  // Checked on the executor before each delivery; cleared by the destructor there.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<platform::route::Events> events_;
  std::thread reader_;
};

}  // namespace tivane::ui

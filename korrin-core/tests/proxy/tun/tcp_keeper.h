#pragma once

// A connection handler for TCP endpoint tests: it keeps every connection it
// is handed, unread, until Done. The stack joins its handler tasks when it
// goes, so Done must come first.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync/sync.h"
#include "proxy/tun/tcp_lightweight.h"

namespace korrin::proxy::tun::testing {

class Keeper final : public ConnectionHandler {
 public:
  ~Keeper() override { Done(); }
  void HandleConnection(std::shared_ptr<FlowConn> conn, common::net::Destination) override {
    std::unique_lock lk(mu_);
    conns_.push_back(std::static_pointer_cast<TCPConn>(conn));
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }
  // The n-th connection handed over.
  std::shared_ptr<TCPConn> Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return conns_.size() >= n; });
    return conns_.size() >= n ? conns_[n - 1] : nullptr;
  }
  void Done() {
    std::lock_guard lk(mu_);
    done_ = true;
    conns_.clear();
    cv_.notify_all();
  }

 private:
  // Each handler waits as a fiber: blocking waits would take a worker each,
  // and a test holding more connections than there are workers would stall.
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  std::vector<std::shared_ptr<TCPConn>> conns_;
  bool done_ = false;
};

}  // namespace korrin::proxy::tun::testing

#pragma once

// The gateway's end of reverse connections: each client connection with the
// reverse command becomes a mux client link, and every TCP connection
// accepted on the portal is sent through one of them as a sub-stream.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mux/client.h"
#include "common/net/destination.h"
#include "platform/sync/mutex.h"
#include "transport/link.h"

namespace tivane::gateway {

class ReversePortal {
 public:
  // to: the target every portal connection is opened toward.
  explicit ReversePortal(korrin::common::net::Destination to) : to_(std::move(to)) {}
  ~ReversePortal();
  // The link a reverse connection's body goes to.
  korrin::Result<korrin::transport::Link> Serve(const korrin::Context& ctx);
  // Accepts on ip:port; false when it cannot listen.
  bool Listen(const std::string& ip, std::uint16_t port, std::string& err);
  // Reverse connections that can take a flow.
  std::size_t Live();

 private:
  void AcceptLoop();
  void Carry(int fd);

  korrin::common::net::Destination to_;
  platform::sync::Mutex mu_;
  std::vector<std::shared_ptr<korrin::common::mux::ClientWorker>> workers_ GUARDED_BY(mu_);
  std::vector<std::thread> flows_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int fd_ = -1;
  std::thread accept_;
};

}  // namespace tivane::gateway

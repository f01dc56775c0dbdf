#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/destination.h"
#include "common/task/pool.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/mutex.h"
#include "transport/pipe/pipe.h"

namespace korrin::testutil {

// A test-only inbound: accepts TCP connections and UDP datagrams on
// 127.0.0.1 (an ephemeral port, in the network namespace of the thread that
// starts it) and hands each connection, and each UDP client's datagrams, to
// the dispatcher's DispatchLink with a fixed destination. Flows run on a pool
// of its own, as a real inbound's do: a new thread per flow would make every
// flow wait for the scheduler to start it. Stop waits for every flow.
class FlowInbound {
 public:
  // Datagram flows kept at a time; datagrams from further clients are dropped.
  static constexpr std::size_t kMaxUdpFlows = 64;

  FlowInbound(features::routing::Dispatcher& d, common::net::Destination tcp_dest,
              common::net::Destination udp_dest, std::string tag = "test-in",
              std::string name = "test");
  ~FlowInbound() { Stop(); }

  // False when a socket could not be made.
  bool Start();
  void Stop();

  std::uint16_t TcpPort() const { return tcp_port_; }
  std::uint16_t UdpPort() const { return udp_port_; }
  // Senders the outbound tagged on UDP answers, in arrival order.
  std::vector<common::net::Destination> AnswerSenders();
  // TCP flows handed on so far.
  int TcpFlows() const { return tcp_flows_.load(); }

 private:
  struct UdpFlow;
  void AcceptLoop();
  void UdpLoop();
  void ServeTcp(int fd, sockaddr_in peer);

  features::routing::Dispatcher& dispatcher_;
  common::net::Destination tcp_dest_, udp_dest_;
  std::string tag_, name_;
  int tcp_fd_ = -1, udp_fd_ = -1, stop_fd_ = -1;
  std::uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::thread accept_thread_, udp_thread_;
  std::atomic<int> tcp_flows_{0};
  tivane::platform::sync::Mutex mu_;
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::shared_ptr<UdpFlow>> udp_flows_ GUARDED_BY(mu_);
  std::vector<common::net::Destination> senders_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  common::task::Pool flows_;                             // after what its tasks use
};

}  // namespace korrin::testutil

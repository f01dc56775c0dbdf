#pragma once

// The listening workers of an inbound handler: a TCP, UDP or Unix-socket
// listener whose connections (or UDP senders) become flows of the proxy.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/port.h"
#include "common/session/session.h"
#include "common/stats/counter.h"
#include "common/task/pool.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"
#include "transport/internet/config.h"
#include "transport/internet/listener.h"
#include "transport/internet/udp/hub.h"

namespace korrin::app::proxyman::inbound {

// Datagrams waiting in one UDP flow for the proxy; more are dropped.
inline constexpr std::int32_t kUDPFlowBufferBytes = 16384;
// Packets a UDP worker's hub queues for its packet task.
inline constexpr std::size_t kUDPHubQueue = 256;
// A UDP flow silent for longer is closed by the cleaner.
inline constexpr std::int64_t kUDPFlowIdleSeconds = 120;
inline constexpr common::clock::Duration kUDPCleanInterval = std::chrono::seconds(60);

// What every worker of one handler shares.
struct WorkerSettings {
  Context ctx;  // the handler's context
  common::net::Address address;
  common::net::Port port;
  std::shared_ptr<proxy::Inbound> proxy;
  common::ObjectPtr proxyObject;  // the same object, for closing
  std::shared_ptr<const transport::internet::MemoryStreamConfig> stream;
  std::string tag;
  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  common::session::SniffingRequest sniffing;
  std::shared_ptr<common::stats::Counter> uplink, downlink;
  bool recvOrigDest = false;  // TCP workers only
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual error Close() = 0;
  virtual common::net::Port Port() const = 0;
  virtual std::shared_ptr<proxy::Inbound> Proxy() const = 0;
  virtual error Start() = 0;
};

// Connections served right now by a stream worker; Close ends them and waits
// until their tasks have left, so no flow outlives the worker.
class ActiveConns {
 public:
  // False once closing: the connection is to be dropped.
  bool Enter(const std::shared_ptr<common::net::Conn>& c);
  void Leave(const std::shared_ptr<common::net::Conn>& c);
  void CloseAllAndWait();

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar left_;
  std::set<std::shared_ptr<common::net::Conn>> conns_
      GUARDED_BY(mu_);  // one per accepted connection
  bool closing_ GUARDED_BY(mu_) = false;
};

// Serves the TCP connections of one port (tcpWorker) or one Unix socket
// (dsWorker, port 0).
class StreamWorker final : public Worker {
 public:
  StreamWorker(WorkerSettings s, bool unixSocket);
  ~StreamWorker() override;
  error Start() override;
  error Close() override;
  common::net::Port Port() const override { return unix_ ? common::net::Port(0) : s_.port; }
  std::shared_ptr<proxy::Inbound> Proxy() const override { return s_.proxy; }
  // Where it listens after Start (the kernel's port when 0 was asked).
  common::net::SocketAddr Addr() const;

 private:
  void Serve(std::shared_ptr<common::net::Conn> conn);

  const WorkerSettings s_;
  const bool unix_;
  std::shared_ptr<transport::internet::Listener> hub_;
  std::shared_ptr<ActiveConns> active_ = std::make_shared<ActiveConns>();
};

class UDPConn;

// Serves the datagrams of one UDP port, one flow per sender (and original
// destination unless full-cone).
class UDPWorker final : public Worker {
 public:
  explicit UDPWorker(WorkerSettings s, common::clock::Clock& clk = common::clock::System());
  ~UDPWorker() override;
  error Start() override;
  error Close() override;
  common::net::Port Port() const override { return s_.port; }
  std::shared_ptr<proxy::Inbound> Proxy() const override { return s_.proxy; }
  common::net::SocketAddr Addr() const;
  // Flows in the table.
  std::size_t Flows();
  // One cleaning pass, as the periodic task runs it.
  error Clean();

  struct ConnID {
    common::net::Destination src, dest;
    bool operator<(const ConnID& o) const;
  };

 private:
  void HandlePacket(transport::internet::udp::Packet p);
  void RunFlow(ConnID id, std::shared_ptr<UDPConn> c, common::net::Destination origDest);

  const WorkerSettings s_;
  common::clock::Clock& clock_;
  tivane::platform::sync::SharedMutex mu_;
  std::shared_ptr<transport::internet::udp::Hub> hub_;
  std::unique_ptr<common::clock::Periodic> checker_;
  // Bounded by the senders the hub admits.
  std::map<ConnID, std::shared_ptr<UDPConn>> activeConn_ GUARDED_BY(mu_);
  bool cone_ = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::jthread packets_;
  common::task::Pool flows_;  // joined before the table goes
};

// The workers a handler makes for its proxy's networks and port list, in
// order: TCP then UDP per port; one Unix worker without a port list.
std::vector<std::unique_ptr<Worker>> MakeWorkers(const WorkerSettings& base,
                                                 const std::vector<common::net::Network>& networks,
                                                 const common::net::PortList* ports);

}  // namespace korrin::app::proxyman::inbound

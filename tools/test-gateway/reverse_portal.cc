/*
 * Joins two kinds of arrivals. Serve turns each reverse connection into a mux worker fed by two
 * pipes and stores it in workers_; AcceptLoop gives each TCP client a thread running Carry, which
 * sends it through a worker with room and blocks until the sub-stream ends. mu_ guards the
 * workers, threads and stop flag they share. Listen is for a single call, and the destructor ends
 * the accept loop first, then the workers, then the flows.
 */
#include "reverse_portal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "transport/internet/socket_conn.h"
#include "transport/pipe/pipe.h"

namespace tivane::gateway {

namespace net = korrin::common::net;
namespace session = korrin::common::session;
namespace mux = korrin::common::mux;

ReversePortal::~ReversePortal() {
  std::vector<std::thread> flows;
  std::vector<std::shared_ptr<mux::ClientWorker>> workers;
  {
    platform::sync::MutexLock lock(mu_);
    stopping_ = true;
    // Moved out so that the waiting below happens without mu_, which Carry needs to pick a worker;
    // joining with it held could deadlock.
    flows = std::move(flows_);
    workers = std::move(workers_);
  }
  // Wakes the thread blocked in accept4. The descriptor is closed only at the end, so its number
  // cannot be reused while a thread still uses it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  // Ending the links ends their sub-streams, which lets the flows go.
  for (auto& w : workers) w->Close();
  for (auto& w : workers) w->WaitTornDown();
  for (auto& t : flows) t.join();
  if (fd_ >= 0) close(fd_);
}

// The pipes cross over: what the caller writes to upW the worker reads from upR, and what the
// worker writes to downW comes back through downR.
korrin::Result<korrin::transport::Link> ReversePortal::Serve(const korrin::Context&) {
  auto [upR, upW] = korrin::transport::pipe::New();
  auto [downR, downW] = korrin::transport::pipe::New();
  // No limits: the bridge decides when it needs another connection.
  auto w = mux::NewClientWorker({upR, downW}, {});
  if (!w.ok()) return w.err();
  platform::sync::MutexLock lock(mu_);
  // Closed workers are dropped here, when a new one arrives, and not when they close.
  std::erase_if(workers_, [](const auto& x) { return x->Closed(); });
  workers_.push_back(*w);
  return korrin::transport::Link{downR, upW};
}

std::size_t ReversePortal::Live() {
  platform::sync::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += !w->IsFull();
  return n;
}

bool ReversePortal::Listen(const std::string& ip, std::uint16_t port, std::string& err) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, 64) != 0) {
    err = "reverse portal cannot listen on " + ip + ":" + std::to_string(port);
    return false;
  }
  accept_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ReversePortal::AcceptLoop() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    platform::sync::MutexLock lock(mu_);
    // Catches a client accepted after the destructor took flows_, whose thread nobody would join.
    if (stopping_) {
      close(c);
      return;
    }
    flows_.emplace_back([this, c] { Carry(c); });
  }
}

void ReversePortal::Carry(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto endpoint = [](const sockaddr_in& s) {
    return net::Destination{net::IPAddress(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&s.sin_addr), 4)),
                            net::Port(ntohs(s.sin_port)), net::TCP};
  };
  auto conn = korrin::transport::internet::SocketConn::New(fd, net::SocketAddr::Kind::TCP);
  if (!conn.ok()) {
    close(fd);
    return;
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = endpoint(peer);
  in->Local = endpoint(local);
  in->Tag = "reverse-portal";
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = to_;
  korrin::Context ctx = session::ContextWithIsReverseMux(
      session::ContextWithOutbounds(session::ContextWithInbound(korrin::Context(), in), {ob}), true);
  // The shared pointer keeps the worker alive after mu_ is released, even if Serve drops it from
  // the list. Dispatch must run unlocked because it lasts as long as the flow.
  std::shared_ptr<mux::ClientWorker> pick;
  {
    platform::sync::MutexLock lock(mu_);
    // Searches from the newest connection back.
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
      if (!(*it)->IsFull()) {
        pick = *it;
        break;
      }
    }
  }
  // The socket's reader is ours: Dispatch returns once the sub-stream ended.
  if (!pick || !pick->Dispatch(ctx, {korrin::common::buf::NewReader(*conn), korrin::common::buf::NewWriter(*conn)})) {
    korrin::common::errors::LogInfo(ctx, "no reverse connection for ", in->Source.String());
  }
  (void)(*conn)->Close();
}

}  // namespace tivane::gateway

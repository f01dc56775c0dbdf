/*
 * Feeds loopback TCP connections and UDP datagrams into the dispatcher as flows. Start opens the
 * sockets and runs one thread for each: AcceptLoop passes each connection to ServeTcp on the pool,
 * while UdpLoop sorts datagrams by client address into pipes, each read by one dispatch task. The
 * threads and tasks share the flow map, the open descriptors and the recorded senders under mu_.
 * Stop works in the reverse direction: it ends the loops, unblocks the flows, waits for them and
 * only then closes the descriptors.
 */
#include "testutil/flow_inbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/session/session.h"
#include "platform/sync/park.h"
#include "transport/internet/socket_conn.h"

namespace korrin::testutil {

namespace net = common::net;
namespace buf = common::buf;
namespace session = common::session;

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. On
// failure the result is -1, the socket is closed and *port is left as it was.
int Bound(int type, std::uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 512) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

net::Destination FromSockaddr(const sockaddr_in& a, net::Network n) {
  std::uint8_t ip[4];
  std::memcpy(ip, &a.sin_addr, 4);
  return net::Destination{net::IPAddress(ip), net::Port(ntohs(a.sin_port)), n};
}

// The 32 address bits sit above the 16 port bits, so two clients share a key only when both
// address and port match. Both stay in network byte order, which is fine for a key that is only
// compared.
std::uint64_t KeyOf(const sockaddr_in& a) {
  return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// Waits for fd or the stop descriptor; false once stopped.
bool WaitReadable(int fd, int stop_fd) {
  // The wait has no time limit, so an idle loop ends only through stop_fd.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (tivane::platform::sync::Poll(p, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // A stop wins even when fd is readable too, so input still queued at that moment is left unread.
  return !(p[1].revents & POLLIN);
}

}  // namespace

// Answers go back to the client from the inbound's socket; the sender the
// outbound tagged on each is recorded.
struct FlowInbound::UdpFlow final : buf::Writer {
  FlowInbound* owner;
  sockaddr_in client;
  std::shared_ptr<transport::pipe::Reader> in_r;
  std::shared_ptr<transport::pipe::Writer> in_w;

  // Each buffer leaves as one datagram. A failed send is ignored and success is still reported, so
  // to the outbound it looks like a datagram lost on the way.
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    while (!mb.empty()) {
      buf::BufferPtr b = mb.pop_front();
      if (!b) continue;
      if (b->UDP) {
        tivane::platform::sync::MutexLock lock(owner->mu_);
        owner->senders_.push_back(*b->UDP);
      }
      (void)sendto(owner->udp_fd_, b->Bytes().data(), b->Bytes().size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
    return nullptr;
  }
};

FlowInbound::FlowInbound(features::routing::Dispatcher& d, net::Destination tcp_dest,
                         net::Destination udp_dest, std::string tag, std::string name)
    : dispatcher_(d),
      tcp_dest_(std::move(tcp_dest)),
      udp_dest_(std::move(udp_dest)),
      tag_(std::move(tag)),
      name_(std::move(name)) {}

bool FlowInbound::Start() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  tcp_fd_ = Bound(SOCK_STREAM, &tcp_port_);
  udp_fd_ = Bound(SOCK_DGRAM, &udp_port_);
  if (stop_fd_ < 0 || tcp_fd_ < 0 || udp_fd_ < 0) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  udp_thread_ = std::thread([this] { UdpLoop(); });
  return true;
}

void FlowInbound::Stop() {
  if (stop_fd_ < 0) return;
  // Nobody reads the eventfd, so it stays readable after this one write and wakes both loops.
  std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  {
    tivane::platform::sync::MutexLock lock(mu_);
    stopped_ = true;
    for (auto& [k, f] : udp_flows_) f->in_r->Interrupt();
    // Wake the outbound's reads of client sockets; each flow closes its own.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // This has to wait without mu_: tasks that are finishing take the lock to remove their own
  // entries, and would deadlock if it were held here.
  flows_.WaitIdle();
  {
    tivane::platform::sync::MutexLock lock(mu_);
    udp_flows_.clear();
  }
  // Flows send through udp_fd_ until they end. Closing it earlier could let its number be reused
  // for another socket while a flow still writes to it.
  for (int* fd : {&tcp_fd_, &udp_fd_, &stop_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<net::Destination> FlowInbound::AnswerSenders() {
  tivane::platform::sync::MutexLock lock(mu_);
  return senders_;
}

void FlowInbound::AcceptLoop() {
  while (WaitReadable(tcp_fd_, stop_fd_)) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(tcp_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    tivane::platform::sync::MutexLock lock(mu_);
    if (stopped_) {
      close(fd);
      break;
    }
    // Listed under the same lock that Stop takes, so its shutdown pass reaches this descriptor
    // while the flow runs.
    open_fds_.push_back(fd);
    flows_.Go([this, fd, peer] { ServeTcp(fd, peer); });
  }
}

void FlowInbound::ServeTcp(int fd, sockaddr_in peer) {
  auto conn = transport::internet::SocketConn::New(fd, net::SocketAddr::Kind::TCP);
  if (!conn.ok()) return;
  auto in = std::make_shared<session::Inbound>();
  in->Source = FromSockaddr(peer, net::TCP);
  in->Tag = tag_;
  in->Name = name_;
  Context ctx = session::ContextWithInbound(Context(), in);
  transport::Link link{buf::NewReader(*conn), buf::NewWriter(*conn)};
  ++tcp_flows_;
  (void)dispatcher_.DispatchLink(ctx, tcp_dest_, link);
  {
    // The descriptor leaves the list before it is closed. Otherwise Stop could shut down an
    // unrelated socket that had been given the same number.
    tivane::platform::sync::MutexLock lock(mu_);
    std::erase(open_fds_, fd);
  }
  (void)(*conn)->Close();
}

void FlowInbound::UdpLoop() {
  std::vector<std::uint8_t> data(65536);
  while (WaitReadable(udp_fd_, stop_fd_)) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram reported by poll can still be discarded before it is read. MSG_DONTWAIT then
    // returns an error instead of blocking where the stop descriptor would go unnoticed.
    ssize_t n = recvfrom(udp_fd_, data.data(), data.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::shared_ptr<UdpFlow> flow;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      auto it = udp_flows_.find(KeyOf(from));
      if (it != udp_flows_.end()) {
        flow = it->second;
      } else if (udp_flows_.size() < kMaxUdpFlows) {
        flow = std::make_shared<UdpFlow>();
        flow->owner = this;
        flow->client = from;
        // This loop writes the client's datagrams to in_w and the dispatcher reads them from in_r.
        // The flow itself is the link's writer, so answers arrive in its WriteMultiBuffer.
        std::tie(flow->in_r, flow->in_w) = transport::pipe::New();
        udp_flows_[KeyOf(from)] = flow;
        flows_.Go([this, flow] {
          auto in = std::make_shared<session::Inbound>();
          in->Source = FromSockaddr(flow->client, net::UDP);
          in->Tag = tag_;
          in->Name = name_;
          Context ctx = session::ContextWithInbound(Context(), in);
          (void)dispatcher_.DispatchLink(ctx, udp_dest_, transport::Link{flow->in_r, flow});
          // Once its dispatch returns, the flow gives up its slot, and the next datagram from the
          // same client starts a new one. The task's own shared pointer keeps the flow alive past
          // the erase.
          tivane::platform::sync::MutexLock lock(mu_);
          udp_flows_.erase(KeyOf(flow->client));
        });
      }
    }
    if (!flow) continue;
    // Done after mu_ is released, so a write that has to wait cannot hold up answers, which need
    // the lock to record their sender.
    buf::BufferPtr b = buf::New();
    b->Write({data.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buf::BufferSize)});
    (void)flow->in_w->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
  }
}

}  // namespace korrin::testutil

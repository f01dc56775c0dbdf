// The stack below TCP: checksum speed, reassembly cost per fragment, memory
// per idle UDP flow, and UDP echo packets per second through TUN -> stack ->
// flow table -> back beside the kernel's own UDP echo over a veth pair
// (both need root; they skip without it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "proxy/tun/packet.h"
#include "proxy/tun/reassembly.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tun_darwin.h"

namespace tun = korrin::proxy::tun;
namespace net = korrin::common::net;
namespace buf = korrin::common::buf;

namespace {

// Times the checksum and the fragment table in isolation, reads process memory around floods of
// UDP flows, and drives UDP echoes over two paths. The memory benchmarks share Flood, which makes
// one flow per source address, and HoldHandler, which keeps the flows' tasks alive; their result
// is the difference between two RSSKiB readings. The echo benchmarks share EchoLoop, so the TUN
// stack and the kernel's veth path face the same load. Each echo run sets up its own network
// namespaces, opens sockets inside them through InNs, and has to close those before it deletes the
// namespaces.
void BM_Checksum(benchmark::State& state) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(state.range(0)));
  // The fixed seed gives the same bytes in every run, so results can be compared.
  std::mt19937 rng(1);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(tun::Fold(tun::Sum(b)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// From a small packet over a full Ethernet payload to the largest IPv4 length. 65535 is odd, so it
// also covers a last byte that has no partner in a 16-bit sum.
BENCHMARK(BM_Checksum)->Arg(64)->Arg(1500)->Arg(65535);

// A datagram of range(0) bytes in 1480-byte fragments, in order.
void BM_ReassemblyPerFragment(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(total, 0x5a), storage;
  tun::Reassembly table(korrin::common::clock::System());
  const std::uint8_t s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
  std::uint32_t id = 0;
  std::size_t frags = 0;
  for (auto _ : state) {
    // A new id for each datagram keeps its fragments apart from those of the one before, as
    // addresses and protocol stay the same.
    ++id;
    // 1480 is a 1500-byte packet less a 20-byte IPv4 header, and a multiple of 8 as fragment
    // offsets require. A 3000-byte datagram gives offsets 0, 1480 and 2960 with sizes 1480, 1480
    // and 40, and only the last has more unset. 65000 bytes make 44 fragments, the last of 1360.
    // The offset is kept in bytes here, not in units of 8.
    for (std::size_t off = 0; off < total; off += 1480) {
      tun::Packet f;
      f.src = tun::IP::V4(s);
      f.dst = tun::IP::V4(d);
      f.proto = tun::kProtoUDP;
      f.fragment = true;
      f.id = id;
      f.offset = static_cast<std::uint32_t>(off);
      std::size_t n = std::min<std::size_t>(1480, total - off);
      f.more = off + n < total;
      f.payload = std::span(data).subspan(off, n);
      tun::Packet whole;
      benchmark::DoNotOptimize(table.Add(f, &whole, &storage));
      ++frags;
    }
  }
  // items_per_second is fragments per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(frags));
}
BENCHMARK(BM_ReassemblyPerFragment)->Arg(3000)->Arg(65000);

std::size_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Holds every flow until told to go, like an outbound waiting for replies.
class HoldHandler final : public tun::ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<tun::FlowConn> conn, net::Destination) override {
    // Each batch is dropped as soon as it is read, and an empty one marks the end of the flow.
    // Until then the task stays in this loop, which is what keeps it in the memory figure.
    while (!conn->ReadMultiBuffer().mb.empty()) {
    }
    conn->Close();
  }
};

// One 64-byte datagram from each of n applications (10.x.y.z) to itself.
void Flood(tun::UDPConnectionHandler& table, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto b = buf::NewWithSize(64);
    b->Extend(64);
    // Spreads the low 24 bits of i over the last three octets, so sources stay distinct up to
    // 16777216 flows. For example, 70000 is 0x11170 and becomes 10.1.17.112.
    const std::uint8_t a[4] = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
    table.HandlePacket({tun::IP::V4(a), 1000}, {tun::IP::V4(a), 53}, std::move(b));
  }
}

// Memory of kMaxUDPFlows idle flows, each with one queued datagram and its task.
void BM_IdleFlowMemory(benchmark::State& state) {
  for (auto _ : state) {
    HoldHandler h;
    // Read before the table exists, so the table's own structures count towards the cost per flow
    // as well.
    const std::size_t before = RSSKiB();
    {
      tun::UDPConnectionHandler table(
          &h, [](auto, const auto&, const auto&) { return korrin::error(); }, nullptr,
          korrin::common::clock::System());
      // Tasks start asynchronously, so the loop below waits until as many are live as there are
      // flows; an earlier reading would miss part of their memory. The second reading comes before
      // the block ends, while the table still holds everything.
      Flood(table, tun::kMaxUDPFlows);
      while (table.live_tasks() < tun::kMaxUDPFlows) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state.counters["KiB/flow"] =
          static_cast<double>(RSSKiB() - before) / static_cast<double>(tun::kMaxUDPFlows);
    }
  }
}
// One iteration only: an allocator may keep freed pages, so a second round could start from a
// higher baseline and show too little growth.
BENCHMARK(BM_IdleFlowMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100k new pairs through one table: the bound evicts the idlest, and the
// memory after the flood stays that of a full table.
void BM_FlowFloodMemory(benchmark::State& state) {
  for (auto _ : state) {
    HoldHandler h;
    const std::size_t before = RSSKiB();
    tun::UDPConnectionHandler table(
        &h, [](auto, const auto&, const auto&) { return korrin::error(); }, nullptr,
        korrin::common::clock::System());
    Flood(table, 100000);
    // If every datagram opened a flow, this and the evicted count add up to 100000.
    state.counters["flows"] = static_cast<double>(table.size());
    state.counters["evicted"] = static_cast<double>(table.evicted());
    state.counters["MiB_after"] = static_cast<double>(RSSKiB() - before) / 1024.0;
  }
}
BENCHMARK(BM_FlowFloodMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int Sh(const std::string& cmd) {
  // system returns a wait status, not an exit code: a command that exits with 2 gives 512, from
  // which 2 is extracted. A command killed by a signal, or one that could not be started as a
  // child, gives -1.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A socket made inside a namespace stays there whichever thread uses it.
template <class F>
auto InNs(const std::string& ns, F fn) {
  // setns moves just the calling thread, so a short-lived one enters the namespace and the caller
  // stays where it was. The get below waits for it, which makes capturing ns and fn by reference
  // valid and passes fn's result back.
  return std::async(std::launch::async, [&] {
           int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd >= 0) {
             setns(fd, CLONE_NEWNET);
             close(fd);
           }
           return fn();
         })
      .get();
}

int UdpSocket(const char* bind_ip, std::uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for 4 MiB so that bursts queue instead of being dropped; the kernel may cap the request
  // at its own limit.
  int big = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Without an address the socket stays unbound, port is ignored, and the kernel picks a source
  // port at the first send.
  if (bind_ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, bind_ip, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return s;
}

bool CanRoot(benchmark::State& state) {
  struct stat st;
  // The veth benchmark asks here too, so it is also skipped on a machine without the TUN device.
  if (geteuid() != 0 || stat("/dev/net/tun", &st) != 0) {
    state.SkipWithError("needs root and /dev/net/tun");
    return false;
  }
  return true;
}

// Keeps kWindow datagrams in flight: each iteration is one echo received
// and one more sent.
constexpr int kWindow = 32;
void EchoLoop(benchmark::State& state, int s, const sockaddr_in& to) {
  char b[2048] = {};
  for (int i = 0; i < kWindow; ++i)
    sendto(s, b, 64, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::int64_t lost = 0;
  for (auto _ : state) {
    pollfd p{s, POLLIN, 0};
    // A timeout means that no echo came for 200 ms. Sending a replacement anyway matters:
    // otherwise each loss would shrink the window, and after 32 of them nothing would be left in
    // flight.
    if (poll(&p, 1, 200) != 1) {
      ++lost;  // a datagram dropped somewhere: put another in flight
    } else {
      recv(s, b, sizeof b, 0);
    }
    sendto(s, b, 64, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Counts iterations, timeouts included, so read it together with lost: 1000 iterations with 3
  // lost are 997 echoes received.
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
}

class EchoHandler final : public tun::ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<tun::FlowConn> conn, net::Destination) override {
    for (;;) {
      auto r = conn->ReadMultiBuffer();
      // The empty test comes first, so the end of the flow is not written back as a batch. A write
      // error ends the loop as well, and both ways lead to Close.
      if (r.mb.empty() || conn->WriteMultiBuffer(std::move(r.mb))) break;
    }
    conn->Close();
  }
};

void BM_UDPEchoThroughStack(benchmark::State& state) {
  if (!CanRoot(state)) return;
  // The process id keeps the names of concurrent runs apart.
  const std::string ns = "tvbench-" + std::to_string(getpid()) + "-tun";
  Sh("ip netns add " + ns);
  {
    // A TUN interface belongs to the namespace of the thread that creates it, while its descriptor
    // can then be used from any thread.
    auto dev = InNs(ns, [] { return tun::NewTun({"utun7", 1500, {}}); });
    if (!dev.ok()) {
      state.SkipWithError(dev.err()->Error().c_str());
    } else {
      // Sends a documentation range into the device, so the datagrams reach the stack and no real
      // host is addressed.
      Sh("ip -n " + ns + " route add 198.51.100.0/24 dev utun7");
      EchoHandler h;
      tun::StackOptions o;
      o.handler = &h;
      auto stack = tun::Stack::NewStack(korrin::common::context::Background(), **dev, o);
      stack->Start();
      int s = InNs(ns, [] { return UdpSocket(nullptr, 0); });
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
      EchoLoop(state, s, to);
      close(s);
      // The stack works on the device by reference, so it is closed before the device.
      stack->Close();
      (*dev)->Close();
      stack.reset();
    }
  }
  Sh("ip netns del " + ns);
}
BENCHMARK(BM_UDPEchoThroughStack)->UseRealTime()->MinTime(2.0);

void BM_UDPEchoKernelVeth(benchmark::State& state) {
  if (!CanRoot(state)) return;
  const std::string a = "tvbench-" + std::to_string(getpid()) + "-a";
  const std::string b = "tvbench-" + std::to_string(getpid()) + "-b";
  Sh("ip netns add " + a);
  Sh("ip netns add " + b);
  // Creates each end directly in its namespace, so the names va and vb cannot clash with
  // interfaces of the host.
  Sh("ip link add va netns " + a + " type veth peer name vb netns " + b);
  Sh("ip -n " + a + " addr add 10.88.0.1/24 dev va");
  Sh("ip -n " + b + " addr add 10.88.0.2/24 dev vb");
  Sh("ip -n " + a + " link set va up");
  Sh("ip -n " + b + " link set vb up");
  // The address has to be assigned by now, or the bind to it would fail.
  int server = InNs(b, [] { return UdpSocket("10.88.0.2", 7); });
  int wake[2];
  if (pipe(wake) != 0) return;
  std::thread echo([&] {
    char buf[2048];
    for (;;) {
      // The echo thread waits without a timeout, so the pipe is what ends it. It is checked before
      // the socket, which lets a stop request win over datagrams still queued.
      pollfd p[2] = {{server, POLLIN, 0}, {wake[0], POLLIN, 0}};
      poll(p, 2, -1);
      if (p[1].revents) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  int s = InNs(a, [] { return UdpSocket(nullptr, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, "10.88.0.2", &to.sin_addr);
  EchoLoop(state, s, to);
  (void)!write(wake[1], "x", 1);
  // Joining first ensures that the thread is no longer polling these descriptors when they are
  // closed.
  echo.join();
  close(s);
  close(server);
  close(wake[0]);
  close(wake[1]);
  // An open socket keeps its namespace alive, so this comes after the closes. Removing one end of
  // a veth pair removes the other too.
  Sh("ip netns del " + a);
  Sh("ip netns del " + b);
}
BENCHMARK(BM_UDPEchoKernelVeth)->UseRealTime()->MinTime(2.0);

}  // namespace

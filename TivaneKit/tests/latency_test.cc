/*
 * Checks latency measurement first with fixed values and loopback sockets, which pin down bands,
 * medians, interface choice, the cooldown and the once-a-minute hand-out of reports. The
 * DelayedPath tests then build a small network whose frames cross only through a relay thread with
 * a known delay, so a measured time can be held against 40 ms and against curl. SYN counts on the
 * relay and on the tunnel show which way the probes went.
 */
#include "TivaneKit/latency.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "TivaneKit/latency_reports.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"

namespace tivane::kit {
namespace {

namespace async = tivane::platform::async;

using Reports = std::vector<std::pair<std::string, int64_t>>;
std::optional<Reports> plain(const std::optional<std::vector<LatencyReport>>& r) {
  if (!r) return std::nullopt;
  Reports out;
  for (const auto& x : *r) out.emplace_back(x.serverId, x.ms);
  return out;
}

TEST(Latency, QualityBandsAndMedians) {
  EXPECT_EQ(quality(Latency::ms(-3)), LatencyQuality::good);
  EXPECT_EQ(quality(Latency::ms(99)), LatencyQuality::good);
  EXPECT_EQ(quality(Latency::ms(100)), LatencyQuality::fair);
  EXPECT_EQ(quality(Latency::ms(249)), LatencyQuality::fair);
  EXPECT_EQ(quality(Latency::ms(250)), LatencyQuality::slow);
  EXPECT_EQ(quality(Latency::unreachable()), std::nullopt);

  EXPECT_EQ(LatencyMeter::median({10, 20, 30, 40}), 30);  // the upper middle
  EXPECT_EQ(LatencyReportBuffer::median({10, 20, 30, 40}), 20);  // the lower middle
  EXPECT_EQ(LatencyMeter::median({0.0304, 0.0296, 0.1}), 0.0304);
  EXPECT_EQ(LatencyMeter::median({}), std::nullopt);
}

TEST(Latency, LoopbackHostsAndInterfaceChoice) {
  for (const char* h : {"[::1]", "LOCALHOST", "127.0.0.53", "::1", "localhost"}) EXPECT_TRUE(LatencyMeter::isLoopback(h)) << h;
  for (const char* h : {"::2", "128.0.0.1", "example.com", ""}) EXPECT_FALSE(LatencyMeter::isLoopback(h)) << h;
  using T = InterfaceType;
  // The first usable interface in list order wins, so wifi at index 1 beats the wired one after
  // it. Loopback and other are passed over.
  EXPECT_EQ(LatencyMeter::directIndex({T::other, T::wifi, T::wiredEthernet}), 1u);
  EXPECT_EQ(LatencyMeter::directIndex({T::loopback, T::other, T::cellular}), 2u);
  EXPECT_EQ(LatencyMeter::directIndex({T::loopback, T::other}), std::nullopt);
  EXPECT_EQ(LatencyMeter::directInterface("127.0.0.1"), std::nullopt);
  EXPECT_EQ(LatencyMeter::typeOf("lo"), T::loopback);
}

TEST(Latency, BadTargetsAreUnreachableAtOnce) {
  // The timeout given below is 2 s, so ending within 500 ms shows that bad ports, an empty host
  // and zero probes are turned away without waiting.
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t port : {0, 65536, -1}) EXPECT_EQ(LatencyMeter::connectTime("127.0.0.1", port, 2, std::nullopt), std::nullopt);
  EXPECT_EQ(LatencyMeter::connectTime("", 443, 2, std::nullopt), std::nullopt);
  EXPECT_EQ(LatencyMeter::measureBlocking("", 443, 3, 2), Latency::unreachable());
  EXPECT_EQ(LatencyMeter::measureBlocking("127.0.0.1", 443, 0, 2), Latency::unreachable());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(Latency, LoopbackListenerAndClosedPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one, which getsockname then
  // reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  async::VirtualLoop loop;
  async::OffloadPool pool(2);
  auto open = async::spawn(loop, LatencyMeter::measure(pool, "127.0.0.1", port));
  loop.run();
  ASSERT_TRUE(open.get().reachable);
  // A loopback connect takes far less than a millisecond, yet a reachable server must report at
  // least 1.
  EXPECT_GE(open.get().milliseconds, 1);
  EXPECT_LT(open.get().milliseconds, 100);
  ::close(fd);
  auto t0 = std::chrono::steady_clock::now();
  auto closed = async::spawn(loop, LatencyMeter::measure(pool, "127.0.0.1", port));
  loop.run();
  EXPECT_EQ(closed.get(), Latency::unreachable());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(LatencyTestGate, CooldownAfterAUserTest) {
  LatencyTestGate g;
  Date t{1000};
  using P = ConnectionPhase;
  EXPECT_TRUE(g.isEnabled(P::disconnected, t));
  EXPECT_TRUE(g.isEnabled(P::connected, t));
  EXPECT_FALSE(g.isEnabled(P::connecting, t));
  EXPECT_FALSE(g.isEnabled(P::disconnecting, t));
  // A round started with false blocks the gate while it runs, but leaves no finish time and so no
  // cooldown.
  g.roundStarted(false);
  EXPECT_FALSE(g.isEnabled(P::disconnected, t));
  g.roundFinished(t);
  EXPECT_EQ(g.testFinishedAt, std::nullopt);
  g.roundStarted(true);
  g.roundFinished(t);
  EXPECT_FALSE(g.isEnabled(P::disconnected, t + 4.9));
  EXPECT_TRUE(g.isEnabled(P::disconnected, t + 5));
  EXPECT_EQ(g.cooldownEnds(t + 1), t + 5);
  EXPECT_TRUE(g.coolingDown(t + 1));
  EXPECT_TRUE(g.isEnabled(P::disconnected, t + -1));  // clock set back
  EXPECT_EQ(g.cooldownEnds(t + -1), std::nullopt);
  g.roundStarted(true);
  g.roundStopped();
  // Stopping a round clears both flags but sets no new finish time; the t here is left from the
  // earlier finished round.
  EXPECT_EQ(g, (LatencyTestGate{false, false, t}));
}

TEST(LatencyReportBuffer, HandOutsByTheMinute) {
  LatencyReportBuffer b;
  Date t{5000};
  // Two of these six entries survive. The second s02 replaces the first, the empty id and the
  // unreachable server are dropped, and 5000 ms is still accepted while 5001 is not.
  b.locationRound({{"s02", Latency::ms(40)}, {"", Latency::ms(5)}, {"s03", Latency::unreachable()},
                   {"s02", Latency::ms(45)}, {"s04", Latency::ms(5001)}, {"s05", Latency::ms(5000)}});
  EXPECT_EQ(plain(b.due(t)), (Reports{{"s02", 45}, {"s05", 5000}}));
  b.locationRound({{"s01", Latency::ms(9)}});
  EXPECT_EQ(plain(b.due(t + 59)), std::nullopt);
  EXPECT_EQ(plain(b.due(t + 60)), (Reports{{"s01", 9}}));
  EXPECT_EQ(b.due(t + 200), std::nullopt);  // nothing: lastSent stays
  // The empty call at t + 200 did not restart the minute. Had it done so, s07 would be held back
  // until t + 260.
  b.locationRound({{"s07", Latency::ms(9)}});
  EXPECT_EQ(plain(b.due(t + 201)), (Reports{{"s07", 9}}));

  LatencyReportBuffer twelve;
  std::vector<std::pair<std::string, Latency>> round;
  // The round goes in backwards, s12 first, so the ascending result must come from sorting. One
  // hand-out is capped at ten entries.
  for (int i = 12; i >= 1; --i) {
    char id[16];
    snprintf(id, sizeof id, "s%02d", i);
    round.emplace_back(id, Latency::ms(i));
  }
  twelve.locationRound(round);
  auto out = twelve.due(t);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 10u);
  EXPECT_EQ(out->front().serverId, "s01");
  EXPECT_EQ(out->back().serverId, "s10");
  EXPECT_EQ(twelve.due(t + 60), std::nullopt);  // s11 and s12 are gone
}

TEST(LatencyReportBuffer, ConnectedServerSamplesBecomeOneFigureAMinute) {
  LatencyReportBuffer b;
  Date t{5000};
  b.serverSample("a", Latency::unreachable(), t);  // opens the window
  // The 0 and the 5001 are out of range, leaving 10, 20, 30, 40 and their lower middle, 20. These
  // samples arrive at t + 1, yet the figure is due at t + 60, so the minute runs from the
  // unreachable sample.
  for (int ms : {40, 10, 30, 20, 0, 5001}) b.serverSample("a", Latency::ms(ms), t + 1);
  EXPECT_EQ(plain(b.due(t + 59)), std::nullopt);
  EXPECT_EQ(plain(b.due(t + 60)), (Reports{{"a", 20}}));
  EXPECT_EQ(b.due(t + 121), std::nullopt);  // a window without samples adds nothing
  b.serverSample("a", Latency::ms(70), t + 122);
  b.serverSample("b", Latency::ms(80), t + 123);  // discards a's samples
  // Samples without a server id are ignored. If they counted as a change of server, they would
  // throw away b's 80.
  b.serverSample(std::nullopt, Latency::ms(80), t + 123);
  b.serverSample("", Latency::ms(80), t + 123);
  EXPECT_EQ(plain(b.due(t + 183)), (Reports{{"b", 80}}));
  b.serverSample("b", Latency::ms(90), t + 200);
  b.endConnection();
  EXPECT_EQ(b.due(t + 300), std::nullopt);
}

// --- against the kernel's TCP stack, 20 ms each way ---
//
// Three namespaces: the client C, a middle M and the server S, joined by two
// veth pairs. A thread in M copies every frame between them after 20 ms
// (this kernel has no netem). C also has a TUN "utun7" with a host route to
// the server, standing for a VPN tunnel: only a probe pinned to the
// physical interface gets past it.

class Netns {
 public:
  // A leftover namespace of the same name is deleted first, since adding an existing one fails. A
  // new namespace starts with its loopback down, so it is raised here.
  explicit Netns(const std::string& name) : name_(name) {
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    ok_ = std::system(("ip netns add " + name_).c_str()) == 0;
    if (ok_) std::system(("ip -n " + name_ + " link set lo up").c_str());
  }
  ~Netns() {
    if (ok_) std::system(("ip netns del " + name_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `f` on a thread that has entered this namespace.
  template <class F>
  auto inside(F f) {
    // setns changes the namespace of the calling thread alone, so a fresh thread makes the switch
    // and the test's own thread stays where it is. Sockets that f opens keep belonging to the
    // entered namespace after the thread ends. get() waits and rethrows what f threw.
    return std::async(std::launch::async, [this, f]() mutable {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) throw std::runtime_error("setns " + name_);
      return f();
    }).get();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// An IPv4 TCP SYN (without ACK) to `port`; headers copied out, since
// frames are not aligned.
bool isSyn(const char* p, size_t n, int port) {
  iphdr ip{};
  if (n < sizeof ip) return false;
  std::memcpy(&ip, p, sizeof ip);
  // ihl counts 32-bit words, so the usual 5 means 20 bytes; IP options push the TCP header further
  // back.
  size_t off = static_cast<size_t>(ip.ihl) * 4;
  tcphdr tcp{};
  if (ip.version != 4 || ip.protocol != IPPROTO_TCP || n < off + sizeof tcp) return false;
  std::memcpy(&tcp, p + off, sizeof tcp);
  return tcp.syn && !tcp.ack && ntohs(tcp.dest) == port;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Opens a raw socket bound to one interface, or returns -1. Call it inside that interface's
// namespace, because both the socket and the name lookup use the namespace of the calling thread.
int packetSocket(const std::string& ifname) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Copies frames between two packet sockets, each after `delay` seconds, and
// counts the TCP SYNs it carries to `port`.
class Delayer {
 public:
  static constexpr size_t kMaxQueued = 4096;

  Delayer(int a, int b, double delay, int port) : a_(a), b_(b), delay_(delay), port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  // The thread must end before the sockets close, since it polls them until it sees the flag.
  ~Delayer() {
    stop_ = true;
    thread_.join();
    ::close(a_);
    ::close(b_);
  }
  int syns() const { return syns_; }

 private:
  // A frame waiting for its time, with the socket it leaves by. The delay is the same for all
  // frames, so the queue is already in order of due time and run() checks only the front.
  struct Frame {
    std::chrono::steady_clock::time_point due;
    int out;
    std::string bytes;
  };
  void count(const std::string& f) {
    // 14 bytes of Ethernet header, then at least 20 of IP and 20 of TCP. Bytes 12 and 13 hold the
    // EtherType, 0x0800 for IPv4, so ARP is carried but not counted.
    if (f.size() < 14 + 20 + 20 || f[12] != 0x08 || f[13] != 0x00) return;
    if (isSyn(f.data() + 14, f.size() - 14, port_)) ++syns_;
  }
  // One round sends what is due, sleeps in poll until the next due time or a new frame, then reads
  // at most one frame from each side. The idle wait of 20 ms bounds how late the stop flag is
  // noticed.
  void run() {
    std::deque<Frame> queue;
    char buf[65536];
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        (void)!::send(queue.front().out, queue.front().bytes.data(), queue.front().bytes.size(), 0);
        queue.pop_front();
      }
      int wait = 20;
      if (!queue.empty()) {
        // Rounding down wakes the thread early rather than late: 0.7 ms becomes 0 and the loop
        // polls again. poll takes a negative timeout as no limit, which the floor of 0 rules out.
        wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count());
        wait = std::max(wait, 0);
      }
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(p, 2, wait) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A socket for all protocols also reports frames leaving its interface. Copying those
        // would send traffic bound for one side to the other as well.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING || queue.size() >= kMaxQueued) continue;
        std::string f(buf, static_cast<size_t>(n));
        count(f);
        // The clock is read again because poll may have slept since the round began; counting from
        // there would shorten the delay.
        auto due = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(static_cast<int64_t>(delay_ * 1e6));
        queue.push_back({due, i == 0 ? b_ : a_, std::move(f)});
      }
    }
  }
  int a_, b_;
  double delay_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> syns_{0};
  std::thread thread_;
};

// Builds the network afresh for each test: namespaces, links, tunnel, relay and last the server,
// as later steps work inside the earlier ones. TearDown ends the server and the relay before it
// removes the namespaces.
class DelayedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, but TearDown still runs, so it must cope with members that
    // were never set.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    std::string id = std::to_string(::getpid());
    c_ = std::make_unique<Netns>("apptun-c-" + id);
    m_ = std::make_unique<Netns>("apptun-m-" + id);
    s_ = std::make_unique<Netns>("apptun-s-" + id);
    ASSERT_TRUE(c_->ok() && m_->ok() && s_->ok());
    const std::string C = c_->name(), M = m_->name(), S = s_->name();
    ASSERT_EQ(sh("ip link add c0 netns " + C + " type veth peer name mc netns " + M), 0);
    ASSERT_EQ(sh("ip link add s0 netns " + S + " type veth peer name ms netns " + M), 0);
    ASSERT_EQ(sh("ip -n " + C + " addr add 10.77.1.1/24 dev c0 && ip -n " + C + " link set c0 up && ip -n " + C +
                 " route add default via 10.77.1.2 dev c0"),
              0);
    ASSERT_EQ(sh("ip -n " + S + " addr add 10.77.1.2/24 dev s0 && ip -n " + S + " link set s0 up"), 0);
    // The two ends in M get no address and no bridge between them, so nothing crosses unless the
    // Delayer copies it.
    ASSERT_EQ(sh("ip -n " + M + " link set mc up && ip -n " + M + " link set ms up"), 0);
    // Frames copied by hand must carry finished checksums.
    ASSERT_EQ(sh("ip netns exec " + C + " ethtool -K c0 tx off >/dev/null && ip netns exec " + S +
                 " ethtool -K s0 tx off >/dev/null"),
              0);
    // The stand-in tunnel: a TUN that nobody answers on, with a host route
    // to the server that is more specific than the physical link's.
    tun_ = c_->inside([] {
      // O_NONBLOCK lets tunSyns() read until the queue is empty instead of hanging on the last
      // read.
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      ifreq r{};
      // IFF_NO_PI leaves out the extra header in front of each packet, so a read starts with the
      // IP header that isSyn() expects.
      r.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(r.ifr_name, "utun7", IFNAMSIZ - 1);
      if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &r) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    ASSERT_GE(tun_, 0);
    ASSERT_EQ(sh("ip -n " + C + " link set utun7 up && ip -n " + C + " route add 10.77.1.2/32 dev utun7"), 0);

    // Both sockets are opened inside M and stay attached to it, so the relay thread itself can run
    // in the test's namespace.
    int a = m_->inside([] { return packetSocket("mc"); });
    int b = m_->inside([] { return packetSocket("ms"); });
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    port_ = 18080 + static_cast<int>(::getpid() % 1000);  // inside S only: no clash with the host
    delayer_ = std::make_unique<Delayer>(a, b, 0.020, port_);
    server_ = std::make_unique<testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", S, "/usr/bin/python3", "-m", "http.server", "--bind", "10.77.1.2",
        std::to_string(port_)});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Learn the neighbour once, so that no probe pays for ARP.
    sh("ip netns exec " + C + " curl -s -o /dev/null --interface c0 --max-time 2 http://10.77.1.2:" +
       std::to_string(port_) + "/");
  }
  void TearDown() override {
    server_.reset();
    delayer_.reset();
    if (tun_ >= 0) ::close(tun_);
    s_.reset();
    m_.reset();
    c_.reset();
  }
  // Counts the SYNs waiting in the tunnel and removes them along with the other packets. One read
  // returns one packet, and read fails once none is left. Calling it and ignoring the result
  // therefore clears old traffic.
  int tunSyns() {
    int n = 0;
    char buf[2048];
    for (;;) {
      ssize_t r = ::read(tun_, buf, sizeof buf);
      if (r <= 0) return n;
      if (isSyn(buf, static_cast<size_t>(r), port_)) ++n;
    }
  }

  std::unique_ptr<Netns> c_, m_, s_;
  std::unique_ptr<Delayer> delayer_;
  std::unique_ptr<testing::Child> server_;
  int tun_ = -1;
  int port_ = 0;
};

TEST_F(DelayedPath, ProbesTakeTheRoundTripOverThePhysicalInterfaceOnly) {
  auto through = c_->inside([] { return LatencyMeter::directInterface("10.77.1.2"); });
  ASSERT_TRUE(through);
  EXPECT_EQ(through->name, "c0");
  EXPECT_EQ(through->type, InterfaceType::wiredEthernet);

  // The warm-up request in SetUp also sends its SYN over this path, so only the difference belongs
  // to the probes.
  int synsBefore = delayer_->syns();
  tunSyns();
  auto latency = c_->inside([this] { return LatencyMeter::measureBlocking("10.77.1.2", port_, 3, 2.0); });
  ASSERT_TRUE(latency.reachable);
  // Connecting takes one round trip, SYN out and SYN-ACK back, so two delays of 20 ms make 40; the
  // bound leaves 1 ms for rounding.
  EXPECT_GE(latency.milliseconds, 39);
  EXPECT_LE(latency.milliseconds, 75);  // the relay's own delay on a busy machine
  EXPECT_EQ(delayer_->syns() - synsBefore, 3);  // every probe crossed the physical path
  EXPECT_EQ(tunSyns(), 0);                      // and none went into the tunnel

  // curl, pinned the same way, sees the same connect time.
  auto out = testing::runCommand("ip netns exec " + c_->name() +
                                 " curl -s -o /dev/null --interface c0 -w '%{time_connect}' http://10.77.1.2:" +
                                 std::to_string(port_) + "/");
  double curlMs = std::atof(out.c_str()) * 1000;
  RecordProperty("meter_ms", static_cast<int>(latency.milliseconds));
  RecordProperty("curl_ms", static_cast<int>(std::lround(curlMs)));
  EXPECT_NEAR(latency.milliseconds, curlMs, 15) << out;

  // Unpinned, the same connection would go into the tunnel.
  auto unpinned = c_->inside([this] { return LatencyMeter::connectTime("10.77.1.2", port_, 0.3, std::nullopt); });
  EXPECT_EQ(unpinned, std::nullopt);
  EXPECT_GE(tunSyns(), 1);
}

TEST_F(DelayedPath, ClosedPortAtOnceAndDroppedProbesAfterTheTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  // Nothing listens on the next port, so the server's kernel answers each SYN with a reset, and
  // three probes need about 120 ms.
  auto closed = c_->inside([this] { return LatencyMeter::measureBlocking("10.77.1.2", port_ + 1, 3, 2.0); });
  auto closedTook = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(closed, Latency::unreachable());
  EXPECT_LT(closedTook, std::chrono::milliseconds(600));  // three refused round trips

  const std::string nft = "ip netns exec " + s_->name() + " nft ";
  ASSERT_EQ(sh(nft + "add table inet apptun && " + nft +
               "add chain inet apptun in '{ type filter hook input priority 0; }' && " + nft +
               "add rule inet apptun in tcp dport " + std::to_string(port_) + " drop"),
            0);
  t0 = std::chrono::steady_clock::now();
  auto dropped = c_->inside([this] { return LatencyMeter::measureBlocking("10.77.1.2", port_, 3, 2.0); });
  auto droppedTook = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(dropped, Latency::unreachable());
  // Three probes of 2 s each, one after another, make 6 s. A shorter run would mean that they
  // overlapped or that the meter gave up after the first loss.
  EXPECT_GE(droppedTook, std::chrono::milliseconds(5900));
  EXPECT_LT(droppedTook, std::chrono::milliseconds(7500));
}

}  // namespace
}  // namespace tivane::kit

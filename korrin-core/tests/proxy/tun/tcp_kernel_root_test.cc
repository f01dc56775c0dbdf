// The kernel's TCP against our endpoint: programs in the namespace connect
// through utun7 into the stack, whose flows a relay hands to plain sockets
// towards servers on this process's loopback, at the flow's destination port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/signal/done/done.h"
#include "common/signal/waitable.h"
#include "common/task/pool.h"
#include "kernel_peer.h"
#include "proxy/tun/tcp_lightweight.h"
#include "tcp_keeper.h"
#include "testutil/log_capture.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;
using testing::Sh;

std::string Out(const std::string& cmd) {
  std::string s;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char b[4096];
    std::size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    pclose(f);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The relay in place of the dispatcher. Its blocking socket calls and its
// join run on a thread of its own while the flow's fiber waits: on the fiber
// they held the worker's thread, and with it the reading of the worker's
// queue, where the kernel answers what a plain thread writes (queue 0). A
// download whose last writes waited there for the kernel's acknowledgements
// stopped that worker, and every flow read on it, until the endpoint timed
// out.
class Relay final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination d) override {
    auto done = common::signal::done::New();
    std::thread relay([conn, d, done] {
      Copy(conn, d);
      done->Close();
    });
    common::signal::Wait(done->Wait());
    relay.join();  // ending already
  }

 private:
  static void Copy(const std::shared_ptr<FlowConn>& conn, const net::Destination& d) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(d.Port.Value());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    std::thread down([&] {
      std::vector<std::uint8_t> b(65536);
      for (;;) {
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n <= 0 || conn->Write(std::span(b.data(), static_cast<std::size_t>(n))).err) break;
      }
      conn->Close();
    });
    for (bool ok = true; ok;) {
      auto r = conn->ReadMultiBuffer();
      if (r.mb.empty()) break;
      for (auto& x : r.mb) {
        auto bytes = x->Bytes();
        for (std::size_t off = 0; ok && off < bytes.size();) {
          ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
          ok = n > 0;
          off += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
      }
      common::buf::ReleaseMulti(r.mb);
    }
    shutdown(fd, SHUT_WR);
    down.join();
    close(fd);
  }
};

// A free loopback port for a server program to bind.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  close(fd);
  return ntohs(sa.sin_port);
}

bool Listening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (!Out("ss -tlnH 'sport = :" + std::to_string(port) + "'").empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// On both write paths: plain packets, and a device that offloads
// segmentation (large reads, large segment writes).
class TCPKernel : public ::testing::TestWithParam<bool> {
 protected:
  bool segment() const { return GetParam(); }
  // A multi-queue interface that the stack reads on every worker.
  virtual bool queues() const { return false; }
  void SetUp() override {
    k_ = testing::KernelPeer::Make(&why_, segment(), queues());
    if (!k_) {
      if (!HasFailure()) GTEST_SKIP() << why_;
      return;
    }
    k_->StartStack({}, std::make_unique<Relay>(), [](Stack& s) { EnableTCP(s); });
    dir_ = Out("mktemp -d /tmp/tvtcp-" + std::to_string(getpid()) + "-XXXXXX");
  }
  void TearDown() override {
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  // The namespace's connections to port that are not in TIME-WAIT.
  std::string Lingering(std::uint16_t port) {
    std::string left;
    for (int i = 0; i < 100; ++i) {
      left = Out("ip netns exec " + k_->ns() + " ss -tanH '( dport = :" + std::to_string(port) +
                 " )' | grep -v TIME-WAIT");
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return left;
  }
  // Sends size MB up to a socat server and back down from another; the
  // digests on both ends of each direction.
  void BothWays(int mb) {
    const std::string file = dir_ + "/data";
    ASSERT_EQ(Sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + file), 0);
    const std::string want = Out("sha256sum < " + file);
    const std::string ns = "ip netns exec " + k_->ns() + " ";
    {
      const std::uint16_t port = FreePort();
      const std::string got = dir_ + "/up";
      std::thread server([&] {
        Sh("timeout 300 socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr - | sha256sum > " +
           got);
      });
      ASSERT_TRUE(Listening(port));
      const std::uint64_t kept = k_->stack().kept();
      EXPECT_EQ(Sh(ns + "timeout 300 socat -u OPEN:" + file + " TCP:198.51.100.1:" + std::to_string(port)), 0);
      server.join();
      EXPECT_EQ(Out("cat " + got), want) << "upload";
      // The kernel's large segments reach the reader in the stack's own buffers.
      if (segment()) {
        EXPECT_GT(k_->stack().kept(), kept);
      }
      EXPECT_EQ(Lingering(port), "");
    }
    {
      const std::uint16_t port = FreePort();
      std::thread server([&] {
        Sh("timeout 300 socat -u OPEN:" + file + " TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr");
      });
      ASSERT_TRUE(Listening(port));
      EXPECT_EQ(Out(ns + "timeout 300 socat -u TCP:198.51.100.1:" + std::to_string(port) + " - | sha256sum"), want)
          << "download";
      server.join();
      EXPECT_EQ(Lingering(port), "");
    }
  }

  // Figures for bench/tcp_stack_iperf3.sh, only when TIVANE_TCP_BENCH is set:
  // iperf3 with one and eight flows each way through the stack, and the same
  // over a bare veth pair between the kernel's namespace and a second one, in
  // the same run; for the stack also this process's CPU seconds per GB.
  void Figures() {
    const std::string secs = std::getenv("TIVANE_TCP_BENCH");
    const std::string ns = "ip netns exec " + k_->ns() + " ";
    const std::string peer = k_->ns() + "-v";
    struct Gone {
      std::string ns;
      ~Gone() { Sh("ip netns del " + ns + " 2>/dev/null"); }
    } gone{peer};
    ASSERT_EQ(Sh("ip netns add " + peer), 0);
    for (const std::string& c : {"ip -n " + k_->ns() + " link add tvb0 type veth peer name tvb1 netns " + peer,
                                 "ip -n " + k_->ns() + " addr add 10.213.0.1/30 dev tvb0",
                                 "ip -n " + k_->ns() + " link set tvb0 up", "ip -n " + peer + " addr add 10.213.0.2/30 dev tvb1",
                                 "ip -n " + peer + " link set tvb1 up", "ip -n " + peer + " link set lo up"})
      ASSERT_EQ(Sh(c), 0) << c;
    struct Figure {
      double gbps = 0, cpu_per_gb = 0;
    };
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    auto run = [&](const std::string& server_prefix, const std::string& bind, const std::string& target, bool reverse,
                   int flows) {
      const std::uint16_t port = FreePort();
      std::thread server(
          [&] { Sh(server_prefix + "timeout 60 iperf3 -1 -s -B " + bind + " -p " + std::to_string(port) + " >/dev/null 2>&1"); });
      std::this_thread::sleep_for(500ms);
      const double before = cpu();
      const std::string r = Out(ns + "timeout 60 iperf3 -J -t " + secs + " -P " + std::to_string(flows) + " -c " + target +
                                " -p " + std::to_string(port) + (reverse ? " -R" : "") +
                                " | /usr/bin/python3 -c 'import json,sys; e=json.load(sys.stdin)[\"end\"][\"sum_received\"];"
                                " print(e[\"bits_per_second\"], e[\"bytes\"])'");
      server.join();
      Figure f;
      double bytes = 0;
      std::sscanf(r.c_str(), "%lf %lf", &f.gbps, &bytes);
      f.gbps /= 1e9;
      if (bytes > 0) f.cpu_per_gb = (cpu() - before) / (bytes / 1e9);
      return f;
    };
    std::printf("iperf3, Gbit/s (CPU s/GB of this process)   up x1          down x1        up x8          down x8\n");
    Figure stack[4], veth[4];
    for (int i = 0; i < 4; ++i) {
      const bool reverse = i % 2 == 1;
      const int flows = i < 2 ? 1 : 8;
      stack[i] = run("", "127.0.0.1", "198.51.100.1", reverse, flows);
      veth[i] = run("ip netns exec " + peer + " ", "10.213.0.2", "10.213.0.2", reverse, flows);
    }
    std::printf("  through the stack %-13s", segment() ? "(segmenting)" : "(plain)");
    for (const Figure& f : stack) std::printf("  %6.2f (%5.2f)", f.gbps, f.cpu_per_gb);
    std::printf("\n  bare veth                   ");
    for (const Figure& f : veth) std::printf("  %6.2f        ", f.gbps);
    std::printf("\n");
    for (const Figure& f : stack) EXPECT_GT(f.gbps, 0);
  }

  // One download with curl and eight at once, each against its digest.
  void Curl() {
    ASSERT_EQ(Sh("head -c 20M /dev/urandom > " + dir_ + "/f"), 0);
    const std::string want = Out("sha256sum < " + dir_ + "/f");
    const std::uint16_t port = FreePort();
    const std::string pidfile = dir_ + "/pid";
    ASSERT_EQ(Sh("cd " + dir_ + " && (/usr/bin/python3 -m http.server -b 127.0.0.1 " + std::to_string(port) +
                 " >/dev/null 2>&1 & echo $! > " + pidfile + ")"),
              0);
    const std::string pid = Out("cat " + pidfile);
    ASSERT_TRUE(Listening(port));
    const std::string url = "http://198.51.100.1:" + std::to_string(port) + "/f";
    const std::string ns = "ip netns exec " + k_->ns() + " ";
    EXPECT_EQ(Out(ns + "timeout 120 curl -sf " + url + " | sha256sum"), want);
    // Eight at once.
    EXPECT_EQ(Sh(ns + "timeout 120 curl -sf --no-progress-meter --parallel --parallel-max 8 " + [&] {
                std::string s;
                for (int i = 0; i < 8; ++i) s += url + " -o " + dir_ + "/g" + std::to_string(i) + " ";
                return s;
              }()),
              0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Out("sha256sum < " + dir_ + "/g" + std::to_string(i)), want) << i;
    Sh("kill " + pid);
}

  // iperf3 up and down with one flow and with eight.
  void Iperf3() {
    struct Case {
      bool reverse;
      int flows;
    } cases[] = {{false, 1}, {true, 1}, {false, 8}, {true, 8}};
    const std::string ns = "ip netns exec " + k_->ns() + " ";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.reverse ? "down" : "up") + " x" + std::to_string(c.flows));
      const std::uint16_t port = FreePort();
      std::thread server([&] { Sh("timeout 60 iperf3 -1 -s -B 127.0.0.1 -p " + std::to_string(port) + " >/dev/null 2>&1"); });
      ASSERT_TRUE(Listening(port));
      const std::string bytes =
          Out(ns + "timeout 60 iperf3 -J -t 2 -c 198.51.100.1 -p " + std::to_string(port) + " -P " +
              std::to_string(c.flows) + (c.reverse ? " -R" : "") +
              " | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[\"end\"][\"sum_received\"][\"bytes\"])'");
      server.join();
      EXPECT_GT(std::atoll(bytes.c_str()), 1000000) << bytes;
      EXPECT_EQ(Lingering(port), "");
    }
}

  // Both ways with 2 % of the packets dropped each way.
  void Loss() {
    const std::string nft =
        "table inet tvloss { "
        "chain in { type filter hook input priority 0; iifname \"utun7\" numgen random mod 100 < 2 counter drop; }; "
        "chain out { type filter hook output priority 0; oifname \"utun7\" numgen random mod 100 < 2 counter drop; }; }";
    ASSERT_EQ(k_->InNsSh("nft '" + nft + "'"), 0);
    BothWays(32);
    // Both rules dropped packets.
    const std::string counters = Out("ip netns exec " + k_->ns() +
                                     " nft list table inet tvloss | grep -o 'packets [0-9]*' | cut -d' ' -f2");
    std::size_t rules = 0;
    for (std::size_t at = 0; at < counters.size();) {
      const std::size_t nl = std::min(counters.find('\n', at), counters.size());
      EXPECT_GT(std::atoll(counters.substr(at, nl - at).c_str()), 0) << counters;
      ++rules;
      at = nl + 1;
    }
    EXPECT_EQ(rules, 2u);
}

  std::string why_, dir_;
  std::unique_ptr<testing::KernelPeer> k_;
};

TEST_P(TCPKernel, LargeTransfersBothWaysKeepTheirDigest) { BothWays(200); }

// A token-bucket bottleneck towards the stack: the queue fills and drops.
TEST_P(TCPKernel, TransfersCompleteThroughABottleneck) {
  ASSERT_EQ(k_->InNsSh("tc qdisc add dev utun7 root tbf rate 100mbit burst 32kb latency 20ms"), 0);
  BothWays(32);
}

TEST_P(TCPKernel, Iperf3FiguresBesideVeth) {
  if (!std::getenv("TIVANE_TCP_BENCH")) GTEST_SKIP() << "a benchmark: set TIVANE_TCP_BENCH";
  Figures();
}

TEST_P(TCPKernel, CurlDownloadsThroughTheStack) { Curl(); }

TEST_P(TCPKernel, Iperf3BothDirectionsOneAndEightFlows) { Iperf3(); }

TEST_P(TCPKernel, TransfersCompleteUnderLoss) { Loss(); }

// SYNs with every option layout the walk must survive, written raw by scapy;
// the SYN-ACK shows what the endpoint took from them (MTU 1500: MSS 1460 for
// IPv4, 1440 for IPv6; this stack never uses timestamps).
TEST(TCPKernelOptions, SynAckAnswersCraftedOptions) {
  NEED_KERNEL_PEER(k);
  if (k->InNsSh("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-scapy is missing";
  k->StartStack({}, std::make_unique<Relay>(), [](Stack& s) { EnableTCP(s); });
  const std::string script = std::string(TIVANE_SOURCE_DIR) + "/korrin-core/tests/proxy/tun/syn_options.py";
  const std::string out = Out("ip netns exec " + k->ns() + " timeout 120 /usr/bin/python3 " + script + " " +
                              testing::KernelPeer::kIfName);
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"none", "2:1460 win=65535"},
      {"all", "2:1460 1 1 4 1 3:5 win=65535"},          // timestamps ignored
      {"tiny_mss", "2:1460 win=65535"},                 // ours is announced afresh
      {"scale_20", "2:1460 1 1 4 1 3:5 win=65535"},
      {"eol_first", "2:1460 win=65535"},                // the walk ends at once
      {"length_one", "2:1460 win=65535"},               // a length below 2 ends it
      {"overlong", "2:1460 1 1 4 win=65535"},           // what came before still counts
      {"unknown_skipped", "2:1460 1 3:5 win=65535"},
      {"sack_odd_length", "2:1460 1 1 4 win=65535"},    // SACK-permitted of any length
      {"truncated_tail", "2:1460 1 1 4 win=65535"},
      {"scale_bad_length", "2:1460 win=65535"},
      {"v6_all", "2:1440 1 1 4 1 3:5 win=65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.name) + " ";
    const std::size_t at = out.find("\n" + key) != std::string::npos ? out.find("\n" + key) + 1
                           : out.rfind(key, 0) == 0                  ? 0
                                                                     : std::string::npos;
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t end = std::min(out.find('\n', at), out.size());
    EXPECT_EQ(out.substr(at + key.size(), end - at - key.size()), c.answer);
  }
}

// SACK blocks that lie beyond what was sent, reversed, empty or below the
// cumulative acknowledgement are passed over; the one true block makes the
// endpoint send the hole again and nothing it already knows arrived.
TEST(TCPKernelOptions, SackBlocksFromScapy) {
  NEED_KERNEL_PEER(k);
  if (k->InNsSh("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-scapy is missing";
  // Sends 8000 bytes, then holds the connection until the peer's FIN.
  class Sender final : public ConnectionHandler {
   public:
    void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
      std::vector<std::uint8_t> data(8000, 'x');
      if (conn->Write(std::span(data)).err) return;
      for (;;) {
        auto r = conn->ReadMultiBuffer();
        if (r.mb.empty()) break;
        common::buf::ReleaseMulti(r.mb);
      }
      conn->Close();
    }
  };
  k->StartStack({}, std::make_unique<Sender>(), [](Stack& s) { EnableTCP(s); });
  const std::string script = std::string(TIVANE_SOURCE_DIR) + "/korrin-core/tests/proxy/tun/sack_edges.py";
  const std::string out = Out("ip netns exec " + k->ns() + " timeout 60 /usr/bin/python3 " + script + " " +
                              testing::KernelPeer::kIfName);
  ASSERT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find("resent 1000 1000"), std::string::npos) << out;
  // Offset 0 may come again from the timer when the acknowledgement is late;
  // nothing at or after 2000 was missing.
  for (std::size_t at = out.find("resent "); at != std::string::npos; at = out.find("resent ", at + 1)) {
    EXPECT_LT(std::atol(out.c_str() + at + 7), 2000) << out;
  }
}

// A SYN flood from random sources (whose SYN-ACKs nobody answers) fills the
// half-open table up to its bound and no further, while a transfer that was
// already established keeps going; once the flood's handshakes expire, new
// connections are served again.
TEST(TCPKernelFlood, HalfOpenHandshakesStayWithinTheBound) {
  NEED_KERNEL_PEER(k);
  if (Sh("command -v hping3 >/dev/null") != 0) GTEST_SKIP() << "hping3 is missing";
  constexpr std::int32_t kBound = 256;
  StackOptions o;
  o.max_opening = kBound;
  k->StartStack(o, std::make_unique<Relay>(), [](Stack& s) { EnableTCP(s); });
  const std::string dir = Out("mktemp -d /tmp/tvflood-" + std::to_string(getpid()) + "-XXXXXX");
  struct Gone {
    std::string dir;
    ~Gone() { Sh("rm -rf " + dir); }
  } gone{dir};
  const std::string file = dir + "/data";
  ASSERT_EQ(Sh("head -c 24M /dev/urandom > " + file), 0);
  const std::string want = Out("sha256sum < " + file);
  const std::string ns = "ip netns exec " + k->ns() + " ";

  // The server paces the download (1 MiB every 200 ms) so that it is still
  // running while the flood goes on.
  {
    std::FILE* f = std::fopen((dir + "/paced").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "for i in $(seq 0 23); do dd if=%s bs=1M skip=$i count=1 status=none; sleep 0.2; done\n",
                 file.c_str());
    std::fclose(f);
  }
  const std::uint16_t port = FreePort();
  std::thread server([&] {
    Sh("timeout 300 socat -u EXEC:'sh " + dir + "/paced' TCP-LISTEN:" + std::to_string(port) +
       ",bind=127.0.0.1,reuseaddr");
  });
  ASSERT_TRUE(Listening(port));
  std::string got;
  std::thread download([&] {
    got = Out(ns + "timeout 300 socat -u TCP:198.51.100.1:" + std::to_string(port) + " - | sha256sum");
  });
  std::atomic<bool> done{false};
  std::int32_t peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, k->stack().opening());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  const std::uint16_t target = FreePort();
  EXPECT_EQ(k->InNsSh("timeout -s INT 3 hping3 --syn --flood --rand-source -q -p " + std::to_string(target) +
                      " 198.51.100.1 >/dev/null 2>&1; true"),
            0);
  download.join();
  server.join();
  EXPECT_EQ(got, want) << "the established download";
  EXPECT_LE(peak, kBound);
  EXPECT_EQ(peak, kBound) << "the flood filled the table";
  // The flood's handshakes give up, and the table takes new ones again.
  for (int i = 0; i < 600 && k->stack().opening() > 0; ++i) std::this_thread::sleep_for(100ms);
  done = true;
  watch.join();
  EXPECT_EQ(k->stack().opening(), 0);
  const std::uint16_t again = FreePort();
  std::thread echo([&] {
    Sh("timeout 60 socat -u OPEN:" + file + " TCP-LISTEN:" + std::to_string(again) + ",bind=127.0.0.1,reuseaddr");
  });
  ASSERT_TRUE(Listening(again));
  EXPECT_EQ(Out(ns + "timeout 60 socat -u TCP:198.51.100.1:" + std::to_string(again) + " - | sha256sum"), want);
  echo.join();
}

// One kernel socket connected through the stack, and our end of it.
struct Pair {
  testing::KernelPeer& k;
  int fd;
  std::shared_ptr<TCPConn> conn;
  std::uint16_t port;  // the kernel's

  bool Ours(TCPState want) {
    for (int i = 0; i < 100 && conn->state().tcp != want; ++i) std::this_thread::sleep_for(50ms);
    return conn->state().tcp == want;
  }
  // The kernel's state of the socket, as ss names it; empty once it is gone.
  std::string Kernel() {
    return Out("ip netns exec " + k.ns() + " ss -tanH '( sport = :" + std::to_string(port) +
               " )' | awk '{print $1}'");
  }
  bool Kernel(const std::string& want) {
    for (int i = 0; i < 100 && Kernel() != want; ++i) std::this_thread::sleep_for(50ms);
    return Kernel() == want;
  }
  void Abort() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    fd = -1;
  }
  std::string Read() {
    std::uint8_t b[64];
    auto r = conn->Read(b);
    return r.err ? r.err->Error() : std::string(reinterpret_cast<char*>(b), r.n);
  }
};

// The kernel's TCP as the other end of each way to finish or reset a
// connection: our states in order (from the debug log, with the ones that
// pass at once), the kernel's on its side, and how our end ended.
TEST(TCPKernelClose, StatesOnBothSidesAgree) {
  NEED_KERNEL_PEER(k);
  if (k->InNsSh("nft --version >/dev/null") != 0) GTEST_SKIP() << "nft is missing";
  auto holder = std::make_unique<testing::Keeper>();
  testing::Keeper* held = holder.get();
  k->StartStack({}, std::move(holder), [](Stack& s) { EnableTCP(s); });
  // The stack joins its handler tasks when it goes: they must have returned.
  struct Release {
    testing::Keeper* h;
    ~Release() { h->Done(); }
  } release{held};
  const std::string drop_our_fins =
      "nft 'table inet tvfin { chain in { type filter hook input priority 0; "
      "iifname \"utun7\" tcp flags & fin == fin drop; }; }'";
  using S = TCPState;
  struct Case {
    const char* name;
    std::function<void(Pair&)> run;
    std::vector<TCPState> ours;
    error err;
  } cases[] = {
      {"we close first",
       [](Pair& p) {
         p.conn->Close();
         EXPECT_TRUE(p.Ours(S::kFinWait2));
         EXPECT_TRUE(p.Kernel("CLOSE-WAIT"));
         char c;
         EXPECT_EQ(recv(p.fd, &c, 1, 0), 0);
         close(p.fd);
         p.fd = -1;
         EXPECT_TRUE(p.Ours(S::kClosed));
         EXPECT_TRUE(p.Kernel(""));
       },
       {S::kEstablished, S::kFinWait1, S::kFinWait2, S::kTimeWait, S::kClosed},
       io::ErrClosedPipe()},
      {"the kernel closes first",
       [](Pair& p) {
         shutdown(p.fd, SHUT_WR);
         EXPECT_TRUE(p.Ours(S::kCloseWait));
         EXPECT_TRUE(p.Kernel("FIN-WAIT-2"));
         EXPECT_EQ(p.Read(), io::ErrEOF()->Error());
         p.conn->Close();
         EXPECT_TRUE(p.Ours(S::kClosed));
         EXPECT_TRUE(p.Kernel("TIME-WAIT"));
       },
       {S::kEstablished, S::kCloseWait, S::kLastAck, S::kClosed},
       io::ErrClosedPipe()},
      {"both at once: each FIN leaves before the other arrives",
       [&](Pair& p) {
         ASSERT_EQ(p.k.InNsSh(drop_our_fins), 0);
         p.conn->Close();
         EXPECT_TRUE(p.Ours(S::kFinWait1));
         shutdown(p.fd, SHUT_WR);
         EXPECT_TRUE(p.Ours(S::kClosing));
         EXPECT_TRUE(p.Kernel("FIN-WAIT-2"));
         ASSERT_EQ(p.k.InNsSh("nft delete table inet tvfin"), 0);
         EXPECT_TRUE(p.Ours(S::kClosed));  // our FIN again, from the timer
         EXPECT_TRUE(p.Kernel("TIME-WAIT"));
       },
       {S::kEstablished, S::kFinWait1, S::kClosing, S::kTimeWait, S::kClosed},
       io::ErrClosedPipe()},
      {"we half-close, the kernel still sends",
       [](Pair& p) {
         p.conn->CloseWrite();
         EXPECT_TRUE(p.Ours(S::kFinWait2));
         EXPECT_TRUE(p.Kernel("CLOSE-WAIT"));
         EXPECT_EQ(send(p.fd, "late", 4, MSG_NOSIGNAL), 4);
         shutdown(p.fd, SHUT_WR);
         EXPECT_EQ(p.Read(), "late");
         EXPECT_EQ(p.Read(), io::ErrEOF()->Error());
         EXPECT_TRUE(p.Ours(S::kClosed));
       },
       {S::kEstablished, S::kFinWait1, S::kFinWait2, S::kTimeWait, S::kClosed},
       io::ErrClosedPipe()},
      {"the kernel resets an open connection",
       [](Pair& p) {
         p.Abort();
         EXPECT_TRUE(p.Ours(S::kClosed));
         EXPECT_THAT(p.Read(), ::testing::EndsWith("connection reset"));
       },
       {S::kEstablished, S::kClosed},
       ErrConnectionReset()},
      {"the kernel finishes, then resets",
       [](Pair& p) {
         shutdown(p.fd, SHUT_WR);
         EXPECT_TRUE(p.Ours(S::kCloseWait));
         EXPECT_TRUE(p.Kernel("FIN-WAIT-2"));
         p.Abort();
         EXPECT_TRUE(p.Ours(S::kClosed));
         EXPECT_EQ(p.Read(), io::ErrEOF()->Error());  // the stream had ended whole
       },
       {S::kEstablished, S::kCloseWait, S::kClosed},
       ErrConnectionReset()},
      {"we half-close, the kernel resets",
       [](Pair& p) {
         p.conn->CloseWrite();
         EXPECT_TRUE(p.Ours(S::kFinWait2));
         EXPECT_TRUE(p.Kernel("CLOSE-WAIT"));
         p.Abort();
         EXPECT_TRUE(p.Ours(S::kClosed));
         EXPECT_THAT(p.Read(), ::testing::EndsWith("connection reset"));
       },
       {S::kEstablished, S::kFinWait1, S::kFinWait2, S::kClosed},
       ErrConnectionReset()},
  };
  testutil::LogCapture log;
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t to = static_cast<std::uint16_t>(7000 + n);
    int fd = k->InNs([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to);
    inet_pton(AF_INET, "198.51.100.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &own.sin_addr, ip, sizeof ip);
    Pair p{*k, fd, held->Wait(++n), ntohs(own.sin_port)};
    ASSERT_TRUE(p.conn);
    EXPECT_TRUE(p.Kernel("ESTAB"));
    c.run(p);
    if (p.fd >= 0) close(p.fd);
    EXPECT_EQ(p.conn->state().err, c.err);
    EXPECT_TRUE(p.conn->established());
    EXPECT_EQ(k->stack().opening(), 0);
    // "[tun] tcp <application> <destination> <from> -> <to>"
    const std::string flow = "[tun] tcp " + std::string(ip) + ":" + std::to_string(p.port) +
                             " 198.51.100.1:" + std::to_string(to) + " ";
    std::vector<std::string> seen, want;
    for (const std::string& line : log.Lines()) {
      const std::size_t arrow = line.rfind(" -> ");
      if (line.find(flow) != std::string::npos && arrow != std::string::npos)
        seen.push_back(line.substr(arrow + 4));
    }
    for (TCPState s : c.ours) want.push_back(TCPStateName(s));
    EXPECT_EQ(seen, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TCPKernel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Segmenting" : "Plain"; });

// The engine's device: multi-queue, adopted, and read on every worker of the
// task runtime. A flow's packets come in on the queue of the worker that last
// wrote for it, which need not be the one its endpoint runs on (the relay
// writes from a thread of its own).
class TCPKernelQueues : public TCPKernel {
 protected:
  bool queues() const override { return true; }
  std::size_t Readers() const {
    common::fiber::Runtime* rt = common::task::TaskRuntime();
    return rt != nullptr && rt->Workers() > 1 ? std::min<std::size_t>(rt->Workers(), 64) : 1;
  }
};

TEST_P(TCPKernelQueues, LargeTransfersBothWaysKeepTheirDigest) {
  EXPECT_EQ(k_->stack().readers(), Readers());
  BothWays(64);
}

TEST_P(TCPKernelQueues, ManyFlowsAtOnce) {
  Curl();
  Iperf3();
}

TEST_P(TCPKernelQueues, TransfersCompleteUnderLoss) { Loss(); }

// The helper's interface always offloads segmentation.
INSTANTIATE_TEST_SUITE_P(Paths, TCPKernelQueues, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Segmenting"; });

}  // namespace
}  // namespace korrin::proxy::tun

// Timestamps and the endpoint's own SYN against the kernel's TCP. The stack
// holds 198.51.100.7 and fd77::7 and dials the namespace's 192.0.2.1 and
// fd77::1; programs in the namespace also connect into the stack. A device in
// front of utun7 keeps every TCP segment either way, so that what the
// endpoint wrote can be held against what the kernel had sent it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "kernel_peer.h"
#include "proxy/tun/tcp_lightweight.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every TCP segment through the device, in the order the stack read or wrote
// it.
class Tap final : public Tun {
 public:
  struct Seg {
    bool ours;                 // written by the stack
    std::uint16_t stack_port;  // the port on the stack's side
    std::uint8_t flags;
    bool stamps;  // ours: NOP, NOP, kind 8 right after the fixed header
    std::uint32_t val, ecr;
    std::uint16_t peer_port = 0;  // the kernel's side
    std::size_t payload = 0;      // ours
  };

  explicit Tap(Tun& dev) : dev_(dev) {}
  error Close() override { return dev_.Close(); }
  Result<int> Index() override { return dev_.Index(); }
  Result<std::string> Name() override { return dev_.Name(); }
  error Start() override { return dev_.Start(); }
  Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t> buf) override {
    auto r = dev_.ReadPacket(buf);
    if (r.ok()) Keep(false, r.value());
    return r;
  }
  error WritePacket(std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) override {
    Keep(true, h, p.size());  // the TCP header is in h
    return dev_.WritePacket(h, p);
  }
  std::vector<Seg> Segments() {
    std::lock_guard lk(mu_);
    return segs_;
  }

 private:
  void Keep(bool ours, std::span<const std::uint8_t> b, std::size_t payload = 0) {
    if (b.empty()) return;
    const bool v4 = (b[0] >> 4) == 4;
    const std::size_t ih = v4 ? std::size_t{b[0] & 0x0fu} * 4 : 40;
    if (b.size() < ih + 20 || b[v4 ? 9 : 6] != 6) return;
    std::span<const std::uint8_t> t = b.subspan(ih);
    const std::size_t off = std::min<std::size_t>(std::size_t{t[12]} / 16 * 4, t.size());
    Seg s{ours, Get16(t, ours ? 0 : 2), t[13], false, 0, 0, Get16(t, ours ? 2 : 0), payload};
    std::span<const std::uint8_t> o = t.subspan(20, off > 20 ? off - 20 : 0);
    if (ours) {
      s.stamps = o.size() >= 12 && o[0] == 1 && o[1] == 1 && o[2] == 8 && o[3] == 10;
      if (s.stamps) s.val = Get32(o, 4), s.ecr = Get32(o, 8);
    } else {
      s.stamps = FindTimestamp(o, &s.val);
    }
    std::lock_guard lk(mu_);
    segs_.push_back(s);
  }

  Tun& dev_;
  std::mutex mu_;
  std::vector<Seg> segs_;
};

// What the endpoint wrote on the connection from or to stack_port: the option
// on every segment or on none; values that never go back; echoes only of
// values the kernel had already sent. Its own SYN offers the option when the
// stack uses it, and echoes nothing.
void CheckStamps(const std::vector<Tap::Seg>& segs, std::uint16_t stack_port, bool offered,
                 bool want) {
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> last;
  std::size_t ours = 0;
  for (const Tap::Seg& s : segs) {
    if (s.stack_port != stack_port) continue;
    if (!s.ours) {
      if (s.stamps) seen.insert(s.val);
      continue;
    }
    if (s.flags == kTCPSyn) {
      EXPECT_EQ(s.stamps, offered) << "our SYN";
      EXPECT_EQ(s.ecr, 0u);
      continue;
    }
    // RFC 7323 asks the option of every segment but a reset; on a loaded
    // machine the kernel's last segments can come after our end of the
    // connection is gone, and the stack answers them with a bare reset.
    if (s.flags & kTCPRst) continue;
    ++ours;
    ASSERT_EQ(s.stamps, want) << "segment " << ours << " flags " << int(s.flags);
    if (!want) continue;
    if (last) {
      EXPECT_TRUE(SeqAtOrAfter(s.val, *last)) << s.val << " after " << *last;
    }
    last = s.val;
    EXPECT_TRUE(seen.count(s.ecr)) << "echoes " << s.ecr << ", never sent";
  }
  EXPECT_GT(ours, 10u);
}

struct KernelView {
  bool stamps = false;
  int snd_mss = 0;
  std::string got;
};

KernelView Info(int fd) {
  tcp_info ti{};
  socklen_t l = sizeof ti;
  KernelView v;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) == 0) {
    v.stamps = (ti.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0;
    v.snd_mss = static_cast<int>(ti.tcpi_snd_mss);
  }
  return v;
}

sockaddr_storage Sockaddr(const IP& ip, std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.b.data(), 4);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.b.data(), 16);
    *len = sizeof *a;
  }
  return ss;
}

void SendAll(int fd, const Bytes& data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string RecvAll(int fd) {
  std::string s;
  char b[65536];
  for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) s.append(b, static_cast<std::size_t>(n));
  return s;
}

// The stack's end of accepted connections: echoes until the peer's FIN.
class Echo final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    {
      std::lock_guard lk(mu_);
      conns_.push_back(std::static_pointer_cast<TCPConn>(conn));
    }
    for (;;) {
      auto r = conn->ReadMultiBuffer();
      if (r.err) break;
      if (conn->WriteMultiBuffer(std::move(r.mb))) break;
    }
    conn->Close();
  }
  std::shared_ptr<TCPConn> First() {
    std::lock_guard lk(mu_);
    return conns_.empty() ? nullptr : conns_[0];
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<TCPConn>> conns_;
};

const IP kStack4 = IP::V4(std::array<std::uint8_t, 4>{198, 51, 100, 7});
const IP kKernel4 = IP::V4(std::array<std::uint8_t, 4>{192, 0, 2, 1});
const IP kStack6 =
    IP::V6(std::array<std::uint8_t, 16>{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
const IP kKernel6 =
    IP::V6(std::array<std::uint8_t, 16>{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The option is used only when both ends offer it: the kernel's view
// (TCP_INFO) and ours agree, the segment size gives up its 12 bytes, every
// segment carries it with sound values, and 512 KiB come back intact.
TEST(TCPOpenKernel, TimestampsOnlyWhenBothOffer) {
  struct Case {
    const char* name;
    bool dial, v6, stack_stamps, kernel_stamps;
  } cases[] = {
      {"dial, both", true, false, true, true},
      {"dial, kernel without", true, false, true, false},
      {"dial, stack without", true, false, false, true},
      {"accept, both", false, false, true, true},
      {"accept, kernel without", false, false, true, false},
      {"accept, stack without", false, false, false, true},
      {"dial v6, both", true, true, true, true},
      {"accept v6, both", false, true, true, true},
  };
  Bytes data(512 * 1024);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::string want_data(data.begin(), data.end());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NEED_KERNEL_PEER(k);
    ASSERT_EQ(
        k->InNsSh("sysctl -qw net.ipv4.tcp_timestamps=" + std::string(c.kernel_stamps ? "1" : "0")),
        0);
    ASSERT_EQ(k->InNsSh("ip addr add 192.0.2.1/32 dev utun7"), 0);
    auto tap = std::make_unique<Tap>(k->device());
    Tap* seen = tap.get();
    auto echo = std::make_unique<Echo>();
    Echo* handler = echo.get();
    StackOptions o;
    o.verify = c.stack_stamps;
    o.addresses = {kStack4, kStack6};
    k->StartStack(
        o, std::move(echo), [](Stack& s) { EnableTCP(s); }, std::move(tap));
    const bool want = c.stack_stamps && c.kernel_stamps;
    const std::int64_t want_mss = (c.v6 ? 1440 : 1460) - (want ? 12 : 0);

    KernelView kernel;
    std::shared_ptr<TCPConn> ours;
    std::uint16_t stack_port = 0;
    if (c.dial) {
      // A kernel server echoing until our FIN.
      int ls =
          k->InNs([&] { return socket(c.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
      ASSERT_GE(ls, 0);
      socklen_t len;
      sockaddr_storage sa = Sockaddr(c.v6 ? kKernel6 : kKernel4, 0, &len);
      ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
      ASSERT_EQ(listen(ls, 4), 0);
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
      const std::uint16_t port = ntohs(c.v6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
      std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) return;
        char b[65536];
        for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) SendAll(fd, Bytes(b, b + n));
        kernel = Info(fd);
        shutdown(fd, SHUT_WR);
        close(fd);
      });
      auto r =
          k->stack().DialTCP(common::context::Background(), {c.v6 ? kKernel6 : kKernel4, port});
      if (!r.ok()) {
        shutdown(ls, SHUT_RDWR);
        server.join();
        close(ls);
        FAIL() << r.err()->Error();
      }
      auto conn = r.value();
      ours = std::static_pointer_cast<TCPConn>(conn);
      stack_port = static_cast<std::uint16_t>(conn->LocalAddr().Port());
      std::thread writer([&] {
        EXPECT_FALSE(conn->Write(data).err);
        conn->CloseWrite();
      });
      std::string got;
      std::uint8_t b[65536];
      for (;;) {
        auto n = conn->Read(b);
        if (n.err) break;
        got.append(reinterpret_cast<char*>(b), n.n);
      }
      writer.join();
      server.join();
      close(ls);
      conn->Close();
      EXPECT_TRUE(got == want_data) << got.size() << " bytes back";
    } else {
      // A kernel client through the stack, which echoes.
      const std::uint16_t port = 7000;
      const IP to = c.v6 ? IP::V6(std::array<std::uint8_t, 16>{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 2})
                         : IP::V4(std::array<std::uint8_t, 4>{198, 51, 100, 1});
      int fd =
          k->InNs([&] { return socket(c.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
      ASSERT_GE(fd, 0);
      socklen_t len;
      sockaddr_storage sa = Sockaddr(to, port, &len);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
      stack_port = port;
      std::thread writer([&] {
        SendAll(fd, data);
        shutdown(fd, SHUT_WR);
      });
      const std::string got = RecvAll(fd);
      writer.join();
      kernel = Info(fd);
      close(fd);
      EXPECT_TRUE(got == want_data) << got.size() << " bytes back";
      ours = handler->First();
      ASSERT_TRUE(ours);
    }
    EXPECT_EQ(kernel.stamps, want) << "the kernel's view";
    auto st = ours->state();
    EXPECT_EQ(st.stamps, want);
    EXPECT_EQ(st.mss, want_mss);
    CheckStamps(seen->Segments(), stack_port, c.dial && c.stack_stamps, want);
  }
}

// The stack's end of a short exchange: reads the request (and with
// until_end the peer's end), answers, ends its side and reads on until the
// peer's end.
class Answer final : public ConnectionHandler {
 public:
  explicit Answer(bool until_end) : until_end_(until_end) {}
  static constexpr std::string_view kRequest = "GET /f200 HTTP/1.1\r\nHost: x\r\n\r\n";
  static std::string Body() { return std::string(200, 'a'); }
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    std::string got;
    std::uint8_t b[4096];
    while (got.size() < kRequest.size()) {
      auto r = conn->Read(b);
      if (r.err) break;
      got.append(reinterpret_cast<char*>(b), r.n);
    }
    if (until_end_) {
      while (!conn->Read(b).err) {
      }
    }
    const std::string body = Body();
    if (got == kRequest &&
        !conn->Write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))
             .err) {
      conn->CloseWrite();
      while (!conn->Read(b).err) {
      }
    }
    conn->Close();
  }

 private:
  const bool until_end_;
};

// Short connections as a browser's or wrk's with "Connection: close": the
// answer carries the ACK of the request, and our FIN the ACK of the peer's
// when the peer finished first. The kernel takes the merged segments: it
// gets the answer and the end, and retransmits nothing.
TEST(TCPOpenKernel, ShortExchangesMergeTheirAcknowledgements) {
  constexpr std::uint8_t A = kTCPAck, P = kTCPPsh | kTCPAck, F = kTCPFin | kTCPAck,
                         SA = kTCPSyn | kTCPAck;
  const struct {
    const char* name;
    bool half_close;  // the client ends its side with the request, and we answer after it
    std::vector<std::uint8_t> ours;
  } cases[] = {
      {"we finish first", false, {SA, P, F, A}},
      {"the client finishes with its request", true, {SA, P, F}},
  };
  constexpr int kConns = 10;
  auto retransmitted = [](testing::KernelPeer& k) {
    return k.InNs([] {
      // Tcp: ... RetransSegs, from the header line's names.
      FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
      if (!f) return -1L;
      char names[1024], values[1024];
      long got = -1;
      while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "Tcp:", 4) != 0) continue;
        char *sn, *sv;
        char* n = strtok_r(names, " \n", &sn);
        char* v = strtok_r(values, " \n", &sv);
        for (; n && v; n = strtok_r(nullptr, " \n", &sn), v = strtok_r(nullptr, " \n", &sv))
          if (std::strcmp(n, "RetransSegs") == 0) got = std::atol(v);
      }
      std::fclose(f);
      return got;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NEED_KERNEL_PEER(k);
    auto tap = std::make_unique<Tap>(k->device());
    Tap* seen = tap.get();
    StackOptions o;
    o.addresses = {kStack4, kStack6};
    k->StartStack(
        o, std::make_unique<Answer>(c.half_close), [](Stack& s) { EnableTCP(s); }, std::move(tap));
    const long before = retransmitted(*k);
    ASSERT_GE(before, 0);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kConns; ++i) {
      int fd = k->InNs([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
      ASSERT_GE(fd, 0);
      socklen_t len;
      sockaddr_storage sa =
          Sockaddr(IP::V4(std::array<std::uint8_t, 4>{198, 51, 100, 1}), 7000, &len);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
      sockaddr_in me{};
      socklen_t ml = sizeof me;
      getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
      ports.push_back(ntohs(me.sin_port));
      if (c.half_close) {
        // The request and the FIN in one segment: held until the shutdown.
        ASSERT_EQ(send(fd, Answer::kRequest.data(), Answer::kRequest.size(), MSG_MORE),
                  static_cast<ssize_t>(Answer::kRequest.size()));
        shutdown(fd, SHUT_WR);
      } else {
        SendAll(fd, Bytes(Answer::kRequest.begin(), Answer::kRequest.end()));
      }
      EXPECT_EQ(RecvAll(fd), Answer::Body());  // the answer, then the end
      tcp_info ti{};
      socklen_t tl = sizeof ti;
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl), 0);
      EXPECT_EQ(ti.tcpi_total_retrans, 0u);
      close(fd);
    }
    // Our last segments: until each connection has as many as it should,
    // and a moment more for any beyond them.
    auto ours = [&](std::uint16_t port) {
      std::vector<std::uint8_t> f;
      for (const Tap::Seg& s : seen->Segments())
        if (s.ours && s.peer_port == port) f.push_back(s.flags);
      return f;
    };
    for (int i = 0; i < 50 && ours(ports.back()).size() < c.ours.size(); ++i)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    // A machine that stalls past the 100 ms tick within one connection may
    // send its ACK alone; one such connection of ten is let through.
    int other = 0;
    std::string shown;
    for (std::uint16_t port : ports) {
      const std::vector<std::uint8_t> got = ours(port);
      if (got == c.ours) continue;
      ++other;
      shown += "\n  port " + std::to_string(port) + ", flags:";
      for (std::uint8_t f : got) shown += " " + std::to_string(f);
    }
    EXPECT_LE(other, 1) << shown;
    EXPECT_EQ(retransmitted(*k), before);
  }
}

// A dial that the kernel refuses, reports unreachable, or never answers.
TEST(TCPOpenKernel, DialRefusedUnreachableOrUnanswered) {
  NEED_KERNEL_PEER(k);
  for (const char* cmd :
       {"ip addr add 192.0.2.1/32 dev utun7", "sysctl -qw net.ipv4.ip_forward=1",
        "ip route add unreachable 203.0.113.0/25", "ip route add blackhole 203.0.113.128/25"})
    ASSERT_EQ(k->InNsSh(cmd), 0) << cmd;
  StackOptions o;
  o.addresses = {kStack4};
  k->StartStack(o, nullptr, [](Stack& s) { EnableTCP(s); });
  // A port nobody listens on: bound and closed again in the namespace.
  const std::uint16_t closed = k->InNs([] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    sockaddr_storage sa = Sockaddr(kKernel4, 0, &len);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  });
  struct Case {
    const char* name;
    IP to;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"closed port", kKernel4, closed, "connection refused"},
      {"host behind an unreachable route", IP::V4(std::array<std::uint8_t, 4>{203, 0, 113, 9}), 80,
       "destination unreachable"},
      {"host behind a black hole", IP::V4(std::array<std::uint8_t, 4>{203, 0, 113, 200}), 80,
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = common::context::WithTimeout(common::context::Background(), 2s);
    auto r = k->stack().DialTCP(ctx, {c.to, c.port});
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err()->Error().substr(r.err()->Error().size() - std::strlen(c.want)), c.want)
        << r.err()->Error();
    EXPECT_EQ(k->stack().opening(), 0);
  }
}

}  // namespace
}  // namespace korrin::proxy::tun

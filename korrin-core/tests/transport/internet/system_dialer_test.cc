/*
 * Dials loopback sockets through the system dialer and reads the outcome back from the kernel, so
 * settings are checked where they take effect. The option tests open a listener, dial it with a
 * SocketConfig and query the raw descriptor with getsockopt. Others compare error texts, source
 * addresses and the order of registered controllers, which are shared by the whole process and
 * therefore sit behind a locked switch. The deadline tests aim at a listener with a full queue,
 * which holds a connect in progress until a fake clock or a cancelled context ends it.
 */
#include "transport/internet/system_dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/fiber/runtime.h"
#include "common/net/packet_conn.h"
#include "testutil/log_capture.h"
#include "transport/internet/fake_packet_conn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/sockopt.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using testing::Bytes;

// Matches a part of a line, so callers need not know what the logger puts around the message.
bool Logged(const korrin::testutil::LogCapture& log, const std::string& part) {
  for (const auto& l : log.Lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The value starts at -1, so a getsockopt that fails can't be taken for an option that reads 0.
int GetInt(RawConn& raw, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(raw.Control([&](int fd) { EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0); }),
            nullptr);
  return v;
}

// The connection must have a raw socket beneath it, because the result is dereferenced.
RawConn& Raw(net::Conn& c) {
  RawConn* r = SyscallConnOf(c);
  EXPECT_NE(r, nullptr);
  return *r;
}

struct Dialed {
  std::shared_ptr<net::Conn> conn;
  error err;
};

// A null s dials with no settings at all, which is a different case from an empty SocketConfig. On
// failure conn is null and err is set, so callers check err first.
Dialed DialLoopback(const std::shared_ptr<StreamListener>& l, const SocketConfig* s) {
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), s);
  if (!c.ok()) return {nullptr, c.err()};
  return {*c, nullptr};
}

TEST(SystemDialer, KeepAliveReadBack) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  struct Case {
    int idle, interval;
    bool absent;  // no settings at all
    int want_on, want_idle, want_intvl;
  };
  // Zero falls back to 45 seconds, a positive value is used as given, and a negative one switches
  // keep-alive off when the other is zero or negative too. For example, {30, 0} gives idle 30 and
  // interval 45. The -1 entries in the wanted columns are never compared, since the timings are
  // read only when keep-alive is on.
  const Case cases[] = {
      {0, 0, true, 1, 45, 45},
      {0, 0, false, 1, 45, 45},
      {30, 0, false, 1, 30, 45},
      {0, 20, false, 1, 45, 20},
      {15, 7, false, 1, 15, 7},
      {-1, 0, false, 0, -1, -1},
      {0, -1, false, 0, -1, -1},
      {-1, -1, false, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle) + " " + std::to_string(c.interval));
    SocketConfig s;
    s.set_tcp_keep_alive_idle(c.idle);
    s.set_tcp_keep_alive_interval(c.interval);
    Dialed d = DialLoopback(l, c.absent ? nullptr : &s);
    // The message is evaluated only when the assertion fails, so a null err is not dereferenced.
    ASSERT_EQ(d.err, nullptr) << d.err->Error();
    // The listener is reused by every case, so each dial's peer is taken off its queue before the
    // next one.
    auto peer = l->Accept();
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(GetInt(Raw(*d.conn), SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    if (c.want_on) {
      EXPECT_EQ(GetInt(Raw(*d.conn), IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(GetInt(Raw(*d.conn), IPPROTO_TCP, TCP_KEEPINTVL), c.want_intvl);
    }
    (void)d.conn->Close();
    (void)(*peer)->Close();
  }
}

// Both ends of a relayed TCP connection send at once; a custom option may
// still turn Nagle back on for the dialled end.
TEST(SystemDialer, NoDelayOnDialledAndAcceptedSockets) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  for (bool custom_off : {false, true}) {
    SCOPED_TRACE(custom_off ? "custom TCP_NODELAY 0" : "default");
    SocketConfig s;
    if (custom_off) {
      // Number and value are both passed as text, and the level is left unset, which means TCP.
      CustomSockopt* o = s.add_customsockopt();
      o->set_opt(std::to_string(TCP_NODELAY));
      o->set_value("0");
      o->set_type("int");
    }
    Dialed d = DialLoopback(l, &s);
    ASSERT_EQ(d.err, nullptr) << d.err->Error();
    auto peer = l->Accept();
    ASSERT_TRUE(peer.ok());
    // Reading 0 shows that the custom option has the last word over the dialer's own no-delay
    // setting.
    EXPECT_EQ(GetInt(Raw(*d.conn), IPPROTO_TCP, TCP_NODELAY), custom_off ? 0 : 1);
    EXPECT_EQ(GetInt(Raw(**peer), IPPROTO_TCP, TCP_NODELAY), 1);
    (void)d.conn->Close();
    (void)(*peer)->Close();
  }
}

TEST(SystemDialer, FastOpenAndRawOptions) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  for (int tfo : {0, -1, 5}) {
    SocketConfig s;
    s.set_tfo(tfo);
    Dialed d = DialLoopback(l, &s);
    ASSERT_EQ(d.err, nullptr);
    // The kernel's default is off: 0 leaves it, -1 sets it off, 5 on.
    EXPECT_EQ(GetInt(Raw(*d.conn), IPPROTO_TCP, TCP_FASTOPEN_CONNECT), tfo > 0 ? 1 : 0) << tfo;
    (void)d.conn->Close();
    (void)l->Accept();
  }

  // Must exist before the dial, because the mismatch message checked below is logged while the
  // options are applied.
  korrin::testutil::LogCapture log;
  SocketConfig s;
  // An empty system or network puts no limit on where the entry applies.
  auto add = [&](std::string system, std::string network, std::string level, std::string opt,
                 std::string value, std::string type) {
    CustomSockopt* o = s.add_customsockopt();
    o->set_system(system);
    o->set_network(network);
    o->set_level(level);
    o->set_opt(opt);
    o->set_value(value);
    o->set_type(type);
  };
  add("", "tcp", "", std::to_string(TCP_NODELAY), "1", "int");            // level defaults to TCP
  add("linux", "", "1", std::to_string(SO_PRIORITY), "5", "int");         // SOL_SOCKET
  add("darwin", "", "1", std::to_string(SO_PRIORITY), "6", "int");        // not this system
  add("", "udp", "1", std::to_string(SO_PRIORITY), "4", "int");           // not a UDP socket
  add("", "", "", std::to_string(TCP_CONGESTION), "reno", "str");
  Dialed d = DialLoopback(l, &s);
  ASSERT_EQ(d.err, nullptr);
  EXPECT_EQ(GetInt(Raw(*d.conn), IPPROTO_TCP, TCP_NODELAY), 1);
  // Three entries set this option: 5 for linux, 6 for darwin and 4 for UDP. Had the later two been
  // applied as well, the last would have won and this would read 4.
  EXPECT_EQ(GetInt(Raw(*d.conn), SOL_SOCKET, SO_PRIORITY), 5);
  char cc[16] = {};
  socklen_t len = sizeof cc;
  ASSERT_EQ(Raw(*d.conn).Control([&](int fd) {
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, &len), 0);
  }), nullptr);
  EXPECT_STREQ(cc, "reno");
  EXPECT_TRUE(Logged(log, "CustomSockopt system not match: want darwin got linux"));
  (void)d.conn->Close();
}

TEST(SystemDialer, SocketOptionErrors) {
  // An unconnected socket is enough, as the options are applied straight to the descriptor without
  // a dial.
  int fd = NewSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::function<void(SocketConfig&)> edit;
    std::string want;
  };
  // The returned function captures by copy, so it keeps its own strings after this call has
  // returned.
  auto custom = [](std::string opt, std::string type) {
    return [=](SocketConfig& s) {
      auto* o = s.add_customsockopt();
      o->set_opt(opt);
      o->set_type(type);
      o->set_value("1");
    };
  };
  const Case cases[] = {
      {"no option number", custom("", "int"), "transport/internet: No opt!"},
      {"unknown type", custom("1", "float"), "transport/internet: unknown CustomSockopt type:float"},
      {"kernel refuses the option", custom("99999", "int"),
       "transport/internet: failed to set CustomSockoptInt 99999 1 > setsockopt: Protocol not "
       "available"},
      {"missing interface",
       [](SocketConfig& s) { s.set_interface("tvnosuch0"); },
       "failed to bind to interface: transport/internet: failed to get interface tvnosuch0 > "
       "if_nametoindex: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketConfig s;
    c.edit(s);
    error e = ApplyOutboundSocketOptions("tcp4", "127.0.0.1:1", fd, s);
    ASSERT_NE(e, nullptr);
    // The whole text is compared, so both the added context and the kernel's reason are part of
    // what callers can rely on.
    EXPECT_EQ(e->Error(), c.want);
  }
  close(fd);
  // One negative and one positive value contradict each other and are refused, whereas a negative
  // value beside a zero just turns keep-alive off, as in the read-back test above. Nothing has to
  // listen on the port: the expected error is about the settings, not a refused connect.
  for (auto [idle, intvl] : {std::pair{-1, 10}, std::pair{10, -1}}) {
    SocketConfig s;
    s.set_tcp_keep_alive_idle(idle);
    s.set_tcp_keep_alive_interval(intvl);
    auto d = EffectiveSystemDialer().Dial(Context(), {}, {net::LoopbackIPv4(), net::Port(9), net::TCP}, &s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err()->Error(), "transport/internet: invalid TcpKeepAliveIdle or "
                                "TcpKeepAliveInterval value: " +
                                    std::to_string(idle) + " " + std::to_string(intvl));
  }
}

TEST(SystemDialer, InterfaceBindingReadBackAndMissingInterface) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  SocketConfig s;
  s.set_interface("lo");
  Dialed d = DialLoopback(l, &s);
  ASSERT_EQ(d.err, nullptr) << d.err->Error();
  // The binding is read back twice, here by interface index and below by name.
  EXPECT_EQ(GetInt(Raw(*d.conn), SOL_SOCKET, SO_BINDTOIFINDEX),
            static_cast<int>(if_nametoindex("lo")));
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  ASSERT_EQ(Raw(*d.conn).Control([&](int fd) {
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  }), nullptr);
  EXPECT_STREQ(dev, "lo");
  (void)d.conn->Close();

  // Asked to bind and unable to: every outbound dial fails, TCP and UDP alike.
  s.set_interface("tvnosuch0");
  for (net::Network n : {net::TCP, net::UDP}) {
    // Address and port stay those of the listener dialled above, so the missing interface is what
    // makes the dial fail.
    net::Destination to = testing::TCPDest(l->Addr());
    to.Network = n;
    auto r = EffectiveSystemDialer().Dial(Context(), {}, to, &s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsBindError(r.err())) << r.err()->Error();
  }
}

TEST(SystemDialer, UDPDialBindsTheRightFamily) {
  // Port 0 lets the kernel pick a free port, which is then read from LocalAddr for the
  // destination.
  auto peer = EffectiveListener().ListenPacket(
      Context(), net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::LoopbackIPv4().IPView(), 0),
      nullptr);
  ASSERT_TRUE(peer.ok());
  net::Destination to{net::LoopbackIPv4(), net::Port((*peer)->LocalAddr().Port()), net::UDP};
  // No source, the unspecified address and a concrete one must each give a working IPv4 socket.
  // Only the concrete source fixes which local address is expected.
  for (const net::Address& source : {net::Address(), net::UnspecifiedIPv4(), net::LoopbackIPv4()}) {
    auto c = EffectiveSystemDialer().Dial(Context(), source, to, nullptr);
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    auto* dp = dynamic_cast<DialedPacketConn*>(c->get());
    ASSERT_NE(dp, nullptr);
    net::SocketAddr local = dp->LocalAddr();
    // Four bytes mean an IPv4 address; the IPv6 dial at the end of this test expects 16.
    EXPECT_EQ(local.IP().size(), 4u);
    if (source == net::LoopbackIPv4()) {
      EXPECT_EQ(net::IPAddress(local.IP()), net::LoopbackIPv4());
    }
    ASSERT_EQ((*c)->Write(Bytes("ping")).err, nullptr);
    std::uint8_t buf[16];
    net::ReadFromResult r = (*peer)->ReadFrom(buf);
    ASSERT_EQ(r.err, nullptr);
    // The peer sees the port that the dialled connection reports as its own, so the reply below
    // goes back to that socket.
    EXPECT_EQ(r.addr.Port(), local.Port());
    ASSERT_EQ((*peer)->WriteTo(Bytes("pong"), r.addr).err, nullptr);
    EXPECT_EQ((*c)->Read(buf).n, 4u);
    (void)(*c)->Close();
  }
  // No source and an IPv6 destination: the socket is bound to :: port 0.
  auto v6 = EffectiveSystemDialer().Dial(Context(), {},
                                         {net::LoopbackIPv6(), net::Port(9), net::UDP}, nullptr);
  ASSERT_TRUE(v6.ok()) << v6.err()->Error();
  EXPECT_EQ((*v6)->LocalAddr().IP().size(), 16u);
  (void)(*v6)->Close();
  (void)(*peer)->Close();
}

TEST(SystemDialer, FailuresAsTheSystemReportsThem) {
  // A port nobody listens on: refused, with the address in the text.
  auto l = testing::LoopbackListener();
  // The address is taken while the listener is still open; closing it afterwards leaves a port
  // that refuses connections.
  net::Destination dest = testing::TCPDest(l->Addr());
  (void)l->Close();
  auto r = EffectiveSystemDialer().Dial(Context(), {}, dest, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrnoOf(r.err()), ECONNREFUSED);
  EXPECT_NE(r.err()->Error().find("dial tcp " + dest.NetAddr()), std::string::npos);

  auto [ctx, cancel] = common::context::WithCancel(Context());
  // Cancelled before the dial, to a port that would refuse it: getting Canceled and not
  // ECONNREFUSED shows that the context comes first.
  cancel();
  auto c = EffectiveSystemDialer().Dial(ctx, {}, dest, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), common::context::Canceled());

  // The domain serves as the socket path here, and ENOENT is the system's answer when no such file
  // exists.
  auto u = EffectiveSystemDialer().Dial(Context(), {}, {net::DomainAddress("x"), {}, net::UNIX},
                                        nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(ErrnoOf(u.err()), ENOENT);
}

// Registered once for the process; acts only while a test enables it.
struct Controllers {
  // Guards the fields below, which the test changes and the controllers read and extend during a
  // dial.
  std::mutex mu;
  bool enabled = false;
  bool fail_first = false;
  std::vector<std::string> calls;  // "<n>:<network>:<address>"
};
Controllers& TheControllers() {
  static Controllers c;
  // The initialiser of a local static runs once, so repeated calls don't register the pair again.
  // Both controllers stay registered for the rest of the process, and they fetch the shared state
  // when a dial runs them, not while they are being registered.
  static bool registered = [] {
    for (int i = 0; i < 2; ++i) {
      common::Must(RegisterDialerController(
          [i](std::string_view network, std::string_view address, RawConn& raw) -> error {
            auto& c = TheControllers();
            std::lock_guard lock(c.mu);
            if (!c.enabled) return nullptr;
            // Stays false unless Control hands over a valid descriptor; the entry then ends in
            // ":nofd" and no longer matches the expected list.
            bool fd_ok = false;
            (void)raw.Control([&](int fd) { fd_ok = fd >= 0; });
            c.calls.push_back(std::to_string(i) + ":" + std::string(network) + ":" +
                              std::string(address) + (fd_ok ? "" : ":nofd"));
            // The call is recorded before the veto, so a vetoed dial still leaves its first entry.
            if (i == 0 && c.fail_first) return MakeError("vetoed");
            return nullptr;
          }));
    }
    return true;
  }();
  (void)registered;
  return c;
}

TEST(SystemDialer, ControllersRunInOrderAndCanVeto) {
  EXPECT_EQ(RegisterDialerController(nullptr)->Error(),
            "transport/internet: nil listener controller");
  // The first call also registers the controllers, so it has to come before the dials.
  auto& c = TheControllers();
  auto l = testing::LoopbackListener();
  auto udp = EffectiveListener().ListenPacket(
      Context(), net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::LoopbackIPv4().IPView(), 0),
      nullptr);
  ASSERT_TRUE(udp.ok());
  net::Destination tcp_dest = testing::TCPDest(l->Addr());
  net::Destination udp_dest{net::LoopbackIPv4(), net::Port((*udp)->LocalAddr().Port()), net::UDP};
  {
    // The lock is held only to flip the switch. The controllers take the same mutex during a dial,
    // so holding it across one would deadlock.
    std::lock_guard lock(c.mu);
    c.enabled = true;
  }
  auto t = EffectiveSystemDialer().Dial(Context(), {}, tcp_dest, nullptr);
  ASSERT_TRUE(t.ok());
  auto u = EffectiveSystemDialer().Dial(Context(), {}, udp_dest, nullptr);
  ASSERT_TRUE(u.ok());
  {
    std::lock_guard lock(c.mu);
    c.fail_first = true;
  }
  auto vetoed = EffectiveSystemDialer().Dial(Context(), {}, tcp_dest, nullptr);
  std::vector<std::string> calls;
  {
    // The switches are reset and the calls copied before the vetoed dial is asserted, since a
    // failing ASSERT leaves the test at once and would keep the controllers active for later
    // tests.
    std::lock_guard lock(c.mu);
    c.enabled = c.fail_first = false;
    calls = c.calls;
  }
  ASSERT_FALSE(vetoed.ok());
  EXPECT_EQ(vetoed.err()->Error(),
            "transport/internet: dial tcp " + tcp_dest.NetAddr() +
                " > transport/internet: failed to apply external controller > vetoed");
  // Two dials run both controllers and the vetoed one only the first: 2 + 2 + 1 = 5 entries. The
  // network name carries the address family, tcp4 or udp4.
  std::vector<std::string> want = {
      "0:tcp4:" + tcp_dest.NetAddr(), "1:tcp4:" + tcp_dest.NetAddr(),
      "0:udp4:" + udp_dest.NetAddr(), "1:udp4:" + udp_dest.NetAddr(),
      "0:tcp4:" + tcp_dest.NetAddr(),  // the veto stops the list
  };
  EXPECT_EQ(calls, want);
  (void)(*t)->Close();
  (void)(*u)->Close();
  (void)(*udp)->Close();
}

// A loopback listener that never accepts and whose queue is full: the
// kernel drops further SYNs, so a connect to it stays in progress.
struct StalledListener {
  StalledListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    // The bind asked for port 0, so the chosen port is read back into the same address that the
    // fillers then connect to.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    for (int& f : fillers) {
      // Non-blocking, so that a filler which finds the queue full returns at once instead of
      // hanging the constructor. The connect results are ignored because an unfinished connect is
      // expected here.
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  ~StalledListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  int fd = -1;
  int fillers[3] = {-1, -1, -1};
  std::uint16_t port = 0;
};

TEST(SystemDialer, ConnectDeadlineAndControllersBelongToTheDialer) {
  StalledListener stalled;
  common::clock::FakeClock clk;
  DialerControllerList own;
  std::atomic<int> own_calls{0};
  ASSERT_EQ(own.Register([&](std::string_view, std::string_view, RawConn&) -> error {
    ++own_calls;
    return nullptr;
  }),
            nullptr);
  // Compared again after the dial, to show that a dialer with its own list leaves the process-wide
  // one at the same size.
  std::size_t process_controllers = DialerControllersSnapshot()->size();

  DefaultSystemDialer dialer(clk, own);
  // Dial blocks until the connect ends, so it runs on another thread while this one moves the
  // clock.
  auto dialed = std::async(std::launch::async, [&] {
    return dialer.Dial(Context(), {}, {net::LoopbackIPv4(), net::Port(stalled.port), net::TCP},
                       nullptr);
  });
  // Past its quick first wait the connect arms its deadline on the dialer's clock.
  while (clk.Pending() == 0 &&
         dialed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  // No pending timer means that the dial has already ended. A success says that this kernel
  // doesn't hold the connect back, so the test is skipped; an error is a real failure.
  if (clk.Pending() == 0) {
    auto early = dialed.get();
    if (early.ok()) GTEST_SKIP() << "the kernel completed the connect to a full queue";
    FAIL() << "the connect ended off the dialer's clock: " << early.err()->Error();
  }
  // One second short of the limit the dial must still be waiting, and the last second must end it.
  // The 50 ms wait is real time, which the fake clock doesn't move.
  clk.Advance(DefaultSystemDialer::kConnectTimeout - std::chrono::seconds(1));
  EXPECT_NE(dialed.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  clk.Advance(std::chrono::seconds(1));
  auto r = dialed.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), net::ErrDeadline())) << r.err()->Error();
  EXPECT_EQ(own_calls.load(), 1);
  EXPECT_EQ(DialerControllersSnapshot()->size(), process_controllers);
}

// On a fiber the connect waits on the socket and the context's done signal:
// no descriptor beside the socket, and its context or the dialer's deadline
// ends it at once, whether the dialer's clock is the system's (the fiber
// keeps the deadline) or a test's (a child context on it does).
TEST(SystemDialer, ConnectOnAFiberEndsByItsContextWithNoDescriptorOfItsOwn) {
  struct Case {
    const char* name;
    bool cancel;  // else the dialer's deadline passes
    bool system_clock;
  } cases[] = {
      {"cancelled, test clock", true, false},
      {"deadline, test clock", false, false},
      {"cancelled, system clock", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledListener stalled;
    common::clock::FakeClock clk;
    // The cast gives both branches the same base type, so the dialer gets the chosen clock itself.
    DefaultSystemDialer dialer(c.system_clock ? common::clock::System()
                                              : static_cast<common::clock::Clock&>(clk));
    common::fiber::Runtime rt({.workers = 1});
    // Counted once the listener and the runtime are up, so a later difference comes from the dial.
    const int fds = testing::OpenFds();
    auto cancellable = common::context::WithCancel(Context());
    const Context ctx = cancellable.first;
    auto cancel = cancellable.second;
    auto done = std::make_shared<std::promise<error>>();
    auto dialed = done->get_future();
    ASSERT_TRUE(rt.Spawn([&, done] {
                    auto r = dialer.Dial(
                        ctx, {}, {net::LoopbackIPv4(), net::Port(stalled.port), net::TCP}, nullptr);
                    // A null error stands for a completed connect, which the skip below depends
                    // on.
                    done->set_value(r.ok() ? nullptr : r.err());
                  }).ok());
    // The deadline's timer on the test clock shows the connect waiting.
    while (!c.system_clock && clk.Pending() == 0 &&
           !testing::Ready(dialed, std::chrono::milliseconds(1))) {
    }
    // With the system clock there is no timer to inspect, so a dial that hasn't finished within 50
    // ms counts as waiting. With the test clock the pending timer is the sign.
    if (c.system_clock ? testing::Ready(dialed, std::chrono::milliseconds(50))
                       : clk.Pending() == 0) {
      error early = dialed.get();
      if (!early) GTEST_SKIP() << "the kernel completed the connect to a full queue";
      FAIL() << "the connect ended early: " << early->Error();
    }
    EXPECT_FALSE(testing::Ready(dialed, std::chrono::milliseconds(50)));
    EXPECT_EQ(testing::OpenFds(), fds + 1);  // the socket alone
    if (c.cancel) {
      cancel();
    } else {
      // Reached only with the test clock, as the system clock case ends by cancelling; no test has
      // to wait out the real timeout.
      clk.Advance(DefaultSystemDialer::kConnectTimeout);
    }
    ASSERT_TRUE(testing::Ready(dialed));
    error e = dialed.get();
    ASSERT_NE(e, nullptr);
    if (c.cancel) {
      EXPECT_TRUE(Is(e, common::context::Canceled())) << e->Error();
    } else {
      EXPECT_TRUE(Is(e, net::ErrDeadline())) << e->Error();
    }
    // Back to the starting count: the failed dial has closed its socket.
    EXPECT_EQ(testing::OpenFds(), fds);
    cancel();
  }
}

TEST(SystemDialer, FakePacketConnOverAStream) {
  auto l = testing::LoopbackListener();
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
  ASSERT_TRUE(c.ok());
  auto a = l->Accept();
  ASSERT_TRUE(a.ok());
  FakePacketConn pc(*c);
  net::SocketAddr any = net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv4().IPView(), 0);
  // The reported local address is a fixed unspecified UDP address, not that of the TCP socket
  // underneath.
  EXPECT_EQ(pc.LocalAddr(), any);
  ASSERT_EQ(pc.WriteTo(Bytes("dgram"), any).err, nullptr);  // the address is ignored
  // The stream carries the payload alone: the five bytes written are the five that arrive, with no
  // length or address before them.
  EXPECT_EQ(testing::ReadN(**a, 5), "dgram");
  ASSERT_EQ((*a)->Write(Bytes("back")).err, nullptr);
  std::uint8_t buf[8];
  net::ReadFromResult r = pc.ReadFrom(buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.addr.kind(), net::SocketAddr::Kind::UDP);
  // The sender is the stream's remote end, here the listener's address and port, presented as a
  // UDP address.
  EXPECT_EQ(r.addr.String(), l->Addr().String());
  EXPECT_EQ(pc.Close(), nullptr);
  (void)(*a)->Close();
}

}  // namespace
}  // namespace korrin::transport::internet

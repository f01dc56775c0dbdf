#include "transport/internet/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "testutil/log_capture.h"
#include "transport/internet/file_locker.h"
#include "transport/internet/test_util.h"
#include "transport/internet/unix_listener.h"

namespace korrin::transport::internet {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Ready;

// A fresh directory for socket paths, removed afterwards.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tivane-sock-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    path = mkdtemp(tmpl);
  }
  // Lock files outlive their listeners, so the directory goes with whatever is still in it.
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The name may end in a mode, as in "s.sock,0600"; it is passed on whole and the listener splits
// it.
net::SocketAddr Unix(const std::string& name) { return net::UnixSocketAddr(name); }

// What a stand-in "tcp" transport saw; it listens with the default listener.
struct Seen {
  std::mutex mu;
  // Grows for the life of the process, so a test compares it with the value read before its own
  // call.
  int calls = 0;
  // Address and port belong to the latest call; each call overwrites them.
  std::string address;
  std::uint16_t port = 0;
};
Seen& TheSeen() {
  static Seen s;
  return s;
}

struct SystemListener final : Listener {
  explicit SystemListener(std::shared_ptr<StreamListener> l) : l(std::move(l)) {}
  net::SocketAddr Addr() const override { return l->Addr(); }
  error Close() override { return l->Close(); }
  std::shared_ptr<StreamListener> l;
};

// The real "tcp" transport is linked into this binary, so the counting
// stand-in listens under a name of its own.
std::shared_ptr<const MemoryStreamConfig> Counted() {
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = "listentest";
  return s;
}

void EnsureTransports() {
  testing::EnsureTCPCreator();
  // A local static is initialised once per process, so every test may call this; registering the
  // name a second time would return an error.
  static bool once = [] {
    (void)RegisterTransportListener(
        "listentest", [](const Context& ctx, const net::Address& addr, net::Port port,
                  std::shared_ptr<const MemoryStreamConfig>, ConnHandler) -> Result<std::shared_ptr<Listener>> {
          {
            // Recorded ahead of the port check, so a refused call counts too. The inner block
            // drops the lock before the socket work starts.
            std::lock_guard lock(TheSeen().mu);
            ++TheSeen().calls;
            TheSeen().address = addr.String();
            TheSeen().port = port.Value();
          }
          if (port.Value() == 1) return error(MakeError("refused by the transport"));
          auto l = EffectiveListener().Listen(
              ctx, net::IPSocketAddr(net::SocketAddr::Kind::TCP, addr.IPView(), port.Value()),
              nullptr);
          if (!l.ok()) return l.err();
          return std::shared_ptr<Listener>(std::make_shared<SystemListener>(*l));
        });
    return true;
  }();
  (void)once;
}

TEST(ListenerRegistry, EntryPointsCheckTheirInput) {
  EnsureTransports();
  error dup = RegisterTransportListener("listentest", nullptr);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Error(), "transport/internet: listentest listener already registered.");

  auto other = std::make_shared<MemoryStreamConfig>();
  other->ProtocolName = "nolistener";
  struct Case {
    const char* name;
    net::Address address;
    std::uint16_t port;
    std::shared_ptr<const MemoryStreamConfig> settings;
    std::string want;
  };
  // The first two cases carry null settings and must still get the address or port error.
  const Case cases[] = {
      {"domain", net::DomainAddress("example.com"), 1080, nullptr,
       "transport/internet: domain address is not allowed for listening: example.com"},
      {"port 0", net::LoopbackIPv4(), 0, nullptr,
       "transport/internet: port 0 is not allowed for listening on TCP"},
      {"no listener", net::LoopbackIPv4(), 1080, other,
       "transport/internet: nolistener listener not registered."},
      {"transport fails", net::LoopbackIPv4(), 1, Counted(),
       "transport/internet: failed to listen on address: 127.0.0.1:1 > refused by the transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Other tests raise the count as well, so only the difference across this one call is
    // meaningful.
    int before = TheSeen().calls;
    auto l = ListenTCP(Context(), c.address, net::Port(c.port), c.settings, nullptr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.err()->Error(), c.want);
    // Only the last case gets as far as the transport.
    EXPECT_EQ(TheSeen().calls - before, c.port == 1 ? 1 : 0);
  }
  auto u = ListenUnix(Context(), net::DomainAddress("/tmp/x"), other, nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.err()->Error(), "transport/internet: nolistener unix listener not registered.");
}

TEST(ListenerRegistry, LocalhostListensOnLoopback) {
  EnsureTransports();
  // A port that is free right now.
  auto probe = testing::LoopbackListener();
  // Read before the probe closes; the close then frees the port for ListenTCP to bind.
  std::uint16_t port = probe->Addr().Port();
  (void)probe->Close();
  // Unlike example.com above, "localhost" is accepted, and it reaches the transport already turned
  // into 127.0.0.1.
  auto l =
      ListenTCP(Context(), net::DomainAddress("localhost"), net::Port(port), Counted(), nullptr);
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  EXPECT_EQ((*l)->Addr().String(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(TheSeen().address, "127.0.0.1");
  EXPECT_EQ((*l)->Close(), nullptr);
}

TEST(DefaultListener, TCPListenAcceptCloseWithOptions) {
  // Has to exist before the listener is made, since the failed interface option is logged while
  // the socket is being set up.
  korrin::testutil::LogCapture log;
  SocketConfig s;
  s.set_tcp_keep_alive_idle(25);
  s.set_tfo(5);
  s.set_interface("tvnosuch0");  // only logged for a listening socket
  auto l = testing::LoopbackListener(&s);
  ASSERT_NE(l, nullptr);
  bool logged = false;
  for (const auto& line : log.Lines()) {
    logged |= line.find("failed to apply socket options to incoming connection") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Starting from -1 makes a failed getsockopt show up as a failed check below.
  int tfo = -1, reuse = -1;
  socklen_t len = sizeof tfo;
  ASSERT_EQ(SyscallConnOf(*l)->Control([&](int fd) {
    getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &tfo, &len);
    getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len);
  }), nullptr);
  EXPECT_GT(tfo, 0);  // server mode: a queue length
  // None of the three settings above asks for port reuse, yet the socket must have it.
  EXPECT_EQ(reuse, 1);

  // The kernel completes the handshake from the listen queue, so one thread can dial first and
  // accept afterwards.
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
  ASSERT_TRUE(c.ok());
  auto a = l->Accept();
  ASSERT_TRUE(a.ok());
  int keep = -1, idle = -1;
  ASSERT_EQ(SyscallConnOf(**a)->Control([&](int fd) {
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  }), nullptr);
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(idle, 25);
  ASSERT_EQ((*c)->Write(Bytes("hi")).err, nullptr);
  EXPECT_EQ(testing::ReadN(**a, 2), "hi");
  EXPECT_EQ(l->Close(), nullptr);
  EXPECT_FALSE(l->Accept().ok());
  (void)(*a)->Close();
  (void)(*c)->Close();

  SocketConfig bad;
  // A negative idle time with a positive interval is refused as a pair, and the message prints
  // both: -1, then 3.
  bad.set_tcp_keep_alive_idle(-1);
  bad.set_tcp_keep_alive_interval(3);
  auto refused = EffectiveListener().Listen(Context(), l->Addr(), &bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err()->Error(),
            "transport/internet: invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: -1 3");
}

TEST(DefaultListener, UnixSocketLockStaysAndIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.path + "/s.sock";
  mode_t old = umask(0);  // the lock file's mode must come from us, not the umask
  // The part after the comma is the socket file's mode; the socket and its lock are named without
  // it.
  auto l = EffectiveListener().Listen(Context(), Unix(path + ",0600"), nullptr);
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  struct stat st{};
  ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // socat, a real client, reaches it; the peer shows as an anonymous TCP one.
  auto served = std::async(std::launch::async, [&] {
    // Accepts on another thread because RunProgram below blocks this one until the client has
    // finished.
    auto a = (*l)->Accept();
    if (!a.ok()) return std::string("accept failed");
    std::string got = testing::ReadN(**a, 5);
    (void)(*a)->Write(Bytes("pong\n"));
    std::string remote = (*a)->RemoteAddr().String();
    (void)(*a)->Close();
    return got + "|" + remote;
  });
  // The pipeline's status is grep's, so 0 means "pong" came back. After printf ends the input, -t
  // 5 keeps socat waiting up to five seconds for that reply.
  EXPECT_EQ(testing::RunProgram({"sh", "-c", "printf hello | socat -t 5 - UNIX-CONNECT:" + path + " | grep -q pong"}), 0);
  ASSERT_TRUE(Ready(served));
  EXPECT_EQ(served.get(), "hello|0.0.0.0:0");

  EXPECT_EQ((*l)->Close(), nullptr);
  EXPECT_EQ((*l)->Close(), net::ErrClosed());  // the lock is released once
  EXPECT_EQ(access(path.c_str(), F_OK), -1);   // the socket file goes
  EXPECT_EQ(stat((path + ".lock").c_str(), &st), 0);  // the lock file stays
}

TEST(DefaultListener, TwoHoldersCannotServeOnePath) {
  TempDir dir;
  std::string path = dir.path + "/one.sock";
  auto first = EffectiveListener().Listen(Context(), Unix(path), nullptr);
  ASSERT_TRUE(first.ok()) << first.err()->Error();
  // Another process cannot take the lock while we hold it (util-linux flock).
  EXPECT_EQ(testing::RunProgram({"flock", "-n", path + ".lock", "true"}), 1);
  // A second listener of this process waits for the path.
  auto second = std::async(std::launch::async, [&] {
    return EffectiveListener().Listen(Context(), Unix(path), nullptr);
  });
  // No result after 300 ms counts as waiting; closing the first listener is what lets the second
  // go on.
  EXPECT_FALSE(Ready(second, 300ms));
  ASSERT_EQ((*first)->Close(), nullptr);
  ASSERT_TRUE(Ready(second));
  auto l2 = second.get();
  ASSERT_TRUE(l2.ok()) << l2.err()->Error();
  // flock -n exits with 1 at once when the lock is held, so the lock has passed to the second
  // listener. The 0 at the end shows its Close let go.
  EXPECT_EQ(testing::RunProgram({"flock", "-n", path + ".lock", "true"}), 1);
  // The new holder serves the path.
  auto c = EffectiveSystemDialer().Dial(Context(), {}, {net::DomainAddress(path), {}, net::UNIX},
                                        nullptr);
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  auto a = (*l2)->Accept();
  ASSERT_TRUE(a.ok());
  (void)(*c)->Close();
  (void)(*a)->Close();
  ASSERT_EQ((*l2)->Close(), nullptr);
  EXPECT_EQ(testing::RunProgram({"flock", "-n", path + ".lock", "true"}), 0);
}

TEST(DefaultListener, UnixNamesAndLeftovers) {
  TempDir dir;
  std::string path = dir.path + "/n.sock";
  // 9 is not an octal digit, so the mode fails to parse, and that must happen before any file is
  // created.
  auto bad = EffectiveListener().Listen(Context(), Unix(path + ",9"), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err()->Error(),
            "transport/internet: failed to parse permission: 9 > invalid syntax");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // nothing made

  // Two commas: the whole name is the path.
  std::string odd = dir.path + "/a,b,c";
  auto whole = EffectiveListener().Listen(Context(), Unix(odd), nullptr);
  ASSERT_TRUE(whole.ok()) << whole.err()->Error();
  EXPECT_EQ(access(odd.c_str(), F_OK), 0);
  (void)(*whole)->Close();

  // A socket file left by a holder that died is taken over.
  {
    // Closing a bound Unix socket does not unlink its path, so this leaves the same file a dead
    // holder would.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    net::SocketAddr a = Unix(path);
    ASSERT_EQ(bind(fd, a.sockaddr_ptr(), a.sockaddr_len()), 0);
    close(fd);
  }
  auto l = EffectiveListener().Listen(Context(), Unix(path), nullptr);
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  (void)(*l)->Close();

  // A plain file at the path is never removed.
  ASSERT_EQ(testing::RunProgram({"sh", "-c", "echo keep > " + path}), 0);
  auto taken = EffectiveListener().Listen(Context(), Unix(path), nullptr);
  ASSERT_FALSE(taken.ok());
  // The errno must survive in the returned error, so a caller can tell an occupied path from other
  // failures.
  EXPECT_EQ(ErrnoOf(taken.err()), EADDRINUSE);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // And the failed attempt released its lock.
  EXPECT_EQ(testing::RunProgram({"flock", "-n", path + ".lock", "true"}), 0);
}

TEST(DefaultListener, UDPListenPacket) {
  SocketConfig s;
  // Without this option a socket on the IPv6 wildcard address can also receive IPv4 traffic. Port
  // 0, refused by ListenTCP, is fine here: the kernel picks one.
  s.set_v6only(true);
  auto pc = EffectiveListener().ListenPacket(
      Context(), net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv6().IPView(), 0),
      &s);
  ASSERT_TRUE(pc.ok()) << pc.err()->Error();
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(SyscallConnOf(**pc)->Control([&](int fd) {
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  }), nullptr);
  EXPECT_EQ(v6only, 1);
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace korrin::transport::internet

/*
 * Exercises dialing and listening of the TCP transport over loopback and a Unix socket, against
 * socat, nginx, plain sockets and the transport itself. Most tests start from the shared default
 * settings, copy them to change a field, then connect to a child process or a listener that lives
 * only as long as the test. Connections accepted by the transport come back to the test thread
 * through promises, and waits on them go through a readiness check so that a lost connection shows
 * as a failed expectation. The security test also adds to a process-wide registry, so its layer
 * refers only to static state. The last groups run the listener on a fiber runtime and pin down
 * which worker serves a connection.
 */
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tcp/transport_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "common/fiber/runtime.h"
#include "common/serial/typed_message.h"
#include "common/signal/done/done.h"
#include "common/signal/waitable.h"
#include "common/task/pool.h"
#include "testutil/log_capture.h"
#include "testutil/task_runtime.h"
#include "transport/internet/dial_doubles.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp/security.h"
#include "transport/internet/test_util.h"
#include "transport/internet/unique_fd.h"

namespace korrin::transport::internet::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort() {
  // Nothing reserves the port once this listener closes, so a caller should use it at once. The
  // same helper also yields a port on which a dial is expected to fail.
  auto l = testing::LoopbackListener();
  std::uint16_t p = l->Addr().Port();
  (void)l->Close();
  return p;
}

// A program that runs until the object goes, in a session of its own.
class Peer {
 public:
  // argv is taken by value because posix_spawnp wants mutable char pointers; they point into these
  // strings, which live until the constructor returns. The list must end in a null pointer.
  explicit Peer(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session makes the child the leader of a process group whose id is its own pid, which
    // is what lets the destructor signal the whole group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // posix_spawnp returns an error number and may leave the pid unspecified, so a failure is
    // recorded as -1 for ok() and the destructor to test.
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Peer() {
    // Without this guard a failed spawn would reach kill(-(-1)), which is a signal to process 1.
    if (pid_ <= 0) return;
    // The negative pid addresses the group, so the children of a shell or a forked socat get the
    // signal too. The wait below reaps only the direct child and blocks until it exits.
    kill(-pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  // True means that the program was started, not that it listens yet; tests that dial it therefore
  // use DialTransportWhenUp.
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

net::Destination Loopback(std::uint16_t port) {
  return {net::LoopbackIPv4(), net::Port(port), net::TCP};
}

// Reads until any error, end of stream included, so the peer has to close or half-close for this
// to return. The bytes are appended before the error is looked at, which keeps data delivered
// together with it. The result does not tell a clean close from a reset.
std::string ReadAll(net::Conn& c) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    io::IOResult r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

// The result is const, so tests copy the struct before changing it. The copy is shallow:
// ProtocolSettings still points at the same object, which is why tests put a new Config there and
// do not edit the old one.
std::shared_ptr<const MemoryStreamConfig> Defaults() {
  auto s = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(TCPTransport, RegisteredAsTheDefault) {
  auto s = Defaults();
  EXPECT_EQ(s->ProtocolName, "tcp");
  EXPECT_NE(dynamic_cast<const Config*>(s->ProtocolSettings.get()), nullptr);
  // Registering the name again must be refused, which shows that a dialer for it was already in
  // place.
  EXPECT_EQ(RegisterTransportDialer("tcp", Dial)->Error(),
            "transport/internet: tcp dialer already registered");
}

TEST(TCPTransport, DialCarriesBytesToSocat) {
  // Without the fork option socat serves a single connection, and tr stands behind it as the
  // process that answers.
  std::uint16_t port = FreePort();
  Peer socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
              "SYSTEM:tr a-z A-Z"});
  ASSERT_TRUE(socat.ok());
  // No settings at all: the default transport is this one.
  auto c = testing::DialTransportWhenUp(Loopback(port), nullptr);
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  ASSERT_EQ((*c)->Write(Bytes("through the transport\n")).err, nullptr);
  // Only the sending half is shut: tr sees the end of its input and finishes its output, while the
  // reading half stays open for the reply. A full close here would lose that reply.
  ASSERT_EQ(SyscallConnOf(**c)->Control([](int fd) { shutdown(fd, SHUT_WR); }), nullptr);
  EXPECT_EQ(ReadAll(**c), "THROUGH THE TRANSPORT\n");
  (void)(*c)->Close();
}

// nginx on loopback serving one file: a whole HTTP exchange over the dial.
TEST(TCPTransport, DialFetchesFromNginx) {
  if (testing::RunProgram({"sh", "-c", "command -v nginx >/dev/null"}) != 0) {
    GTEST_SKIP() << "nginx is missing";
  }
  char dir_template[] = "/tmp/dial-nginx-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::uint16_t port = FreePort();
  std::ofstream(dir + "/index.html") << "served by nginx\n";
  // With daemon and master process off, nginx stays one foreground process, so the pid held by
  // Peer is the server itself. Its pid file, error log and request body files go into the
  // temporary directory.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; master_process off; pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events {}\n"
      << "http { access_log off; client_body_temp_path " << dir << ";\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << dir << "; } }\n";
  {
    // The inner scope ends nginx, and waits for it, before the directory it writes to is removed.
    Peer nginx({"nginx", "-c", dir + "/nginx.conf", "-p", dir});
    ASSERT_TRUE(nginx.ok());
    auto settings = Defaults();
    auto c = testing::DialTransportWhenUp(Loopback(port), settings);
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    // "Connection: close" makes the server end the connection after the reply; with a kept-alive
    // one ReadAll would go on waiting.
    ASSERT_EQ(
        (*c)->Write(Bytes("GET /index.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")).err,
        nullptr);
    std::string reply = ReadAll(**c);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nserved by nginx\n"), std::string::npos) << reply;
    (void)(*c)->Close();
  }
  testing::RunProgram({"rm", "-rf", dir});
}

// The dial to a loopback listener fails with an error holding `want`, and
// the listener's side sees the connection closed without a byte.
void ExpectDialRefusedSilently(std::shared_ptr<const MemoryStreamConfig> s,
                               const std::string& want) {
  auto l = testing::LoopbackListener();
  // The accept runs on its own thread so that the wait for it can be bounded by Ready. A
  // connection must arrive even though the dial fails, since the refusal comes after the raw
  // connect.
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto conn = tcp::Dial(Context(), testing::TCPDest(l->Addr()), s);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.err()->Error().find(want), std::string::npos) << conn.err()->Error();
  ASSERT_TRUE(testing::Ready(accepted));
  auto peer = accepted.get();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(ReadAll(**peer), "");
  (void)(*peer)->Close();
  (void)l->Close();
}

// Settings whose security cannot be put on the connection: the dial fails,
// and the peer sees the connection closed without a byte.
TEST(TCPTransport, MissingSecurityNeverGoesOutInTheClear) {
  struct Case {
    std::string what;
    std::string security_type;
    MessagePtr security_settings;
    std::string want;
  };
  // The first case has a type but null settings, which must not be taken for "no security". The
  // second has valid settings of a message type for which no security layer is registered.
  const Case cases[] = {
      {"type without settings", "korrin.transport.internet.tls.Config", nullptr,
       "security korrin.transport.internet.tls.Config has no settings"},
      {"settings nobody handles", "korrin.transport.internet.SocketConfig",
       std::make_shared<SocketConfig>(),
       "unsupported security korrin.transport.internet.SocketConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = std::make_shared<MemoryStreamConfig>(*Defaults());
    s->SecurityType = c.security_type;
    s->SecuritySettings = c.security_settings;
    ExpectDialRefusedSilently(s, c.want);
  }
}

// Header settings: no authenticator kind exists, so both sides refuse.
TEST(TCPTransport, HeaderSettingsAreRefused) {
  // The two configs fail at different stages: bad_type names a message type that cannot be
  // resolved, while no_auth carries a Config that decodes well but is not a header authenticator.
  Config bad_type;
  bad_type.mutable_header_settings()->set_type("korrin.nosuch.Header");
  Config no_auth;
  *no_auth.mutable_header_settings() = *common::serial::ToTypedMessage(&bad_type);  // not one
  struct Case {
    const Config& config;
    std::string dial_err, listen_err;
  };
  // The listen errors differ only in the full stop before " >", and that is what tells the two
  // stages apart.
  const Case cases[] = {
      {bad_type, "failed to get header settings", "invalid header settings >"},
      {no_auth, "failed to create header authenticator", "invalid header settings. >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dial_err);
    auto s = std::make_shared<MemoryStreamConfig>(*Defaults());
    s->ProtocolSettings = std::make_shared<Config>(c.config);
    ExpectDialRefusedSilently(s, c.dial_err);

    std::uint16_t port = FreePort();
    // The null handler is never called, because the listen itself has to fail.
    auto listener = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), s, nullptr);
    ASSERT_FALSE(listener.ok());
    EXPECT_NE(listener.err()->Error().find(c.listen_err), std::string::npos)
        << listener.err()->Error();
  }
}

TEST(TCPTransport, RawDialFailureIsWrapped) {
  // Nobody listens on the port, so the connect fails. Only the start of the error is compared, as
  // the cause after " > " comes from below the transport.
  auto c = tcp::Dial(Context(), Loopback(FreePort()), Defaults());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err()->Error().rfind("transport/internet/tcp: failed to dial to dest > ", 0), 0u)
      << c.err()->Error();
}

// Accepted connections reach the handler; with accept_proxy_protocol the
// PROXY header's source becomes the remote address.
class Accepted {
 public:
  // The handler captures this object, which must outlive the listener's use of it. A promise takes
  // one value, so an instance serves for a single connection; a second would throw.
  ConnHandler Handler() {
    return [this](std::shared_ptr<net::Conn> c) { promise_.set_value(std::move(c)); };
  }
  // May be called once, since get_future throws the second time. Returns null when no connection
  // became ready.
  std::shared_ptr<net::Conn> Get() {
    auto f = promise_.get_future();
    return testing::Ready(f) ? f.get() : nullptr;
  }

 private:
  std::promise<std::shared_ptr<net::Conn>> promise_;
};

TEST(TCPTransport, ListenServesSocatClients) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "PROXY header" : "plain");
    auto s = std::make_shared<MemoryStreamConfig>(*Defaults());
    auto config = std::make_shared<Config>();
    config->set_accept_proxy_protocol(proxy);
    s->ProtocolSettings = config;
    std::uint16_t port = FreePort();
    Accepted accepted;
    auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), s, accepted.Handler());
    ASSERT_TRUE(l.ok()) << l.err()->Error();
    EXPECT_EQ((*l)->Addr().String(), "127.0.0.1:" + std::to_string(port));

    std::string header = proxy ? "PROXY TCP4 198.51.100.7 127.0.0.1 40000 " +
                                     std::to_string(port) + "\r\n"
                               : "";
    Peer client({"sh", "-c",
                 "printf '" + header + "hello' | socat - TCP:127.0.0.1:" + std::to_string(port)});
    auto conn = accepted.Get();
    ASSERT_NE(conn, nullptr);
    // In the proxied pass this also shows that the header was consumed, as the first five bytes
    // the handler's connection yields are the payload.
    EXPECT_EQ(testing::ReadN(*conn, 5), "hello");
    if (proxy) {
      EXPECT_EQ(conn->RemoteAddr().String(), "198.51.100.7:40000");
    }
    (void)conn->Close();
    EXPECT_EQ((*l)->Close(), nullptr);
  }
}

TEST(TCPTransport, PortZeroListensOnAUnixSocket) {
  char dir_template[] = "/tmp/dial-unix-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/in.sock";
  Accepted accepted;
  // With port 0 the domain address is taken as a filesystem path. The fresh directory ensures that
  // no socket file is there already.
  auto l = tcp::ListenTCP(Context(), net::DomainAddress(path), net::Port(0), Defaults(),
                     accepted.Handler());
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  Peer client({"sh", "-c", "printf unix | socat - UNIX-CONNECT:" + path});
  auto conn = accepted.Get();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(testing::ReadN(*conn, 4), "unix");
  (void)conn->Close();
  EXPECT_EQ((*l)->Close(), nullptr);
  testing::RunProgram({"rm", "-rf", dir_template});
}

TEST(TCPTransport, ListenFailureNamesTheAddress) {
  auto busy = testing::LoopbackListener();
  std::uint16_t port = busy->Addr().Port();
  // SO_REUSEPORT lets a second socket bind; a domain address cannot.
  auto l = tcp::ListenTCP(Context(), net::DomainAddress("example.com"), net::Port(port), Defaults(),
                     nullptr);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.err()->Error().rfind("transport/internet/tcp: failed to listen tcp on example.com:" +
                                       std::to_string(port),
                                   0),
            0u)
      << l.err()->Error();
}

// A security layer registered for a settings type is put on both sides: a
// stand-in that greets with a word from its settings. Its failure closes the
// raw connection unless it says it took the connection over.
TEST(TCPTransport, RegisteredSecurityWrapsBothSides) {
  // Static, so that the captureless callbacks can reach it and it stays valid for as long as the
  // registration does.
  static std::atomic<int> mode{0};  // 0 greet, 1 fail, 2 fail and keep
  static std::shared_ptr<net::Conn> kept;  // what the layer took over
  // The first callback secures a dialed connection; the second turns the settings into a wrapper
  // for accepted ones. The cast to CustomSockopt relies on the registered type name matching the
  // settings object.
  ASSERT_EQ(RegisterSecurity(
                "korrin.transport.internet.CustomSockopt",
                [](const Context&, std::shared_ptr<net::Conn> raw,
                   const google::protobuf::Message& m, const net::Destination&) -> SecuredConn {
                  if (mode == 0) {
                    auto word = static_cast<const CustomSockopt&>(m).value();
                    (void)raw->Write(Bytes(word));
                    return {raw, nullptr};
                  }
                  if (mode == 2) kept = raw;
                  // The third field says that the layer took the connection over. It is true only
                  // in mode 2, where kept holds the reference that keeps the socket open.
                  return {nullptr, MakeError("handshake refused"), mode == 2};
                },
                [](const Context&, const google::protobuf::Message&) -> Result<ConnWrapper> {
                  return ConnWrapper([](std::shared_ptr<net::Conn> c)
                                         -> Result<std::shared_ptr<net::Conn>> {
                    // Takes exactly the five bytes of the greeting, so the "data" written later is
                    // the next thing the handler's connection reads.
                    if (testing::ReadN(*c, 5) != "hello") return error(MakeError("no greeting"));
                    return c;
                  });
                }),
            nullptr);
  auto sec = std::make_shared<CustomSockopt>();
  sec->set_value("hello");
  auto s = std::make_shared<MemoryStreamConfig>(*Defaults());
  s->SecurityType = "korrin.transport.internet.CustomSockopt";
  s->SecuritySettings = sec;

  std::uint16_t port = FreePort();
  Accepted accepted;
  auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), s, accepted.Handler());
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  auto c = tcp::Dial(Context(), Loopback(port), s);
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  auto served = accepted.Get();
  ASSERT_NE(served, nullptr);  // the server side read the greeting
  ASSERT_EQ((*c)->Write(Bytes("data")).err, nullptr);
  EXPECT_EQ(testing::ReadN(*served, 4), "data");
  (void)(*c)->Close();
  (void)served->Close();
  (void)(*l)->Close();

  for (int m : {1, 2}) {
    mode = m;
    // A bare listener replaces the transport's, so the test sees the raw state of the connection
    // and no server-side layer reads from it.
    auto raw_l = testing::LoopbackListener();
    auto peer = std::async(std::launch::async, [&] { return raw_l->Accept(); });
    auto failed = tcp::Dial(Context(), testing::TCPDest(raw_l->Addr()), s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.err()->Error(), "handshake refused");  // unchanged
    ASSERT_TRUE(testing::Ready(peer));
    auto p = peer.get();
    ASSERT_TRUE(p.ok());
    // In mode 2 the connection stays open and silent, so the read needs a deadline to return; the
    // deadline error is then the proof that it was not closed.
    ASSERT_EQ((*p)->SetReadDeadline(std::chrono::steady_clock::now() + 300ms), nullptr);
    std::uint8_t b;
    io::IOResult r = (*p)->Read({&b, 1});
    // Closed at once, or left open for the layer that took it.
    EXPECT_EQ(r.err, m == 1 ? io::ErrEOF() : net::ErrDeadline()) << r.err->Error();
    (void)(*p)->Close();
    (void)raw_l->Close();
  }
  (void)kept->Close();
  // The static would otherwise hold the connection until the process exits.
  kept.reset();
}

// The kernel completes the connect from the listen backlog, so success does not mean that anyone
// accepted yet. An empty descriptor is returned if the socket or the connect fails.
UniqueFd ConnectLoopback(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// On a fiber runtime every worker accepts, and a connection's task starts on
// the worker that took it: a worker held up (its thread blocked) is handed
// none, where a loop of its own that spread the tasks over the workers in
// turn left half of them waiting for it.
TEST(TCPTransport, OnFibersEachConnectionIsServedWhereItWasAccepted) {
  common::fiber::Runtime rt({.workers = 2});
  testutil::UsingRuntime using_rt(rt);
  std::latch held(1), release(1);
  ASSERT_TRUE(rt.SpawnOn(1, [&] {
                  held.count_down();
                  release.wait();  // the worker's thread, not only this fiber
                }).ok());
  // Listening begins only after worker 1 is running the blocking task, so it cannot take an early
  // connection.
  held.wait();

  constexpr std::size_t kConns = 8;
  std::mutex mu;
  std::vector<std::size_t> workers;
  std::promise<void> all;
  const std::uint16_t port = FreePort();
  auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), Defaults(),
                          [&](std::shared_ptr<net::Conn> c) {
                            (void)c->Close();
                            std::lock_guard lock(mu);
                            // 99 is the index of no worker here, so a handler run off the
                            // runtime's workers would fail the final comparison.
                            workers.push_back(common::fiber::CurrentWorkerIndex().value_or(99));
                            if (workers.size() == kConns) all.set_value();
                          });
  ASSERT_TRUE(l.ok()) << l.err()->Error();
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < kConns; ++i) {
    clients.push_back(ConnectLoopback(port));
    ASSERT_TRUE(clients.back());
  }
  auto served = all.get_future();
  // The outcome is stored and the worker released before anything is checked, because worker 1
  // cannot do any other work until the latch opens.
  const bool ready = testing::Ready(served);
  release.count_down();
  EXPECT_TRUE(ready);
  EXPECT_EQ((*l)->Close(), nullptr);
  std::lock_guard lock(mu);
  // Eight zeros: worker 0, the only free one, served all the connections.
  EXPECT_EQ(workers, std::vector<std::size_t>(kConns, 0));
}

// A connection whose task cannot start (the runtime at its fiber limit) is
// closed unserved with a warning, and its worker's accepting fiber goes on:
// the worker's own registration of the socket keeps taking connections, so
// a fiber that ended there would leave them to nobody.
TEST(TCPTransport, OnFibersAConnectionWithoutATaskIsClosedAndAcceptingGoesOn) {
  // The accepting fiber and the one holding the last place.
  common::fiber::Runtime rt({.workers = 1, .max_fibers = 2});
  testutil::UsingRuntime using_rt(rt);
  auto release = common::signal::done::New();
  // The holder and the accepting fiber fill the limit of two, so a connection's task would be the
  // third. The holder waits on a signal that parks the fiber; a latch would block the only worker
  // and the accepting with it.
  auto holder = rt.SpawnOn(0, [&] { common::signal::Wait(release->Wait()); });
  ASSERT_TRUE(holder.ok());
  korrin::testutil::LogCapture logs(common::log::Warning);
  std::promise<void> served;
  const std::uint16_t port = FreePort();
  auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), Defaults(),
                          [&](std::shared_ptr<net::Conn> c) {
                            (void)c->Close();
                            served.set_value();
                          });
  ASSERT_TRUE(l.ok()) << l.err()->Error();

  UniqueFd unserved = ConnectLoopback(port);
  ASSERT_TRUE(unserved);
  // Bounds the recv below: if the connection were left open, it would fail with a timeout, which
  // the check after it does not accept.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(setsockopt(unserved.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char b;
  const ssize_t n = recv(unserved.get(), &b, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);

  // Ending and joining the holder frees its place, so the next connection's task can start.
  release->Close();
  (*holder).Join();
  UniqueFd next = ConnectLoopback(port);
  ASSERT_TRUE(next);
  auto f = served.get_future();
  EXPECT_TRUE(testing::Ready(f));
  EXPECT_EQ((*l)->Close(), nullptr);
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("failed to start the task of an accepted connection") != std::string::npos &&
           line.find("fiber limit reached") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST(TCPTransport, OriginalDestinationNeedsASocket) {
  auto d = GetOriginalDestination(*std::make_shared<testing::NullConn>());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err()->Error(), "transport/internet/tcp: failed to get destination > transport/internet/tcp: not a socket");
}

}  // namespace
}  // namespace korrin::transport::internet::tcp

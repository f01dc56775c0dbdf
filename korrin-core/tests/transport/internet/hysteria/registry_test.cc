// The "hysteria" transport through the core's registry: stream settings
// with TLS and Hysteria settings, the dial context's datagram flag, the
// listen context's accounts, the settings that are refused, and a server
// name whose lookup is slow.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/instance.h"
#include "files.h"
#include "pki.h"
#include "s_server.h"
#include "test_role.h"
#include "transport/internet/dialer.h"
#include "transport/internet/hysteria/transport.h"
#include "transport/internet/listener.h"
#include "transport/internet/tls/config.pb.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;
namespace tt = tivane::platform::tls::testing;

using testing::Slurp;

// A server's settings with the PKI's certificate; a client's trusting ca_pem.
std::shared_ptr<MemoryStreamConfig> Settings(const tt::TestPki* pki, const std::string& ca_pem,
                                             const std::string& auth) {
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = "hysteria";
  auto hc = std::make_shared<Config>();
  hc->set_auth(auth);
  s->ProtocolSettings = hc;
  auto tc = std::make_shared<tls::Config>();
  auto* cert = tc->add_certificate();
  if (pki != nullptr) {
    cert->set_certificate(Slurp(pki->cert_path));
    cert->set_key(Slurp(pki->key_path));
  } else {
    cert->set_certificate(ca_pem);
    cert->set_usage(tls::Certificate::AUTHORITY_VERIFY);
    tc->set_server_name("localhost");
  }
  s->SecurityType = tc->GetTypeName();
  s->SecuritySettings = tc;
  return s;
}

std::shared_ptr<MemoryStreamConfig> Settings(const tt::TestPki& pki, bool server,
                                             const std::string& auth) {
  return Settings(server ? &pki : nullptr, pki.ca_pem, auth);
}

net::Destination UdpDest(const net::SocketAddr& a) {
  net::Destination d;
  d.Address = net::IPAddress(a.IP());
  d.Port = net::Port(a.Port());
  d.Network = net::UDP;
  return d;
}

TEST(HysteriaRegistry, DialAndListenThroughTheCoreRegistry) {
  tt::TestPki pki;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Conn>> got;
  auto ctx = common::context::Background();
  auto listener = ListenTCP(ctx, net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1}), net::Port(tt::FreePort()),
                            Settings(pki, true, "pass"), [&](std::shared_ptr<net::Conn> c) {
                              std::lock_guard lk(mu);
                              got.push_back(std::move(c));
                              cv.notify_all();
                            });
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  auto settings = Settings(pki, false, "pass");
  net::Destination dest = UdpDest((*listener)->Addr());
  dest.Network = net::TCP;
  auto conn = internet::Dial(ctx, dest, settings);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ((*conn)->Write(hello).err, nullptr);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !got.empty(); }));
  }
  uint8_t buf[8];
  auto r = got[0]->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");
  // Without accounts the server makes no UDP sessions; the flag still gives one here.
  auto udp = internet::Dial(ctx.WithValue(datagramKey, true), dest, settings);
  ASSERT_TRUE(udp.ok()) << udp.err()->Error();
  EXPECT_NE(dynamic_cast<UdpSession*>(udp->get()), nullptr);
  EXPECT_EQ((*listener)->Close(), nullptr);
}

// A hysteria listener on loopback that keeps the connections it is handed.
struct Inbound {
  explicit Inbound(const tt::TestPki& pki)
      : listener(ListenTCP(common::context::Background(),
                           net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1}),
                           net::Port(tt::FreePort()), Settings(pki, true, "pass"),
                           [this](std::shared_ptr<net::Conn> c) {
                             std::lock_guard lk(mu);
                             got.push_back(std::move(c));
                             cv.notify_all();
                           })) {}
  bool WaitFor(size_t n, std::chrono::seconds within = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Conn>> got;
  Result<std::shared_ptr<Listener>> listener;
};

// What the cache sees of a core instance.
struct FakeInstance final : features::InstanceHandle {
  std::atomic<bool> running{true};
  bool IsRunning() const override { return running; }
};

// The cache holds the settings object its key names, and once the instance
// whose dial made a client stops, the cleaner closes that client's
// connection and drops it with its key.
TEST(HysteriaRegistry, ClientsOfAStoppedInstanceAreRetired) {
  tt::TestPki pki;
  Inbound in(pki);
  auto& listener = in.listener;
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  net::Destination dest = UdpDest((*listener)->Addr());
  dest.Network = net::TCP;
  auto inst = std::make_shared<FakeInstance>();
  auto ctx = common::context::Background().WithValue(features::kInstanceKey,
                                                     std::weak_ptr<features::InstanceHandle>(inst));
  auto settings = Settings(pki, false, "pass");
  std::weak_ptr<MemoryStreamConfig> held = settings;
  auto conn = internet::Dial(ctx, dest, settings);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  settings.reset();
  EXPECT_FALSE(held.expired()) << "the cache's key lost its settings";
  uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ((*conn)->Write(hello).err, nullptr);
  ASSERT_TRUE(in.WaitFor(1));
  // A running instance keeps its client through the cleaner's passes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(held.expired());

  inst->running = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!held.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(held.expired()) << "the retired client is still cached";
  uint8_t buf[8];
  EXPECT_NE((*conn)->Read(buf).err, nullptr) << "the retired client's connection is still open";

  // The next dial makes a client of its own.
  auto again = internet::Dial(common::context::Background(), dest, Settings(pki, false, "pass"));
  ASSERT_TRUE(again.ok()) << again.err()->Error();
  ASSERT_EQ((*again)->Write(hello).err, nullptr);
  ASSERT_TRUE(in.WaitFor(2));
  EXPECT_EQ((*listener)->Close(), nullptr);
}

// The child of the test below: dials the server its parent named, sends
// "hi" and returns from main with the stream and its client still open.
int DialAndExit() {
  const char* port = std::getenv("TIVANE_HY_PORT");
  const char* ca = std::getenv("TIVANE_HY_CA");
  if (port == nullptr || ca == nullptr) return 2;
  // Made before the dial's own statics, so destroyed after them: the stream
  // is still open when the exit closes its client.
  static std::shared_ptr<net::Conn> kept;
  net::Destination dest;
  dest.Address = net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1});
  dest.Port = net::Port(static_cast<uint16_t>(std::atoi(port)));
  dest.Network = net::TCP;
  auto conn = internet::Dial(common::context::Background(), dest, Settings(nullptr, ca, "pass"));
  if (!conn.ok()) return 3;
  uint8_t hello[] = {'h', 'i'};
  if ((*conn)->Write(hello).err) return 4;
  kept = *conn;
  return 0;
}

const bool kDialRole = tivane::testing::AddRole("hysteria-dial-and-exit", DialAndExit);

// A client no instance retires (a dial without one) is closed when its
// process exits, its QUIC threads joined: the server hears the client's close
// at once rather than an idle time-out later, and the child exits cleanly
// (under LeakSanitizer, with nothing of a running thread reported).
TEST(HysteriaRegistry, ClientsAreClosedWhenTheProcessExits) {
  tt::TestPki pki;
  Inbound in(pki);
  auto& listener = in.listener;
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.push_back("TIVANE_TEST_ROLE=hysteria-dial-and-exit");
  env_s.push_back("TIVANE_HY_PORT=" + std::to_string((*listener)->Addr().Port()));
  env_s.push_back("TIVANE_HY_CA=" + pki.ca_pem);
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);
  EXPECT_TRUE(in.WaitFor(1, 20s));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_FALSE(in.got.empty());
  std::string text;
  uint8_t buf[8];
  io::IOResult r;
  while ((r = in.got[0]->Read(buf)).err == nullptr) text.append(reinterpret_cast<char*>(buf), r.n);
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(r.err->Error(),
            "transport/internet/hysteria: the peer closed the connection (code 256)");
  EXPECT_EQ((*listener)->Close(), nullptr);
}

TEST(HysteriaRegistry, SettingsThatCannotWorkAreRefused) {
  tt::TestPki pki;
  auto ctx = common::context::Background();
  auto bare = std::make_shared<MemoryStreamConfig>();
  bare->ProtocolName = "hysteria";
  bare->ProtocolSettings = std::make_shared<Config>();
  net::Destination dest;
  dest.Address = net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1});
  dest.Port = net::Port(1);
  dest.Network = net::TCP;
  auto d = internet::Dial(ctx, dest, bare);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err()->Error(), "transport/internet/hysteria: tls config is nil");

  auto handler = [](std::shared_ptr<net::Conn>) {};
  auto no_tls = hysteria::Listen(ctx, dest.Address, net::Port(0), bare, handler);
  ASSERT_FALSE(no_tls.ok());
  EXPECT_EQ(no_tls.err()->Error(), "transport/internet/hysteria: tls config is nil");
  auto domain = hysteria::Listen(ctx, net::DomainAddress("example.com"), net::Port(0), Settings(pki, true, "x"), handler);
  ASSERT_FALSE(domain.ok());
  EXPECT_EQ(domain.err()->Error(), "transport/internet/hysteria: address is domain");
  auto nobody = hysteria::Listen(ctx, dest.Address, net::Port(0), Settings(pki, true, ""), handler);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.err()->Error(), "transport/internet/hysteria: validator is nil");
}

// A name server at a loopback address of this process's own, port 53 (the resolver takes no other),
// that holds every query until Open and then answers an A query with 127.0.0.1 and anything else
// with no records.
class HeldNameServer {
 public:
  HeldNameServer() {
    const pid_t pid = getpid();
    addr_ = "127.83." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xfe) | 1);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~HeldNameServer() {
    thread_ = {};  // asks it to stop and joins, before the socket goes
    if (fd_ >= 0) close(fd_);
  }
  bool up() const { return thread_.joinable(); }
  const std::string& address() const { return addr_; }
  bool WaitAsked(std::chrono::seconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return asked_ > 0; });
  }
  void Open() { open_ = true; }

 private:
  void Serve(std::stop_token stop) {
    std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> held;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) {
        std::vector<uint8_t> q(512);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 12) {
          q.resize(static_cast<size_t>(n));
          held.emplace_back(std::move(q), from);
          std::lock_guard lk(mu_);
          ++asked_;
          cv_.notify_all();
        }
      }
      if (!open_) continue;
      for (auto& [q, from] : held) {
        std::vector<uint8_t> r = Answer(q);
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
      held.clear();
    }
  }

  // The query's header and question, as a response; one A record after it
  // when it asks for A.
  static std::vector<uint8_t> Answer(const std::vector<uint8_t>& q) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += q[end] + 1u;
    end += 5;  // the root label, type and class
    if (end > q.size()) return {};
    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
    const bool a = r[end - 4] == 0 && r[end - 3] == 1;
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = 0;
    r[7] = a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a) r.insert(r.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
    return r;
  }

  std::string addr_;
  int fd_ = -1;
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  std::jthread thread_;
};

// Puts the calling thread in a mount namespace of its own, private, where
// /etc/resolv.conf names only the given server: the host's files are
// untouched, and the rest of the process still sees them.
bool ResolveThroughOnThisThread(const std::string& resolv_conf) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// A dial to a server name whose lookup hangs holds no other dial: the dial
// to a numeric address goes through meanwhile, and the slow one follows
// once its answer comes.
TEST(HysteriaRegistryRoot, ASlowLookupHoldsNoOtherDial) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace, port 53)";
  HeldNameServer dns;
  if (!dns.up()) GTEST_SKIP() << "port 53 at " << dns.address() << " is taken";
  char dir_template[] = "/tmp/hysteria-lookup-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string resolv_conf = dir + "/resolv.conf";
  std::ofstream(resolv_conf) << "nameserver " << dns.address()
                             << "\noptions timeout:30 attempts:1\n";

  tt::TestPki pki;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto listener = ListenTCP(
      common::context::Background(), net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1}),
      net::Port(tt::FreePort()), Settings(pki, true, "pass"), [&](std::shared_ptr<net::Conn> c) {
        uint8_t buf[16];
        auto r = c->Read(buf);
        std::lock_guard lk(mu);
        got.emplace_back(reinterpret_cast<char*>(buf), r.err ? 0 : r.n);
        cv.notify_all();
      });
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  auto settings = Settings(pki, false, "pass");
  net::Destination numeric = UdpDest((*listener)->Addr());
  numeric.Network = net::TCP;
  net::Destination named = numeric;
  named.Address = net::DomainAddress("slow.hysteria.test");
  auto ctx = common::context::Background();
  auto arrived = [&](const std::string& what, std::chrono::seconds wait) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait,
                       [&] { return std::find(got.begin(), got.end(), what) != got.end(); });
  };

  // Dials dest and sends word, keeping the connection; the error, or "".
  auto dial_and_say = [&](const net::Destination& dest, const std::string& word,
                          std::shared_ptr<net::Conn>& keep) -> std::string {
    auto conn = internet::Dial(ctx, dest, settings);
    if (!conn.ok()) return conn.err()->Error();
    keep = *conn;
    auto w = keep->Write({reinterpret_cast<const uint8_t*>(word.data()), word.size()});
    return w.err ? w.err->Error() : "";
  };

  std::shared_ptr<net::Conn> slow_conn, fast_conn;
  std::atomic<bool> slow_done{false};
  std::string slow_err = "not dialled", fast_err = "not dialled";
  std::thread slow([&] {
    if (!ResolveThroughOnThisThread(resolv_conf)) {
      slow_err = std::string("mount namespace: ") + strerror(errno);
    } else {
      slow_err = dial_and_say(named, "slow", slow_conn);
    }
    slow_done = true;
  });
  const bool asked = dns.WaitAsked(20s);
  EXPECT_TRUE(asked) << "the named dial never asked the test's name server: "
                     << (slow_done ? slow_err : "still dialling");
  std::thread fast;
  if (asked) {
    fast = std::thread([&] { fast_err = dial_and_say(numeric, "fast", fast_conn); });
    EXPECT_TRUE(arrived("fast", 10s)) << "the numeric dial waited for the lookup";
    EXPECT_FALSE(slow_done) << "the lookup was not held: " << slow_err;
  }
  dns.Open();
  if (fast.joinable()) fast.join();
  slow.join();
  if (asked) {
    EXPECT_EQ(fast_err, "");
  }
  EXPECT_EQ(slow_err, "");
  EXPECT_TRUE(arrived("slow", 10s));
  EXPECT_EQ((*listener)->Close(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria

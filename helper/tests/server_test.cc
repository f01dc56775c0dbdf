/*
 * Runs a real Server on a Unix socket in a temporary directory and talks to it as a client. The
 * server checks the executable behind a connection, reads one line, passes the request to the
 * fixture's handler and sends back a reply before closing. The handler and the log callback fill
 * served_ and logs_, which the tests read under mu_. Hooks replace thread creation and the clock
 * where a test needs failures or a controlled time. RefusalLog, which limits the log lines, is
 * also tested alone.
 */
#include "helper/server/server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tivane::helper {
namespace {

// The kernel's link to the running program, resolved to a full path; it is empty if that fails.
// Passing it to start() makes this test program the permitted peer.
std::string selfPath() {
  char buf[PATH_MAX];
  return realpath("/proc/self/exe", buf) ? std::string(buf) : std::string();
}

// Returns a connected descriptor that the caller must close, or -1 if the connection fails.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field is copied, so the zeroed last byte ends the string; a longer path
  // would be cut off.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, so it depends on the server ending the connection after its reply.
// A connection closed without an answer gives an empty string, and so does a read error.
std::string readAll(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The test program itself plays the app: it is the peer of its own clients.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the app executable must be root-owned";
    // The pid keeps test programs running at the same time from sharing a socket path.
    dir_ = std::filesystem::temp_directory_path() / ("helper-server-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "helper.sock").string();
  }
  void TearDown() override {
    // The server goes first because its callbacks use mu_, served_ and logs_. Left to the
    // destructor it would outlive them, since members are destroyed in reverse order of
    // declaration and server_ is declared before them.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void start(std::string appPath, ServerHooks hooks = {}) {
    server_ = std::make_unique<Server>(
        PeerChecker(std::move(appPath), nullptr),
        [this](const Request& r, pid_t pid) {
          std::lock_guard lock(mu_);
          served_.push_back(r.cmd + " " + std::to_string(pid));
          // A stop is refused here so that tests can produce refused requests at will. The first
          // member is the reply for the client, the second the code that shows up in the log.
          if (r.cmd == "stop") return Answer{errorReply("NOT_OWNER"), "NOT_OWNER"};
          return Answer{"{\"version\":3,\"ok\":true}\n", {}};
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          logs_.push_back(line);
        },
        std::move(hooks));
    // A failed assertion leaves start() but not the test that called it.
    ASSERT_EQ(server_->listen(sock_), "");
  }
  std::string request(const std::string& bytes) {
    // A failed send is ignored on purpose, as the server may already have closed the connection.
    // MSG_NOSIGNAL turns that into an error return instead of a signal that would end the test
    // program.
    int fd = dial(sock_);
    EXPECT_GE(fd, 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply = readAll(fd);
    ::close(fd);
    return reply;
  }

  std::filesystem::path dir_;
  std::string sock_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> served_, logs_;
};

TEST_F(ServerTest, OneLineOneReply) {
  start(selfPath());
  std::string exact = "{\"cmd\":\"status\"}";
  // Padding plus newline makes exactly kMaxRequestBytes, the longest line accepted. The refused
  // row further down is one byte longer.
  exact += std::string(kMaxRequestBytes - 1 - exact.size(), ' ') + "\n";
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"{\"cmd\":\"status\"}\n{\"cmd\":\"stop\"}\n", "{\"version\":3,\"ok\":true}\n"},
      {exact, "{\"version\":3,\"ok\":true}\n"},
      {std::string(kMaxRequestBytes, ' ') + "\n", errorReply("BAD_REQUEST")},
      {"{\"cmd\":\"status\"}", errorReply("BAD_REQUEST")},  // no newline before the end
      {"{\"cmd\":\"status\",\"cmd\":\"status\"}\n", errorReply("BAD_REQUEST")},
  };
  for (const auto& c : cases) {
    int fd = dial(sock_);
    ASSERT_GE(fd, 0);
    // The write side is shut after this, so the row without a newline reaches its end of input and
    // gets an answer.
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), c.reply) << c.sent.substr(0, 40);
    ::close(fd);
  }
  std::lock_guard lock(mu_);
  // Two rows reach the handler, the first and the padded one. The stop sent as a second line is
  // not served.
  EXPECT_EQ(served_, (std::vector<std::string>(2, "status " + std::to_string(getpid()))));
}

TEST_F(ServerTest, OtherExecutableIsNotAllowed) {
  start("/usr/bin/not-the-app");
  EXPECT_EQ(request("{\"cmd\":\"status\"}\n"), errorReply("NOT_ALLOWED"));
  std::lock_guard lock(mu_);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "refused a connection: not the Tivane VPN app: " + selfPath());
  EXPECT_TRUE(served_.empty());
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start(selfPath());
  std::vector<int> idle;
  // These connections send nothing, so they keep their slots occupied until they are closed below.
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(dial(sock_));
  int extra = dial(sock_);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(readAll(extra), "");  // closed without a reply, long before any deadline
  ::close(extra);
  // Peers that leave without reading: the replies go nowhere and the helper lives on.
  for (int fd : idle) ::close(fd);
  std::string reply;
  // The server needs a moment to notice the closed peers, and until then a new connection may get
  // an empty reply. The loop allows about 2 s, 200 tries 10 ms apart.
  for (int i = 0; i < 200 && reply.empty(); ++i) {
    reply = request("{\"cmd\":\"status\"}\n");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply, "{\"version\":3,\"ok\":true}\n");
}

TEST_F(ServerTest, StrangersAreRefusedWithoutASlot) {
  // The peer-check client is the app; this test program is a stranger.
  start(HELPER_PEER_CLIENT);
  std::vector<int> idle;
  // More strangers than there are slots: if a refused peer took one, the app's connection below
  // would find none.
  for (std::size_t i = 0; i < kMaxConnections + 4; ++i) idle.push_back(dial(sock_));
  // Each answered at the door, however many are open.
  for (int fd : idle) EXPECT_EQ(readAll(fd), errorReply("NOT_ALLOWED"));
  // The app's own connection still finds a slot while the strangers linger.
  EXPECT_EQ(std::system((std::string(HELPER_PEER_CLIENT) + " " + sock_).c_str()), 0);
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is released before the sleep; held across it, it would keep the handler from
      // recording the request.
      std::lock_guard lock(mu_);
      if (!served_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : idle) ::close(fd);
  std::lock_guard lock(mu_);
  ASSERT_EQ(served_.size(), 1u);
  // The client runs as a process of its own, so its pid is not known here and just the start of
  // the entry is compared.
  EXPECT_EQ(served_[0].rfind("status ", 0), 0u);
  // Twenty refusals, ten lines: the rest wait for the window's summary.
  EXPECT_EQ(logs_.size(), static_cast<std::size_t>(kLogBurst));
  EXPECT_EQ(logs_[0], "refused a connection: not the Tivane VPN app: " + selfPath());
}

// No thread for a connection (the unit's TasksMax reached): that one is
// closed unanswered, the helper lives on and serves the next.
TEST_F(ServerTest, AConnectionWithoutATaskIsClosedAndTheNextServed) {
  std::atomic<int> fail{2};
  ServerHooks hooks;
  hooks.startTask = [&fail](std::function<void()> f) {
    // fetch_sub returns the value before the subtraction: 2 and 1 throw, then 0 lets the third
    // connection have its thread.
    if (fail.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::jthread(std::move(f));
  };
  start(selfPath(), std::move(hooks));
  EXPECT_EQ(request("{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(request("{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(request("{\"cmd\":\"status\"}\n"), "{\"version\":3,\"ok\":true}\n");
  std::lock_guard lock(mu_);
  EXPECT_EQ(served_.size(), 1u);
  EXPECT_EQ(logs_, std::vector<std::string>(2, "connection closed: no task for it: thread: " +
                                                   std::generic_category().message(EAGAIN)));
}

// An app that sends refused requests as fast as it can: ten reach the log
// in a window, the rest are counted once it has ended.
TEST_F(ServerTest, RefusedRequestsAreLoggedAtABoundedRate) {
  // The server may read the clock from its own threads while the test moves it.
  std::mutex clockMu;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ServerHooks hooks;
  hooks.now = [&] {
    std::lock_guard lock(clockMu);
    return now;
  };
  start(selfPath(), std::move(hooks));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(request("{\"cmd\":\"stop\"}\n"), errorReply("NOT_OWNER"));
  server_->flushLogs();  // the window still lasts: nothing more
  {
    std::lock_guard lock(clockMu);
    // The window ends exactly at its length, so the next flush writes the summary.
    now += kLogWindow;
  }
  server_->flushLogs();
  // With a burst of 10, the 200 refusals give ten lines and one summary of 190. The handler still
  // saw all 200, so the limit applies to logging and not to serving.
  std::vector<std::string> expected(kLogBurst, "refused stop: NOT_OWNER");
  expected.push_back("refused " + std::to_string(200 - kLogBurst) +
                     " more requests without logging each");
  std::lock_guard lock(mu_);
  EXPECT_EQ(served_.size(), 200u);
  EXPECT_EQ(logs_, expected);
}

TEST(RefusalLogTest, ABurstPerWindowThenASummary) {
  std::vector<std::string> lines;
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RefusalLog log([&](const std::string& l) { lines.push_back(l); }, [&] { return t; });
  // Ten of these are logged and 15 counted.
  for (int i = 0; i < 25; ++i) log.refused("not the Tivane VPN app: /usr/bin/x");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLogBurst));
  EXPECT_EQ(lines.back(), "refused a connection: not the Tivane VPN app: /usr/bin/x");
  // At 59 s the window still lasts, which brings the count to 16.
  t += kLogWindow - std::chrono::seconds(1);
  log.refused("same window");
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLogBurst));
  // At 60 s a new window starts. No flush is needed: the next refusal first writes the summary of
  // the old window and then its own line, hence two more lines.
  t += std::chrono::seconds(1);
  log.refused("the next window");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLogBurst) + 2);
  EXPECT_EQ(lines[kLogBurst], "refused 16 more connections in 60 s without logging each");
  EXPECT_EQ(lines.back(), "refused a connection: the next window");
}

}  // namespace
}  // namespace tivane::helper

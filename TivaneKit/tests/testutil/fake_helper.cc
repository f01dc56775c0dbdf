/*
 * Plays the helper's side of a Unix socket inside the test process and starts other programs as
 * peers. One serving thread takes connections in turn: it reads a JSON line, records it, asks the
 * script for an answer, sends that and closes. The test's threads share the script and the
 * recorded requests with it under mu_, while wake_ is how the destructor ends its waits.
 */
#include "testutil/fake_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tivane::kit::testing {

TempDir::TempDir() {
  char templ[] = "/tmp/tivane-apptun-XXXXXX";
  // mkdtemp writes the chosen name into the array itself. If it fails, path_ stays empty and the
  // destructor removes nothing.
  char* made = ::mkdtemp(templ);
  if (made) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

FakeHelper::FakeHelper(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.data(), std::min(path_.size(), sizeof a.sun_path - 1));
  ::unlink(path_.c_str());
  // bind refuses a path that already exists, hence the unlink before it. On failure listen_
  // returns to -1 and no thread starts, leaving the destructor nothing to join.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
    ::close(listen_);
    listen_ = -1;
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because serve() reads listen_ and wake_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

FakeHelper::~FakeHelper() {
  // The thread must be joined before its descriptors are closed, or it could poll a number that
  // has since been given to another file.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (listen_ >= 0) ::close(listen_);
  if (wake_ >= 0) ::close(wake_);
  ::unlink(path_.c_str());
}

std::vector<nlohmann::json> FakeHelper::requests() const {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> FakeHelper::commands() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.value("cmd", ""));
  return out;
}

void FakeHelper::setScript(Script script) {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  script_ = std::move(script);
}

void FakeHelper::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before accepting, so shutdown wins over waiting connections. The eventfd is never
    // read and thus stays readable for later polls.
    if (p[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeHelper::handle(int fd) {
  std::string line;
  char buf[4096];
  // A request may come in pieces. Two seconds of silence, or a peer that closes before the
  // newline, ends the connection with no answer and no record.
  while (line.find('\n') == std::string::npos && line.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n'));
  // With exceptions off, bad JSON gives a discarded value, which is still recorded and handed to
  // the script.
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  Script script;
  {
    // The script is copied under the lock but run outside it, so it may itself call requests() or
    // setScript() without a deadlock.
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    requests_.push_back(request);
    script = script_;
  }
  Answer a = script ? script(request) : Answer{{"{\"ok\":true,\"version\":3}\n"}};
  if (a.delay > 0) {
    // Sleeps by polling wake_, so destruction cuts the delay short. A delay of 0.5 waits up to 500
    // ms.
    pollfd p{wake_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(a.delay * 1000)) > 0) return;
  }
  if (a.close) return;
  for (const auto& chunk : a.chunks) {
    (void)!::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // The pause makes it likely that the peer reads chunks separately; chunks under 8 bytes get 20
    // ms, longer ones 2 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(chunk.size() < 8 ? 20 : 2));
  }
}

Child::Child(const std::vector<std::string>& argv) {
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // The guard matters after a failed fork: kill with pid -1 would signal every process we are
  // allowed to signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool waitForUnixSocket(const std::string& path) {
  // Looks without connecting, so that a peer's first connection is a test's.
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // The file appears at bind, slightly before listen, so the peer gets a moment to become
      // ready for connections.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

VlessSettings sampleSettings() {
  VlessSettings s;
  s.address = "gw1.example.net";
  s.port = 443;
  s.id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  s.flow = "VISION";
  s.security = "reality";
  s.serverName = "www.example.com";
  s.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  s.shortId = "0123abcd";
  s.fingerprint = "chrome";
  s.dns = std::vector<std::string>{"192.0.2.1", "198.51.100.7"};
  return s;
}

}  // namespace tivane::kit::testing

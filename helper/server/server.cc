/*
 * Accepts connections on a Unix socket and answers one request line on each. A single thread runs
 * acceptLoop, which checks the peer, reaps finished connections and hands the descriptor to a
 * task; there serveConnection reads the line, checks the peer again, decodes the request and calls
 * the handler. Tasks can run in parallel, so the handler and the refusal logs must bear use from
 * several threads. mu_ guards the connection list, and a task reports its end through a shared
 * done flag. stop ends the accept thread before it joins the tasks.
 */
#include "helper/server/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "helper/reply/codes.h"

namespace tivane::helper {
namespace {

void sendAll(int fd, const std::string& line) {
  // MSG_NOSIGNAL: a peer that went away must not take the helper with it.
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Reads up to the first newline; false when none comes within the bound or
// before the connection's deadline (a trickling peer gets no more time).
bool readLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  // One byte more than the limit, so that a line that is too long shows itself: a newline at index
  // 8191 makes len 8192 and passes, one at index 8192 makes 8193 and is refused.
  char buf[kMaxRequestBytes + 1];
  std::size_t have = 0;
  while (have < sizeof buf) {
    // Worked out anew each round against a fixed end; less than 1 ms left rounds down to 0 and
    // ends the read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    void* nl = std::memchr(buf + have, '\n', static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
    if (nl) {
      std::size_t len = static_cast<std::size_t>(static_cast<char*>(nl) - buf) + 1;
      if (len > kMaxRequestBytes) return false;
      // Bytes after the newline are dropped: a connection carries one request.
      line.assign(buf, len - 1);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string errorReply(std::string_view code) {
  // The code is not escaped, so it must hold no quote or backslash.
  return "{\"version\":3,\"ok\":false,\"error\":\"" + std::string(code) + "\"}\n";
}

RefusalLog::RefusalLog(Logger log, LogLimit::Clock now)
    : limit_(
          std::move(log),
          [](long long n) {
            return "refused " + std::to_string(n) + " more connections in " +
                   std::to_string(kLogWindow.count()) + " s without logging each";
          },
          std::move(now)) {}

RequestLog::RequestLog(Logger log, LogLimit::Clock now)
    : limit_(
          std::move(log),
          [](long long n) {
            return "refused " + std::to_string(n) + " more requests without logging each";
          },
          std::move(now)) {}

void serveConnection(int fd, const CheckedPeer& peer, const PeerChecker& checker,
                     const Handler& handle, RefusalLog& refusals, RequestLog& requests) {
  auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  timeval tv{static_cast<time_t>(kConnectionDeadline.count()), 0};
  // The receive timeout applies to each call, so readLine keeps the overall deadline; the send
  // timeout bounds the wait for a peer that does not read its reply.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line;
  if (!readLine(fd, line, deadline)) {
    sendAll(fd, errorReply(reply::kBadRequest));
  } else if (auto again = checker.recheck(fd, peer); std::holds_alternative<PeerError>(again)) {
    // The line may come from another process than the one checked.
    refusals.refused(std::get<PeerError>(again).message);
    sendAll(fd, errorReply(reply::kNotAllowed));
  } else {
    auto req = decodeRequest(line);
    if (auto* r = std::get_if<Request>(&req)) {
      Answer a = handle(*r, peer.pid());
      if (!a.refused.empty()) requests.refused(r->cmd, a.refused);
      sendAll(fd, a.line);
    } else {
      sendAll(fd, errorReply(reply::kBadRequest));
    }
  }
}

Server::Server(PeerChecker checker, Handler handle, Logger log, ServerHooks hooks)
    : checker_(std::move(checker)),
      handle_(std::move(handle)),
      log_(std::move(log)),
      startTask_(std::move(hooks.startTask)),
      refusals_(log_, hooks.now),
      requests_(log_, hooks.now),
      noTask_(
          log_,
          [](long long n) {
            return "closed " + std::to_string(n) +
                   " more connections without a task, without logging each";
          },
          hooks.now) {
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() { stop(); }

std::string Server::listen(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, and only a socket is removed; any other file stays and makes
  // bind fail.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  sockaddr_un addr{};
  // Equal is too long as well: the last byte stays free for the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return "socket path too long";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::chmod(path.c_str(), 0666) != 0)
    return "listen " + path + ": " + std::strerror(errno);
  // Set only once the socket is bound and listening, so stop does not unlink a path this server
  // never claimed.
  path_ = path;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return std::string("eventfd: ") + std::strerror(errno);
  try {
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  } catch (const std::system_error& e) {
    return std::string("accept task: ") + e.what();
  }
  return {};
}

void Server::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done->load()) {
      // After done is set the task has only its close left, so this join under the lock is short.
      it->task.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // stop writes to wake_ and nothing here reads it, so it stays readable and a wake sent before
    // poll is not lost.
    if (fds[1].revents) break;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      log_(std::string("accept: ") + std::strerror(errno));
      // A failure such as running out of descriptors leaves the connection pending, and poll would
      // return at once; the pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Strangers are answered here, without a slot: the check reads only
    // the kernel's word on the peer and /proc.
    auto peer = checker_.check(fd);
    if (auto* e = std::get_if<PeerError>(&peer)) {
      refusals_.refused(e->message);
      // Sent with MSG_DONTWAIT, because a blocked send would hold up the only accept thread.
      const std::string reply = errorReply(reply::kNotAllowed);
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    platform::sync::ThreadMutexLock lock(mu_);
    // Finished threads are joined only here and in stop, so the list is swept before its size is
    // compared.
    reapLocked();
    if (conns_.size() >= kMaxConnections) {
      // Refused at once, so that idle connections cannot hold the helper.
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A std::function target must be copyable; sharing the peer meets that even if CheckedPeer can
    // only be moved.
    auto checked = std::make_shared<CheckedPeer>(std::move(std::get<CheckedPeer>(peer)));
    try {
      conns_.push_back({startTask_([this, fd, done, checked] {
                          serveConnection(fd, *checked, checker_, handle_, refusals_, requests_);
                          // Free the slot before the peer sees the end, so that
                          // its next connection finds it free.
                          done->store(true);
                          ::close(fd);
                        }),
                        done});
    } catch (const std::system_error& e) {
      // No thread for it: this one is closed unanswered, the next may find one.
      noTask_.line(std::string("connection closed: no task for it: ") + e.what());
      ::close(fd);
    }
  }
}

void Server::stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    // Joined first, so that no connection is added once the tasks are being joined.
    acceptor_.join();
  }
  {
    platform::sync::ThreadMutexLock lock(mu_);
    // Connections end by their own deadline; each closes its own descriptor.
    for (auto& c : conns_) c.task.join();
    conns_.clear();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    // With -1 here, a second stop, such as the destructor's, closes nothing twice.
    listener_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

}  // namespace tivane::helper

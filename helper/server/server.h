#pragma once
// The helper's Unix socket: one request line and one reply line per
// connection, the peer checked before the line is read and again after it.
// A peer that is not the app is refused at accept, before it holds one of
// the kMaxConnections slots; beyond those, connections are closed at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helper/peer/peer_check.h"
#include "helper/protocol/request.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::seconds kConnectionDeadline{30};
// Refusals logged one by one per window at most; the rest are counted.
inline constexpr int kRefusalLogBurst = 10;
inline constexpr std::chrono::seconds kRefusalLogWindow{60};

// The reply line (a JSON object and a newline) for a request from pid.
using Handler = std::function<std::string(const Request&, pid_t)>;
using Logger = std::function<void(const std::string&)>;

std::string errorReply(std::string_view code);

// The log of refused connections, bounded: any local account may knock as
// often as it likes, and the log is on a disk root needs.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RefusalLog(
      Logger log, Clock now = [] { return std::chrono::steady_clock::now(); })
      : log_(std::move(log)), now_(std::move(now)) {}
  void refused(const std::string& reason);

 private:
  Logger log_;
  Clock now_;
  platform::sync::ThreadMutex mu_;
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mu_){};
  int logged_ GUARDED_BY(mu_) = 0;
  long long unlogged_ GUARDED_BY(mu_) = 0;
};

// Serves one accepted connection of a checked peer; the caller closes it.
void serveConnection(int fd, const CheckedPeer& peer, const PeerChecker& checker,
                     const Handler& handle, RefusalLog& refusals);

class Server {
 public:
  Server(PeerChecker checker, Handler handle, Logger log);
  ~Server();  // stops and joins every task
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at path (a stale socket there is replaced), mode 0666. Error text or empty.
  std::string listen(const std::string& path);
  void stop();

 private:
  void acceptLoop(std::stop_token st);
  void reapLocked() REQUIRES(mu_);

  PeerChecker checker_;
  Handler handle_;
  Logger log_;
  RefusalLog refusals_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd that ends the accept loop
  std::string path_;
  platform::sync::ThreadMutex mu_;
  struct Conn {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns_ GUARDED_BY(mu_);  // at most kMaxConnections
  std::jthread acceptor_;
};

}  // namespace tivane::helper

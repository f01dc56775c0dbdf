#pragma once
// The helper's Unix socket: one request line and one reply line per
// connection, the peer checked before the line is read and again after it.
// A peer that is not the app is refused at accept, before it holds one of
// the kMaxConnections slots; beyond those, or when no thread can be made
// for one, connections are closed at once and the helper goes on.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helper/log/log_limit.h"
#include "helper/peer/peer_check.h"
#include "helper/protocol/request.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::seconds kConnectionDeadline{30};

// What a request from pid is answered: the reply line (a JSON object and a
// newline) and, for a refusal, its error code.
struct Answer {
  std::string line;
  std::string refused;
};
using Handler = std::function<Answer(const Request&, pid_t)>;
using Logger = std::function<void(const std::string&)>;
// Starts the task of one connection; throws std::system_error when no
// thread can be made (the unit's TasksMax, the kernel's limits).
using TaskStarter = std::function<std::jthread(std::function<void()>)>;

struct ServerHooks {
  TaskStarter startTask = [](std::function<void()> f) { return std::jthread(std::move(f)); };
  LogLimit::Clock now = LogLimit::steadyNow;  // of the logs' windows
};

std::string errorReply(std::string_view code);

// The log of refused connections, bounded: any local account may knock as
// often as it likes, and the log is on a disk root needs.
class RefusalLog {
 public:
  RefusalLog(Logger log, LogLimit::Clock now = LogLimit::steadyNow);
  void refused(const std::string& reason) { limit_.line("refused a connection: " + reason); }
  void flush() { limit_.flush(); }

 private:
  LogLimit limit_;
};

// Refused requests of the app, bounded the same way: a broken or hostile app
// may send them as fast as the socket takes them.
class RequestLog {
 public:
  RequestLog(Logger log, LogLimit::Clock now = LogLimit::steadyNow);
  void refused(const std::string& cmd, const std::string& code) {
    limit_.line("refused " + cmd + ": " + code);
  }
  void flush() { limit_.flush(); }

 private:
  LogLimit limit_;
};

// Serves one accepted connection of a checked peer; the caller closes it.
void serveConnection(int fd, const CheckedPeer& peer, const PeerChecker& checker,
                     const Handler& handle, RefusalLog& refusals, RequestLog& requests);

class Server {
 public:
  Server(PeerChecker checker, Handler handle, Logger log, ServerHooks hooks = {});
  ~Server();  // stops and joins every task
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at path (a stale socket there is replaced), mode 0666. Error text or empty.
  std::string listen(const std::string& path);
  void stop();
  // Logs the counts of refusals whose window has ended.
  void flushLogs() {
    refusals_.flush();
    requests_.flush();
    noTask_.flush();
  }

 private:
  void acceptLoop(std::stop_token st);
  void reapLocked() REQUIRES(mu_);

  PeerChecker checker_;
  Handler handle_;
  Logger log_;
  TaskStarter startTask_;
  RefusalLog refusals_;
  RequestLog requests_;
  LogLimit noTask_;  // connections closed for want of a thread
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

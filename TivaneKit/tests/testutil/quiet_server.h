#pragma once

// A plain-HTTP server on loopback that takes requests and never answers
// them: the peer of requests that hang. Its "/health" answers as a healthy
// service endpoint until setHealthy(false), and then hangs as well; a path
// under "/v1/drop" is closed at once without an answer. It keeps
// each silent connection open until the client gives up, and counts those
// that the client closed.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"

namespace tivane::kit::testing {

class QuietServer {
 public:
  QuietServer();
  ~QuietServer();
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;

  bool running() const { return port_ > 0; }
  // "http://127.0.0.1:PORT/v1".
  std::string origin() const;
  void setHealthy(bool healthy) { healthy_ = healthy; }

  // Requests held without an answer, open now.
  int hanging() const;
  // Held requests whose client closed the connection.
  int abandoned() const;
  // Waits up to `seconds` for `done`, checked every 10 ms.
  static bool until(const std::function<bool()>& done, double seconds);

 private:
  struct Conn {
    int fd;
    std::string head;
    bool held = false;
  };
  void serve();
  // Reads what `c` sent; false once the connection is done with.
  bool take(Conn& c);

  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> healthy_{true};
  mutable tivane::platform::sync::ThreadMutex mu_;
  int hanging_ GUARDED_BY(mu_) = 0;
  int abandoned_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace tivane::kit::testing

#pragma once

#include <sys/types.h>

#include <string>

namespace tivane::kit::testing {

// nginx on 127.0.0.1 with TLS under a test CA made by the openssl command
// line, in a temporary prefix; stopped (by its pid) and removed on
// destruction. `locations` is the body of its server block.
class Nginx {
 public:
  explicit Nginx(const std::string& locations);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::string& caFile() const { return ca_; }
  // The server's root folder: files placed here are served.
  const std::string& dir() const { return dir_; }
  // One line per request: "<uri> <status> \"<Range header>\"".
  std::string rangeLog() const { return dir_ + "/ranges.log"; }
  // Kills nginx at once (no graceful end), and starts it again on the port.
  void stop();
  void start();

 private:
  std::string dir_;
  std::string ca_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A test CA (ca.pem) and a server certificate for 127.0.0.1 signed by it
// (srv.pem, srv.key) in `dir`, made by the openssl command line.
void makeTestCertificates(const std::string& dir);
// Whether something accepts on the loopback port within five seconds.
bool waitForPort(int port);
// Waits up to `seconds` for the child to accept on the loopback port: what
// came first.
enum class ChildPort { accepts, timedOut, ended };  // ended: the child is reaped
ChildPort waitForChildPort(int port, pid_t child, double seconds);
// Stops a child process of ours by its pid: `signal`, then SIGKILL.
void stopChild(pid_t pid, int signal);

// A free loopback port (bound and released; good enough for tests).
int freePort();

}  // namespace tivane::kit::testing

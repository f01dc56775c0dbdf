/*
 * Runs a real nginx process for the lifetime of one object. The constructor makes a temporary
 * folder, picks a port, writes a configuration into the folder, spawns nginx on it and polls until
 * both the TCP port and the Unix socket are there. Any step that fails ends construction early
 * without throwing, so a test must check up() before it uses port() or socket_path(). The
 * destructor stops the process first and deletes the folder after it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korrin::testutil {

// nginx, a web server nobody here wrote, on a free loopback port and on a
// Unix socket in its folder, with the server block's directives given by the
// test (the folder is its root). Stopped by its PID.
class LoopbackNginx {
 public:
  explicit LoopbackNginx(const std::string& directives) {
    if (access("/usr/sbin/nginx", X_OK) != 0) return;
    char tmpl[] = "/tmp/korrin-nginx-lo-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = FreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is spawned to read it. "daemon off" keeps nginx in the spawned process, so pid_
    // stays the one to signal and reap.
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir_ << ";\n"
        << "  proxy_temp_path " << dir_ << ";\n  fastcgi_temp_path " << dir_ << ";\n"
        << "  uwsgi_temp_path " << dir_ << ";\n  scgi_temp_path " << dir_ << ";\n"
        << "  server { listen 127.0.0.1:" << port_ << "; listen unix:" << socket_path() << ";\n"
        << "    root " << dir_ << ";\n"
        << directives << "\n  }\n}\n";
    std::string conf = dir_ + "/nginx.conf";
    std::vector<char*> argv = {const_cast<char*>("/usr/sbin/nginx"),
                               const_cast<char*>("-p"),
                               dir_.data(),
                               const_cast<char*>("-c"),
                               conf.data(),
                               nullptr};
    if (posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    // Up to 200 tries 20 ms apart, about 4 seconds of sleeping. Both listeners must be seen, since
    // a test may use either one.
    for (int i = 0; i < 200 && !up_; ++i) {
      up_ = Listening() && access(socket_path().c_str(), F_OK) == 0;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~LoopbackNginx() {
    if (pid_) {
      // SIGTERM lets nginx end its worker as well, and waiting for it keeps the folder in place
      // until nginx has exited.
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  LoopbackNginx(const LoopbackNginx&) = delete;
  LoopbackNginx& operator=(const LoopbackNginx&) = delete;

  bool up() const { return up_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string socket_path() const { return dir_ + "/nginx.sock"; }

  // A loopback port nothing listens on (at the time of asking).
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the initializer, so bind lets the kernel choose the port and
    // getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

 private:
  bool Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace korrin::testutil

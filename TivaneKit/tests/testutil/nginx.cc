/*
 * Runs a real nginx with TLS on a loopback port and holds the port and child-process helpers that
 * other fixtures use too. Construction goes from folder to certificates, port and configuration,
 * then to start(), which forks and waits for the port. The folder and port outlive stop(), so a
 * later start() serves the same files at the same URL. Readiness is judged by accepts(), which
 * makes a real TCP connection.
 */
#include "testutil/nginx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/openssl_signer.h"

namespace tivane::kit::testing {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which lets the kernel choose a free port; getsockname then reads back its
  // choice.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The peer sees a connection that closes without sending a byte, so a server that counts
  // connections will count these probes.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

void makeTestCertificates(const std::string& d) {
  runCommand("cd " + d +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
             " -days 2 -subj /CN=tivane-test-ca 2>/dev/null"
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
             " -subj /CN=127.0.0.1 2>/dev/null"
             " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
             " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
             " -extfile ext 2>/dev/null");
}

bool waitForPort(int port) {
  // Up to 200 pauses of 25 ms make the five seconds. The result comes from one more connection
  // after the loop.
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return accepts(port);
}

ChildPort waitForChildPort(int port, pid_t child, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The port is tried first, so even a limit of 0 seconds gets one attempt. The child's end is
  // checked before the deadline, so a child that has died is reported as ended even when time has
  // also run out.
  while (!accepts(port)) {
    int status;
    // This waitpid reaps the child. Its pid may be reused afterwards, so the caller must not
    // signal it again.
    if (waitpid(child, &status, WNOHANG) == child) return ChildPort::ended;
    if (std::chrono::steady_clock::now() >= until) return ChildPort::timedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ChildPort::accepts;
}

void stopChild(pid_t pid, int signal) {
  // Zero or a negative pid would address whole process groups, and -1 stands for a child that
  // never started.
  if (pid <= 0) return;
  kill(pid, signal);
  int status;
  // Allows about 2 s, 100 pauses of 20 ms, for a graceful end.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // 0 means still running. Had the loop reaped the child, this call would give -1, so SIGKILL
  // never goes to a pid that is no longer ours.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

Nginx::Nginx(const std::string& locations) {
  // Without nginx or a folder pid_ stays -1, so running() is false and a test can tell before
  // using the server.
  if (access("/usr/sbin/nginx", X_OK) != 0) return;
  char tmpl[] = "/tmp/tivane-kit-nginx-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  ca_ = dir_ + "/ca.pem";
  const std::string d = dir_;
  makeTestCertificates(d);
  port_ = freePort();
  // Logs, the pid file and temporary folders all lie under the prefix, so nginx needs no write
  // access to its system paths and parallel instances stay apart. The caller's locations are
  // placed inside the server block as they are.
  std::ofstream(d + "/nginx.conf") << "worker_processes 1;\n"
                                      "error_log " << d << "/error.log;\n"
                                      "pid " << d << "/nginx.pid;\n"
                                      "events { worker_connections 64; }\n"
                                      "http {\n"
                                      "  access_log " << d << "/access.log;\n"
                                      "  log_format ranges '$request_uri $status \"$http_range\"';\n"
                                      "  access_log " << d << "/ranges.log ranges;\n"
                                      "  client_body_temp_path " << d << "/body;\n"
                                      "  proxy_temp_path " << d << "/proxy;\n"
                                      "  fastcgi_temp_path " << d << "/fastcgi;\n"
                                      "  uwsgi_temp_path " << d << "/uwsgi;\n"
                                      "  scgi_temp_path " << d << "/scgi;\n"
                                      "  keepalive_timeout 60s;\n"
                                      "  server {\n"
                                      "    listen 127.0.0.1:" << port_ << " ssl;\n"
                                      "    ssl_certificate " << d << "/srv.pem;\n"
                                      "    ssl_certificate_key " << d << "/srv.key;\n"
                                      "    root " << d << ";\n"
                                   << locations << "\n  }\n}\n";
  start();
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  // The workers too: each start puts nginx in a process group of its own.
  kill(-pid_, SIGKILL);
  // Reaps the master, and the pid is then forgotten so that neither a second stop() nor the
  // destructor signals it.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Nginx::start() {
  const std::string d = dir_;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // "daemon off" keeps the master in the forked process; otherwise pid_ would name a parent that
    // exits at once.
    execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-g", "daemon off;",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // A timeout is recorded as a test failure, but pid_ stays set so the destructor still ends the
  // child. running() thus tells of a forked child, not of an open port.
  if (!waitForPort(port_)) {
    ADD_FAILURE() << "nginx did not start: " << readFile(d + "/error.log");
  }
}

Nginx::~Nginx() {
  // SIGQUIT is nginx's graceful stop. The process has to be gone before its folder is removed.
  stopChild(pid_, SIGQUIT);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Nginx::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tivane::kit::testing

/*
 * Runs `openssl s_server` as a child process, with a pipe as its standard input and a file
 * collecting its standard output and error. Start picks a port, spawns the child and polls the
 * file until the server reports that it listens; afterwards Send feeds the pipe while Output and
 * WaitFor read the file. A pid_ of -1 means there is no child left to signal or reap.
 */
#include "s_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tivane::platform::tls::testing {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The port is
// free again on return, so another process may take it first; Start therefore makes up to five
// attempts.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<SServer> SServer::Start(const std::vector<std::string>& args, const std::string& workdir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<SServer> s(new SServer());
    s->port_ = FreePort();
    s->out_path_ = workdir + "/s_server." + std::to_string(s->port_) + ".out";
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s->port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers go into argv's strings, so argv must stay unchanged until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2];
    // With close-on-exec the child keeps only the copies made on descriptors 0 to 2. If it also
    // held the pipe's write end, closing ours would never give it end of file.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int out = open(s->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
    int rc = posix_spawnp(&s->pid_, "openssl", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out);
    s->stdin_fd_ = in[1];
    if (rc != 0) {
      s->pid_ = -1;
      throw std::runtime_error("cannot run openssl");
    }
    if (s->WaitFor("ACCEPT", std::chrono::seconds(10))) return s;
    // Probably lost the port to someone else: try another one.
  }
  throw std::runtime_error("s_server did not start");
}

SServer::~SServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // Allows about a second (100 polls of 10 ms) for a normal exit before SIGKILL; either way the
    // child is reaped.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

void SServer::Send(const std::string& text) {
  ssize_t n = write(stdin_fd_, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("write to s_server failed");
}

std::string SServer::Output() const {
  std::ifstream f(out_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Searches the whole output from the start each time, so text printed before the call also
// matches.
bool SServer::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) return true;
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be reused, so the destructor must not signal
      // it. The output is read once more for what was written just before the exit.
      const_cast<SServer*>(this)->pid_ = -1;
      return Output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tivane::platform::tls::testing

// The app's side of the helper socket and its latency rounds.
//
// BM_HelperRoundTrip: one request as the controller sends it (connect, write,
// read, decode) against socat, which forks a shell per connection, and
// against a single python3 process that answers in a loop: the gap between
// the two is the peer, not us.
// BM_LatencyRound: 50 locations × 3 attempts against loopback listeners,
// all locations at once on a pool of the given number of threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TivaneKit/helper_socket.h"
#include "TivaneKit/latency.h"
#include "platform/async/offload.h"

using namespace tivane::kit;
namespace async = tivane::platform::async;

namespace {

// Times two client paths against local peers: a request and JSON reply over a Unix socket, and a
// round of latency measurements over loopback TCP. The socket benchmark writes a small script,
// spawns the peer, waits for its socket file and only then starts timing; the peer is killed and
// reaped before its directory goes. The latency benchmark keeps its listeners and thread pool for
// all rounds and spawns one task per port in each. Both socket peers send this same reply, so
// decoding costs the same in either case.
const std::string kReply = R"({"ok":true,"state":"connected","interface":"utun4","health":"ok","healthAt":1800000000000,"networkScope":"eth0/192.0.2.1/0123456789abcdef","version":3})";

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  // The child builds args from its own copy of argv. execvp searches PATH, so a bare "socat"
  // works; if it fails, _exit ends the child without running the parent's exit handlers.
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Polls up to 200 times at 25 ms, about 5 s, and returns whether or not the socket appeared.
void waitFor(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The socket file exists from bind on, but connections are refused until listen; the pause
  // covers that gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void BM_HelperRoundTrip(benchmark::State& state) {
  bool socat = state.range(0) == 0;
  std::string dir = std::filesystem::temp_directory_path() / ("kit-tunnel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/helper.socket";
  pid_t peer;
  if (socat) {
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the peer starts. The reply sits in single quotes for sh, so kReply must not contain
    // one.
    std::ofstream(dir + "/answer.sh") << "read line\nprintf '%s\\n' '" << kReply << "'\n";
    peer = spawn({"socat", "UNIX-LISTEN:" + path + ",fork,backlog=128", "SYSTEM:sh " + dir + "/answer.sh"});
  } else {
    // Path and reply come in as arguments and need no quoting inside the script. The peer reads up
    // to a newline or end of input, answers, closes, and only then accepts the next connection.
    std::ofstream(dir + "/peer.py") << "import os, socket, sys\n"
                                       "s = socket.socket(socket.AF_UNIX)\n"
                                       "s.bind(sys.argv[1])\n"
                                       "s.listen(128)\n"
                                       "reply = (sys.argv[2] + '\\n').encode()\n"
                                       "while True:\n"
                                       "    c, _ = s.accept()\n"
                                       "    data = b''\n"
                                       "    while b'\\n' not in data:\n"
                                       "        d = c.recv(4096)\n"
                                       "        if not d: break\n"
                                       "        data += d\n"
                                       "    c.sendall(reply)\n"
                                       "    c.close()\n";
    peer = spawn({"/usr/bin/python3", dir + "/peer.py", path, kReply});
  }
  waitFor(path);
  // Built once outside the loop, so only the exchange and the decoding are timed.
  const std::string request = HelperRequest{"status"}.line();
  for (auto _ : state) {
    auto reply = decodeJson<HelperReply>(HelperSocket::exchange(request, path, true, 5));
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(socat ? "socat (fork per connection)" : "python3 (one process)");
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  std::filesystem::remove_all(dir);
}
// Wall time, because much of each round trip is spent waiting for another process, which this
// thread's CPU time would leave out.
BENCHMARK(BM_HelperRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Loopback listeners whose connections a thread accepts and closes.
class Listeners {
 public:
  explicit Listeners(int n) {
    for (int i = 0; i < n; ++i) {
      // Non-blocking, so that the accept loop below ends when the queue is empty instead of
      // hanging on one listener.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd, 1024);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    // Started only after fds_ and ports_ are filled; neither changes while the thread runs, so
    // they need no lock.
    thread_ = std::thread([this] {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      while (!stop_) {
        // The 20 ms time-out bounds how long the destructor waits for the thread to notice stop_.
        if (::poll(p.data(), p.size(), 20) <= 0) continue;
        for (auto& e : p) {
          if (!(e.revents & POLLIN)) continue;
          for (int c; (c = ::accept(e.fd, nullptr, nullptr)) >= 0;) ::close(c);
        }
      }
    });
  }
  ~Listeners() {
    // Stop and join before closing: otherwise the thread could poll descriptors that are closed or
    // already reused.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<int>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_LatencyRound(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Listeners listeners(50);
  async::OffloadPool pool(static_cast<size_t>(threads));
  async::VirtualLoop loop;
  int64_t unreachable = 0;
  for (auto _ : state) {
    std::vector<async::TaskHandle<Latency>> round;
    // Every task is spawned before the loop runs, so the measurements of a round compete for the
    // pool together. run() has to come before the get() calls below.
    for (int port : listeners.ports()) round.push_back(async::spawn(loop, LatencyMeter::measure(pool, "127.0.0.1", port)));
    loop.run();
    // Adds up over all iterations, so the counter is a total and not a figure per round.
    for (auto& h : round) unreachable += h.get().reachable ? 0 : 1;
  }
  state.counters["threads"] = threads;
  state.counters["unreachable"] = static_cast<double>(unreachable);
  // 50 matches the number of listeners: an item is one location, so 10 rounds count as 500.
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_LatencyRound)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

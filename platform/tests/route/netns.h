#pragma once
// A network namespace of the test's own (its name carries the pid and a
// counter), deleted with everything in it when the object goes, also when
// the test fails half-way; and a way to run code inside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tivane::platform::testing {

inline int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ShOutput(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

class Netns {
 public:
  explicit Netns(const std::string& stem) {
    static std::atomic<int> counter{0};
    name_ = stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ok_ = geteuid() == 0 && Sh("ip netns add " + name_ + " 2>/dev/null") == 0;
    if (ok_) Sh("ip -n " + name_ + " link set lo up");
  }
  ~Netns() {
    if (ok_) Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int sh(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  std::string output(const std::string& cmd) const { return ShOutput("ip netns exec " + name_ + " " + cmd); }

  // Runs f on a thread that has entered the namespace, and waits for it.
  void run(const std::function<void()>& f) const {
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
      close(fd);
      f();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tivane::platform::testing

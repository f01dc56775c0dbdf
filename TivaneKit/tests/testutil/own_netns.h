#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tivane::kit::testing {

// A named namespace for this process; the test's thread (and every thread
// and child it starts) lives in it until the end, when it is removed.
class OwnNetns {
 public:
  explicit OwnNetns(const std::string& prefix) : name_(prefix + std::to_string(getpid())) {
    if (geteuid() != 0) return;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (std::system(("ip netns add " + name_).c_str()) != 0) return;
    added_ = true;
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered_ = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    entered_ = entered_ && std::system("ip link set lo up") == 0;
  }
  ~OwnNetns() {
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
    if (added_) std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  bool ready() const { return entered_; }
  // Drops every packet to a loopback TCP port, silently.
  bool drop(int port) {
    std::string rules = "nft -f - <<'EOF'\ntable inet appkit_own {\n chain input {\n  type filter hook input priority 0;\n"
                        "  tcp dport " + std::to_string(port) + " drop\n }\n}\nEOF\n";
    return std::system(rules.c_str()) == 0;
  }

 private:
  std::string name_;
  int original_ = -1;
  bool added_ = false;
  bool entered_ = false;
};

}  // namespace tivane::kit::testing

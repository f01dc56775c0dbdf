#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/internet/test_util.h"

namespace korrin::transport::internet::testing {

// Two network namespaces joined by two veth pairs, all removed when the
// object goes, also when a test fails half-way:
//
//   client: c1 10.201.1.1/24 ---- p1 10.201.1.2/24 :peer
//           c2 10.201.2.1/24 ---- p2 10.201.2.2/24
//   peer: service addresses 10.201.9.1 and 10.201.9.2 on lo
//   client: default via 10.201.1.2 dev c1 metric 100,
//           default via 10.201.2.2 dev c2 metric 200 (only for sockets bound to c2)
//
// Traffic stays inside the two namespaces. Names carry the pid and a
// counter, so parallel test processes never meet.
class TwoLinkNet {
 public:
  static constexpr const char* kService1 = "10.201.9.1";
  static constexpr const char* kService2 = "10.201.9.2";

  // Null with the reason when the machine cannot (not root, tools missing).
  static std::unique_ptr<TwoLinkNet> Make(std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root";
      return nullptr;
    }
    for (const char* tool : {"ip", "nft", "socat", "ss"}) {
      if (RunProgram({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) != 0) {
        *why = std::string(tool) + " is missing";
        return nullptr;
      }
    }
    std::unique_ptr<TwoLinkNet> n(new TwoLinkNet());
    if (!n->Setup()) {
      *why = "could not build the namespaces";
      return nullptr;
    }
    return n;
  }

  ~TwoLinkNet() {
    for (pid_t p : spawned_) {
      // Each peer leads a session of its own: stop it and its forked children.
      kill(-p, SIGTERM);
      int st;
      waitpid(p, &st, 0);
    }
    // Deleting a namespace deletes the veths in it.
    Sh("ip netns del " + client_ + " 2>/dev/null");
    Sh("ip netns del " + peer_ + " 2>/dev/null");
  }

  const std::string& client() const { return client_; }
  const std::string& peer() const { return peer_; }

  static bool Sh(const std::string& cmd) { return RunProgram({"sh", "-c", cmd}) == 0; }
  bool InClientSh(const std::string& cmd) const { return Sh("ip netns exec " + client_ + " " + cmd); }
  std::string ClientOutput(const std::string& cmd) const {
    std::string out;
    if (FILE* f = popen(("ip netns exec " + client_ + " " + cmd).c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    return out;
  }

  // Starts a program inside the peer namespace, in a session of its own so
  // that no signal it sends or passes on reaches the test's process group;
  // it is stopped with the net.
  bool SpawnInPeer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawnp(&pid, "ip", &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    spawned_.push_back(pid);
    return true;
  }

  // Runs fn on a thread of its own that has entered the client namespace;
  // sockets it (and threads it starts) makes live there.
  template <class F>
  auto InClient(F fn) -> decltype(fn()) {
    auto task = std::async(std::launch::async, [&] {
      int fd = open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      EXPECT_TRUE(entered) << "setns into " << client_;
      return fn();
    });
    return task.get();
  }

 private:
  TwoLinkNet() {
    static int counter = 0;
    std::string base = "tvs-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    client_ = base + "-c";
    peer_ = base + "-p";
  }

  bool Setup() {
    const std::string c = "ip -n " + client_ + " ", p = "ip -n " + peer_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + client_,
        "ip netns add " + peer_,
        "ip link add c1 netns " + client_ + " type veth peer name p1 netns " + peer_,
        "ip link add c2 netns " + client_ + " type veth peer name p2 netns " + peer_,
        c + "addr add 10.201.1.1/24 dev c1",
        c + "addr add 10.201.2.1/24 dev c2",
        p + "addr add 10.201.1.2/24 dev p1",
        p + "addr add 10.201.2.2/24 dev p2",
        p + "addr add 10.201.9.1/32 dev lo",
        p + "addr add 10.201.9.2/32 dev lo",
        c + "link set lo up",
        c + "link set c1 up",
        c + "link set c2 up",
        p + "link set lo up",
        p + "link set p1 up",
        p + "link set p2 up",
        c + "route add default via 10.201.1.2 dev c1 metric 100",
        c + "route add default via 10.201.2.2 dev c2 metric 200",
    };
    for (const auto& s : steps) {
      if (!Sh(s)) {
        ADD_FAILURE() << "failed: " << s;
        return false;
      }
    }
    return true;
  }

  std::string client_, peer_;
  std::vector<pid_t> spawned_;
};

}  // namespace korrin::transport::internet::testing

// Declares `net`, a fresh TwoLinkNet, or skips the test when the machine
// cannot build one (and fails it when building went wrong half-way).
#define NEED_NET(net)                                                          \
  std::string why;                                                             \
  auto net = ::korrin::transport::internet::testing::TwoLinkNet::Make(&why);   \
  if (!net) {                                                                  \
    if (HasFailure()) return;                                                  \
    GTEST_SKIP() << why;                                                       \
  }

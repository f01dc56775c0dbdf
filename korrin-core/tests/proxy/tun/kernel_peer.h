#pragma once

// The Linux kernel as the stack's peer: a network namespace of its own (the
// name carries the pid and a counter) holding the TUN interface utun7, which
// the device layer opens and configures itself; the stack under test reads
// and writes its descriptor from the test process. Everything the kernel
// sends to 198.51.100.0/24 or fd77::/64 reaches the stack. The namespace is
// removed when the object goes, also when a test fails half-way.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/task/pool.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tun_darwin.h"

namespace korrin::proxy::tun::testing {

inline int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class KernelPeer {
 public:
  static constexpr const char* kIfName = "utun7";

  // Null with the reason when the machine cannot (not root, no TUN driver).
  // With segment, the interface offloads TCP segmentation (virtio header).
  // With queues, the engine's way: the interface is made multi-queue apart
  // from the stack's device, which adopts its descriptor and may then read
  // it on every worker.
  static std::unique_ptr<KernelPeer> Make(std::string* why, bool segment = false,
                                          bool queues = false) {
    if (geteuid() != 0) {
      *why = "needs root";
      return nullptr;
    }
    struct stat st;
    if (stat("/dev/net/tun", &st) != 0) {
      *why = "/dev/net/tun is missing";
      return nullptr;
    }
    std::unique_ptr<KernelPeer> k(new KernelPeer());
    k->segment_ = segment;
    k->queues_ = queues;
    if (!k->Setup()) {
      if (why->empty()) *why = "could not build the namespace";
      return nullptr;
    }
    return k;
  }

  ~KernelPeer() {
    if (stack_) stack_->Close();
    if (dev_) dev_->Close();
    stack_.reset();
    via_.reset();
    dev_.reset();
    if (made_) made_->Close();
    Sh("ip netns del " + ns_ + " 2>/dev/null");
  }

  const std::string& ns() const { return ns_; }
  DarwinTun& device() { return *dev_; }
  Stack& stack() { return *stack_; }

  // The peer keeps the handler until the stack and its flow tasks are gone.
  // before_start plugs things into the stack before its reader runs; via is
  // a device in front of the TUN device, which the stack then uses.
  void StartStack(StackOptions o, std::unique_ptr<ConnectionHandler> h,
                  const std::function<void(Stack&)>& before_start = {},
                  std::unique_ptr<Tun> via = nullptr) {
    handler_ = std::move(h);
    via_ = std::move(via);
    o.handler = handler_.get();
    stack_ = Stack::NewStack(common::context::Background(), via_ ? *via_ : *dev_, std::move(o));
    if (before_start) before_start(*stack_);
    stack_->Start();
  }

  // Runs a shell command inside the namespace; its exit status.
  int InNsSh(const std::string& cmd) const { return Sh("ip netns exec " + ns_ + " " + cmd); }

  // Runs fn on a thread that has entered the namespace.
  template <class F>
  auto InNs(F fn) -> decltype(fn()) {
    auto task = std::async(std::launch::async, [&] {
      int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      EXPECT_TRUE(entered) << "setns into " << ns_;
      return fn();
    });
    return task.get();
  }

 private:
  KernelPeer() {
    static int counter = 0;
    ns_ = "tvtun-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  bool Setup() {
    if (Sh("ip netns add " + ns_) != 0) return false;
    auto dev = queues_ ? InNs([&] { return MakeQueued(); })
                       : InNs([&] { return NewTun({kIfName, 1500, {}, segment_}); });
    if (!dev.ok()) {
      ADD_FAILURE() << "NewTun: " << dev.err()->Error();
      return false;
    }
    dev_ = std::move(dev).value();
    const std::string ip = "ip -n " + ns_ + " ";
    for (const std::string& s : {
             ip + "link set lo up",
             ip + "link set " + kIfName + " txqueuelen 10000",
             ip + "route add 198.51.100.0/24 dev " + kIfName,
             ip + "-6 addr add fd77::1/64 dev " + kIfName + " nodad",
         }) {
      if (Sh(s) != 0) {
        ADD_FAILURE() << "failed: " << s;
        return false;
      }
    }
    return true;
  }

  // The interface as the helper makes it, on the calling thread's namespace:
  // NewTun's addresses, adopted as the engine adopts it.
  Result<std::unique_ptr<DarwinTun>> MakeQueued() {
    namespace ptun = tivane::platform::tun;
    const std::array<std::uint8_t, 4> local{169, 254, 10, 2}, peer{169, 254, 10, 1};
    int e = ptun::Device::Open(kIfName, &made_, segment_, true);
    if (e == 0) e = ptun::SetMTU(kIfName, 1500);
    if (e == 0) e = ptun::SetIPv4(kIfName, local, peer, 30);
    if (e == 0) e = ptun::SetUp(kIfName);
    if (e != 0) return SystemError("the multi-queue interface", -e);
    auto dev = AdoptTun(made_->fd());
    common::fiber::Runtime* rt = common::task::TaskRuntime();
    if (dev.ok() && rt != nullptr) {
      error why;
      (*dev)->AttachQueues(rt->Workers(), &why);
      if (why) return why;
    }
    return dev;
  }

  std::string ns_;
  bool segment_ = false;
  bool queues_ = false;
  std::unique_ptr<tivane::platform::tun::Device> made_;  // queues_ only
  std::unique_ptr<DarwinTun> dev_;
  std::unique_ptr<Tun> via_;
  std::unique_ptr<ConnectionHandler> handler_;
  std::unique_ptr<Stack> stack_;
};

}  // namespace korrin::proxy::tun::testing

#define NEED_KERNEL_PEER(k, ...)                                             \
  std::string why;                                                           \
  auto k = ::korrin::proxy::tun::testing::KernelPeer::Make(&why, ##__VA_ARGS__); \
  if (!k) {                                                                  \
    if (HasFailure()) return;                                                \
    GTEST_SKIP() << why;                                                     \
  }

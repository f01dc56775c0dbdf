// The engine's device read on fibers: each queue's reader waits through a
// registration with its worker's epoll made once, which must go before the
// queue closes: the creator of the interface keeps its file open, and epoll
// keeps a registration as long as the file lives.
#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fiber/runtime.h"
#include "kernel_peer.h"
#include "testutil/epoll_registrations.h"

namespace korrin::proxy::tun {
namespace {

// Registrations of TUN files in the epolls of this process: the lines of
// each epoll's fdinfo whose target is a file of /dev/net/tun.
int TunRegistrations() {
  struct stat tun;
  if (stat("/dev/net/tun", &tun) != 0) return -1;
  std::ostringstream ino;
  ino << "ino:" << std::hex << tun.st_ino;
  int n = 0;
  for (const auto& r : testutil::EpollRegistrations())
    if (r.line.find(ino.str() + " ") != std::string::npos) ++n;
  return n;
}

// Pings need no flow handler; a flow that comes anyway ends at once.
class QueueTestFlows final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn>, common::net::Destination) override {}
};

TEST(TunQueueRoot, ReadersKeepOneRegistrationAQueueAndDropItAtClose) {
  NEED_KERNEL_PEER(k, true, true);
  common::fiber::Runtime* rt = common::task::TaskRuntime();
  if (rt == nullptr || rt->Workers() < 2) GTEST_SKIP() << "one worker: the reader is a thread";
  StackOptions o;
  o.mtu = 1500;
  k->StartStack(std::move(o), std::make_unique<QueueTestFlows>());
  const int queues = static_cast<int>(k->stack().readers());
  ASSERT_GT(queues, 1);
  // Pings apart in time: the readers wait again and again between them.
  EXPECT_EQ(k->InNsSh("ping -q -c 20 -i 0.02 -W 2 198.51.100.1 >/dev/null"), 0);
  EXPECT_EQ(k->InNsSh("ping -q -c 5 -i 0.1 -W 2 -s 3000 198.51.100.9 >/dev/null"), 0);
  EXPECT_EQ(TunRegistrations(), queues);
  // Close wakes every reader waiting on an idle queue, and takes the
  // registrations away although the interface's file is still open.
  k->stack().Close();
  EXPECT_EQ(k->device().Close(), nullptr);
  EXPECT_EQ(TunRegistrations(), 0);
}

}  // namespace
}  // namespace korrin::proxy::tun

#include "proxy/vless/outbound/preconnect.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "platform/sync/mutex.h"
#include "testutil/epoll_registrations.h"
#include "testutil/socket_conn.h"
#include "testutil/task_runtime.h"
#include "transport/internet/socket_conn.h"

namespace korrin::proxy::vless::outbound {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;

// Dials loopback pairs (keeping the far ends) or fails while `fail` is set.
struct Dials {
  std::atomic<int> count{0};
  std::atomic<bool> fail{false};
  tivane::platform::sync::Mutex mu;
  std::vector<std::shared_ptr<testutil::SocketConn>> far GUARDED_BY(mu);

  PreconnectDial Fn() {
    return [this](const Context&) -> Result<std::shared_ptr<net::Conn>> {
      ++count;
      if (fail) return common::errors::New("dial failed");
      auto [a, b] = testutil::TcpPair();
      tivane::platform::sync::MutexLock lock(mu);
      far.push_back(b);
      return std::shared_ptr<net::Conn>(a);
    };
  }
  std::shared_ptr<testutil::SocketConn> Far(std::size_t i) {
    tivane::platform::sync::MutexLock lock(mu);
    return far.at(i);
  }
};

void Settle(PreconnectPool& p) {
  for (int i = 0; i < 5000 && p.InFlight() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(p.InFlight(), 0u);
}

// True when the far end sees the connection closed.
bool Closed(testutil::SocketConn& far) {
  std::uint8_t b[1];
  auto r = far.Read(b);
  return r.n == 0 && r.err;
}

TEST(PreconnectPool, KeepsAtMostTwoSpares) {
  for (auto [testpre, want] : {std::pair{1u, 1u}, {2u, 2u}, {5u, 2u}}) {
    SCOPED_TRACE(testpre);
    common::clock::FakeClock clk;
    Dials d;
    PreconnectPool p(testpre, d.Fn(), clk);
    EXPECT_EQ(p.Take(), nullptr);  // the first flow dials itself
    Settle(p);
    EXPECT_EQ(p.Ready(), want);
    EXPECT_EQ(d.count.load(), static_cast<int>(want));
  }
}

TEST(PreconnectPool, SparesEndWithTheirLife) {
  common::clock::FakeClock clk;
  Dials d;
  PreconnectPool p(2, d.Fn(), clk);
  EXPECT_EQ(p.Take(), nullptr);
  Settle(p);
  ASSERT_EQ(p.Ready(), 2u);
  clk.Advance(19s);
  EXPECT_EQ(p.Ready(), 2u);
  clk.Advance(21s + 1ms);
  EXPECT_EQ(p.Ready(), 0u);
  EXPECT_TRUE(Closed(*d.Far(0)));
  EXPECT_TRUE(Closed(*d.Far(1)));
  EXPECT_EQ(d.count.load(), 2);  // an expired spare is replaced only on demand
}

TEST(PreconnectPool, ProbeDiscardsASpareThatHeardFromTheServer) {
  common::clock::FakeClock clk;
  Dials d;
  PreconnectPool p(2, d.Fn(), clk);
  EXPECT_EQ(p.Take(), nullptr);
  Settle(p);
  ASSERT_EQ(p.Ready(), 2u);
  // Both spares hear from the server (the order the pool keeps them in is
  // the order their dials finished, which the test does not control).
  const std::uint8_t alert[1] = {0x15};
  ASSERT_EQ(d.Far(0)->Write(alert).err, nullptr);
  ASSERT_EQ(d.Far(1)->Write(alert).err, nullptr);
  // Until both bytes were acknowledged, so that they wait at the spares.
  for (int i = 0; i < 2; ++i) {
    int queued = 1;
    for (int t = 0; t < 2000 && (ioctl(d.Far(i)->fd(), SIOCOUTQ, &queued) != 0 || queued > 0); ++t)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queued, 0) << i;
  }
  // Neither dead spare is handed out; the demand's refill may already be
  // ready by the time both were probed, and then it is the one given.
  auto first = p.Take();
  Settle(p);
  EXPECT_TRUE(Closed(*d.Far(0)));
  EXPECT_TRUE(Closed(*d.Far(1)));
  // One refill for the demand, none for the retries after the dead spares.
  EXPECT_EQ(d.count.load(), 3);
  // The refilled spare is handed out (then or next), still open.
  auto c = first ? first : p.Take();
  ASSERT_NE(c, nullptr);
  const std::uint8_t x[1] = {1};
  ASSERT_EQ(c->Write(x).err, nullptr);
  std::uint8_t got[1];
  EXPECT_EQ(d.Far(2)->Read(got).n, 1u);
  Settle(p);
}

// What the server did to a spare since its handshake, and whether the spare
// is still handed out. The probe's wait is an hour, so a spare handed out, or
// discarded, without it shows that no take waits when it need not.
TEST(PreconnectPool, QuietSparesNeedNoWait) {
  struct Case {
    const char* name;
    void (*server)(testutil::SocketConn& far);
    bool handed_out;
  } cases[] = {
      {"quiet", [](testutil::SocketConn&) {}, true},
      {"closed", [](testutil::SocketConn& far) { ASSERT_EQ(::shutdown(far.fd(), SHUT_WR), 0); },
       false},
      {"sent a byte",
       [](testutil::SocketConn& far) {
         const std::uint8_t alert[1] = {0x15};
         ASSERT_EQ(far.Write(alert).err, nullptr);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::clock::FakeClock clk;
    Dials d;
    PreconnectPolicy policy;
    policy.check = std::chrono::hours(1);
    PreconnectPool p(1, d.Fn(), clk, policy);
    EXPECT_EQ(p.Take(), nullptr);
    Settle(p);
    ASSERT_EQ(p.Ready(), 1u);
    c.server(*d.Far(0));
    int queued = 1;
    for (int t = 0; t < 2000 && (ioctl(d.Far(0)->fd(), SIOCOUTQ, &queued) != 0 || queued > 0); ++t)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queued, 0);
    auto got = p.Take();
    Settle(p);
    if (c.handed_out) {
      ASSERT_NE(got, nullptr);
      const std::uint8_t x[1] = {7};
      ASSERT_EQ(got->Write(x).err, nullptr);
      std::uint8_t b[1];
      EXPECT_EQ(d.Far(0)->Read(b).n, 1u);
    } else {
      EXPECT_TRUE(Closed(*d.Far(0)));
    }
  }
}

// The epolls of this process that hold a registration of fd.
std::vector<int> EpollsHolding(int fd) {
  std::vector<int> found;
  for (const auto& r : testutil::EpollRegistrations())
    if (r.fd == fd) found.push_back(r.epoll);
  return found;
}

// A spare is dialled, and waited on, by a fill task on one worker and taken
// by a flow on another: the flow's waits are registered where it runs. Left
// with the filler's worker, every wait of the flow added and removed a
// registration of its own, and each event of the socket woke both workers.
TEST(PreconnectPool, ATakenSpareWaitsOnTheTakersWorker) {
  common::fiber::Runtime rt({.workers = 2});
  testutil::UsingRuntime using_rt(rt);

  // Far ends by dial, near ends of the first one.
  tivane::platform::sync::Mutex mu;
  std::vector<int> far;
  std::atomic<int> first_near{-1};
  std::atomic<std::size_t> dial_worker{99};
  PreconnectDial dial = [&](const Context&) -> Result<std::shared_ptr<net::Conn>> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
      return common::errors::New("socketpair");
    auto c = transport::internet::SocketConn::New(sv[0], net::SocketAddr::Kind::Unix);
    if (!c.ok()) {
      ::close(sv[1]);
      return c.err();
    }
    {
      tivane::platform::sync::MutexLock lock(mu);
      far.push_back(sv[1]);
    }
    int none = -1;
    if (first_near.compare_exchange_strong(none, sv[0]))
      dial_worker = common::fiber::CurrentWorkerIndex().value_or(99);
    // A handshake's read: the byte comes after the read has begun to wait.
    std::thread server([fd = sv[1]] {
      std::this_thread::sleep_for(20ms);
      (void)!::write(fd, "h", 1);
    });
    std::uint8_t b[1];
    auto r = (*c)->Read(b);
    server.join();
    if (r.n != 1) return common::errors::New("no handshake byte");
    return std::shared_ptr<net::Conn>(*c);
  };
  PreconnectPolicy policy;
  policy.check = std::chrono::hours(1);
  PreconnectPool p(1, std::move(dial), common::clock::System(), policy);

  // A first take on worker 0 finds nothing and starts the fill there.
  std::promise<void> asked;
  ASSERT_TRUE(rt.SpawnOn(0, [&] {
                  EXPECT_EQ(p.Take(), nullptr);
                  asked.set_value();
                }).ok());
  asked.get_future().wait();
  Settle(p);
  ASSERT_EQ(p.Ready(), 1u);
  ASSERT_LT(dial_worker.load(), 2u);
  const int fd = first_near;
  int far_fd;
  {
    tivane::platform::sync::MutexLock lock(mu);
    far_fd = far.at(0);
  }
  const std::vector<int> filler = EpollsHolding(fd);
  ASSERT_EQ(filler.size(), 1u);

  struct Seen {
    std::size_t n = 0;
    std::vector<int> epolls;
  };
  std::promise<Seen> seen;
  ASSERT_TRUE(rt.SpawnOn(1 - dial_worker, [&] {
                  auto c = p.Take();
                  if (c == nullptr) return seen.set_value({});
                  std::thread server([far_fd] {
                    std::this_thread::sleep_for(20ms);
                    (void)!::write(far_fd, "x", 1);
                  });
                  std::uint8_t b[1];
                  auto r = c->Read(b);
                  server.join();
                  // The read's registration outlives the read where it is kept.
                  seen.set_value({r.n, EpollsHolding(fd)});
                  (void)c->Close();
                }).ok());
  Seen s = seen.get_future().get();
  EXPECT_EQ(s.n, 1u);
  ASSERT_EQ(s.epolls.size(), 1u);
  EXPECT_NE(s.epolls, filler);
  Settle(p);
  p.Close();
  tivane::platform::sync::MutexLock lock(mu);
  for (int f : far) ::close(f);
}

TEST(PreconnectPool, BackOffAfterFailedDials) {
  common::clock::FakeClock clk;
  Dials d;
  d.fail = true;
  PreconnectPool p(2, d.Fn(), clk);
  struct Step {
    common::clock::Duration advance;
    int dials;  // after a Take at that time
  } steps[] = {
      {0ms, 2},      // failures 2: no dial before +500 ms
      {499ms, 2},
      {1ms, 4},      // failures 4: +2 s
      {2s, 6},       // failures 5: +4 s from here on
      {3999ms, 6},
      {1ms, 8},
      {3s, 8},
  };
  for (auto& s : steps) {
    clk.Advance(s.advance);
    EXPECT_EQ(p.Take(), nullptr);
    Settle(p);
    EXPECT_EQ(d.count.load(), s.dials);
  }
  // One success resets the back-off.
  d.fail = false;
  clk.Advance(1s);
  EXPECT_EQ(p.Take(), nullptr);
  Settle(p);
  EXPECT_EQ(p.Ready(), 2u);
  EXPECT_NE(p.Take(), nullptr);
  Settle(p);
  EXPECT_EQ(d.count.load(), 11);
}

TEST(PreconnectPool, CloseEndsEverything) {
  common::clock::FakeClock clk;
  Dials d;
  PreconnectPool p(2, d.Fn(), clk);
  EXPECT_EQ(p.Take(), nullptr);
  Settle(p);
  p.Close();
  EXPECT_TRUE(Closed(*d.Far(0)));
  EXPECT_TRUE(Closed(*d.Far(1)));
  EXPECT_EQ(p.Take(), nullptr);
  EXPECT_EQ(d.count.load(), 2);
  EXPECT_EQ(clk.Pending(), 0u);
}

}  // namespace
}  // namespace korrin::proxy::vless::outbound

/*
 * Tests the address ordering and the staggered parallel dialing of a connection race. A scripted
 * dialer stands in for the network: it looks up what to do by address, records starts and
 * connections, and can hold an attempt until the test releases it. The race runs on its own thread
 * with a fake clock, so a test first waits for an attempt to start and for the timer to be armed,
 * and only then advances time. The outcome is read from the future, and the recorded connections
 * show who was closed.
 */
#include "transport/internet/race_dial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/signal/waitable.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using namespace std::chrono_literals;

std::vector<net::Address> Addrs(std::initializer_list<const char*> texts) {
  std::vector<net::Address> out;
  for (const char* t : texts) out.push_back(net::ParseAddress(t));
  return out;
}

std::string Text(const std::vector<net::Address>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

TEST(RaceDialOrder, SortIPs) {
  struct Case {
    std::vector<net::Address> in;
    bool v6first;
    std::uint32_t interleave;
    std::string want;
  };
  // The interleave value is how many addresses of one family go in a row before the other gets a
  // turn. With 2 and IPv4 first, two IPv4 addresses precede the IPv6 one; once a family runs out,
  // the rest of the other follows in its given order.
  const Case cases[] = {
      {Addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1"}), false, 1,
       "10.0.0.1 [2001:db8::1] 10.0.0.2 10.0.0.3"},
      {Addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1"}), false, 2,
       "10.0.0.1 10.0.0.2 [2001:db8::1] 10.0.0.3"},
      {Addrs({"2001:db8::1", "10.0.0.1", "2001:db8::2"}), true, 1,
       "[2001:db8::1] 10.0.0.1 [2001:db8::2]"},
      {Addrs({"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2"}), false, 0,
       "10.0.0.1 10.0.0.2 [2001:db8::1] [2001:db8::2]"},  // 0 never switches
      {Addrs({"10.0.0.2", "10.0.0.1"}), true, 1, "10.0.0.2 10.0.0.1"},  // one family: as given
      {Addrs({"::ffff:10.0.0.9", "2001:db8::1", "10.0.0.1"}), true, 1,
       "[2001:db8::1] 10.0.0.9 10.0.0.1"},  // mapped counts as IPv4
      {{}, false, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(SortIPs(c.in, c.v6first, c.interleave)), c.want) << Text(c.in);
  }
}

// A connection that only records whether it was closed.
struct FakeConn final : net::Conn {
  explicit FakeConn(std::string n) : name(std::move(n)) {}
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, io::ErrEOF()}; }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  error Close() override {
    closed = true;
    return nullptr;
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  error SetDeadline(clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(clock::TimePoint) override { return nullptr; }
  std::string name;
  // Atomic because the race may close the connection on its own thread while the test looks at it.
  std::atomic<bool> closed{false};
};

// What each address does when dialed.
enum class Plan {
  kFail,             // fails at once
  kConnect,          // connects at once
  kHang,             // waits for cancellation
  kConnectOnRelease, // connects once released (or fails when cancelled first)
  kFailOnRelease,    // ignores cancellation, fails once released
};

// Plays one Plan per address and keeps a record for the test. Plans are keyed by the address as
// printed, so IPv6 keys need brackets, as in "[2001:db8::1]".
class ScriptedDialer final : public SystemDialer {
 public:
  explicit ScriptedDialer(std::map<std::string, Plan> plans) : plans_(std::move(plans)) {}

  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Address&,
                                          const net::Destination& dest,
                                          const SocketConfig*) override {
    std::string ip = dest.Address.String();
    {
      std::lock_guard lock(mu_);
      starts_.push_back(ip);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      cv_.notify_all();
    }
    // Runs without mu_: Connected and the release plans lock it themselves, and holding it here
    // would also stop other attempts from overlapping.
    Result<std::shared_ptr<net::Conn>> r = Run(ctx, ip);
    std::lock_guard lock(mu_);
    --in_flight_;
    return r;
  }

  // A release is remembered, so it also works for an attempt that has not begun to wait yet.
  void Release(const std::string& ip) {
    std::lock_guard lock(mu_);
    released_.insert(ip);
    cv_.notify_all();
  }
  // Waits until n attempts have started.
  bool AwaitStarts(std::size_t n) {
    std::unique_lock lock(mu_);
    // Starts are only ever added, so a start that came before this call still counts. False means
    // the time ran out.
    return cv_.wait_for(lock, testing::kPrompt, [&] { return starts_.size() >= n; });
  }
  std::vector<std::string> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  std::shared_ptr<FakeConn> ConnOf(const std::string& ip) {
    std::lock_guard lock(mu_);
    // Null until the address has connected. The count comes first because operator[] would insert
    // an empty entry.
    return conns_.count(ip) ? conns_[ip] : nullptr;
  }

 private:
  Result<std::shared_ptr<net::Conn>> Connected(const std::string& ip) {
    auto c = std::make_shared<FakeConn>(ip);
    std::lock_guard lock(mu_);
    // Recorded before the race sees it, so the test can still inspect a connection that the race
    // drops.
    conns_[ip] = c;
    return std::shared_ptr<net::Conn>(c);
  }

  Result<std::shared_ptr<net::Conn>> Run(const Context& ctx, const std::string& ip) {
    // at() throws for an address that the script does not list.
    switch (plans_.at(ip)) {
      case Plan::kFail:
        return MakeError("refused " + ip);
      case Plan::kConnect:
        return Connected(ip);
      case Plan::kHang:
        common::signal::Wait(ctx.Done());
        return ctx.Err();
      case Plan::kConnectOnRelease:
      case Plan::kFailOnRelease: {
        bool ignore_cancel = plans_.at(ip) == Plan::kFailOnRelease;
        std::unique_lock lock(mu_);
        while (!released_.count(ip) && (ignore_cancel || !ctx.Err())) {
          // Release wakes this wait, but a cancelled context does not signal cv_, so the loop
          // looks again every 5 ms.
          cv_.wait_for(lock, 5ms);
        }
        // Connected takes mu_ itself and the mutex is not recursive, so it must be given up first.
        lock.unlock();
        if (ignore_cancel) return MakeError("late failure " + ip);
        if (!released_.count(ip)) return ctx.Err();
        return Connected(ip);
      }
    }
    return MakeError("no plan");
  }

  const std::map<std::string, Plan> plans_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> starts_;
  std::set<std::string> released_;
  std::map<std::string, std::shared_ptr<FakeConn>> conns_;
  int in_flight_ = 0, max_in_flight_ = 0;
};

SocketConfig Racing(std::uint64_t delay_ms, std::uint32_t max) {
  SocketConfig s;
  s.mutable_happy_eyeballs()->set_try_delayms(delay_ms);
  s.mutable_happy_eyeballs()->set_max_concurrent_try(max);
  s.mutable_happy_eyeballs()->set_interleave(1);
  return s;
}

struct Race {
  Race(std::map<std::string, Plan> plans, SocketConfig s, Context ctx = Context())
      : dialer(std::move(plans)), settings(std::move(s)), ctx(std::move(ctx)) {}

  void Start(std::vector<net::Address> ips) {
    // ips is copied because the parameter is gone once Start returns; the other arguments are
    // members, so the Race must stay in place while its thread runs.
    result = std::async(std::launch::async, [this, ips] {
      return TcpRaceDial(ctx, {}, ips, net::Port(443), settings, "example.test", dialer, fake);
    });
  }
  // The next attempt is due once the race has armed its timer.
  bool AwaitTimer() {
    // Waits up to about 2 s of real time. Advancing the clock before the timer exists would not
    // bring the next attempt any closer.
    for (int i = 0; i < 2000 && fake.Pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    return fake.Pending() == 1;
  }
  Result<std::shared_ptr<net::Conn>> Get() {
    EXPECT_TRUE(testing::Ready(result));
    return result.get();
  }

  clock::FakeClock fake;
  ScriptedDialer dialer;
  SocketConfig settings;
  Context ctx;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // the thread, which still uses the members above.
  std::future<Result<std::shared_ptr<net::Conn>>> result;
};

TEST(RaceDial, NextAttemptWaitsForTheDelay) {
  Race r({{"10.0.0.1", Plan::kHang}, {"10.0.0.2", Plan::kConnect}}, Racing(300, 2));
  r.Start(Addrs({"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(r.dialer.AwaitStarts(1));
  ASSERT_TRUE(r.AwaitTimer());
  r.fake.Advance(299ms);
  // Real time for a wrongly early second attempt to show itself; 299 ms of the 300 have passed on
  // the fake clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.dialer.Starts().size(), 1u);
  r.fake.Advance(1ms);
  auto c = r.Get();
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  EXPECT_EQ(dynamic_cast<FakeConn&>(**c).name, "10.0.0.2");
  EXPECT_FALSE(r.dialer.ConnOf("10.0.0.2")->closed);
  // The loser was cancelled and has reported: nothing is in flight.
  EXPECT_EQ(r.dialer.MaxInFlight(), 2);
  EXPECT_EQ(r.fake.Pending(), 0u);
}

TEST(RaceDial, FailureStartsTheNextAtOnce) {
  Race r({{"10.0.0.1", Plan::kFail}, {"[2001:db8::1]", Plan::kFail}, {"10.0.0.2", Plan::kConnect}},
         Racing(3600 * 1000, 1));
  // Interleave 1 moves the IPv6 address between the two IPv4 ones, which gives the start order
  // checked below. With a delay of an hour, only failures can move the race on.
  r.Start(Addrs({"10.0.0.1", "10.0.0.2", "2001:db8::1"}));
  auto c = r.Get();  // no clock moves: every start came from a failure
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(dynamic_cast<FakeConn&>(**c).name, "10.0.0.2");
  EXPECT_EQ(r.dialer.Starts(), (std::vector<std::string>{"10.0.0.1", "[2001:db8::1]", "10.0.0.2"}));
  EXPECT_EQ(r.dialer.MaxInFlight(), 1);  // one at a time
}

TEST(RaceDial, AllFailGivesTheLastError) {
  Race r({{"10.0.0.1", Plan::kFail}, {"10.0.0.2", Plan::kFail}}, Racing(50, 2));
  // The clock stands still, so the second attempt starts when the first fails, and its error is
  // the last one.
  r.Start(Addrs({"10.0.0.1", "10.0.0.2"}));
  auto c = r.Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err()->Error(), "refused 10.0.0.2");
}

TEST(RaceDial, LateWinnerIsClosed) {
  Race r({{"10.0.0.1", Plan::kConnectOnRelease}, {"10.0.0.2", Plan::kConnectOnRelease}},
         Racing(100, 2));
  r.Start(Addrs({"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(r.dialer.AwaitStarts(1));
  ASSERT_TRUE(r.AwaitTimer());
  r.fake.Advance(100ms);
  ASSERT_TRUE(r.dialer.AwaitStarts(2));
  // Both are released back to back and either may report first, so the checks below work out the
  // winner instead of assuming one.
  r.dialer.Release("10.0.0.2");
  r.dialer.Release("10.0.0.1");
  auto c = r.Get();
  ASSERT_TRUE(c.ok());
  std::string won = dynamic_cast<FakeConn&>(**c).name;
  std::string lost = won == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1";
  EXPECT_FALSE(r.dialer.ConnOf(won)->closed);
  // The other either connected and was closed, or saw the cancellation.
  if (auto other = r.dialer.ConnOf(lost)) {
    EXPECT_TRUE(other->closed);
  }
}

TEST(RaceDial, CallerCancelClosesEvenTheWinner) {
  auto [ctx, cancel] = common::context::WithCancel(Context());
  // The first attempt ignores cancellation and so holds the race open after the second has
  // connected, leaving time to cancel in between.
  Race r({{"10.0.0.1", Plan::kFailOnRelease}, {"10.0.0.2", Plan::kConnect}}, Racing(100, 2), ctx);
  r.Start(Addrs({"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(r.dialer.AwaitStarts(1));
  ASSERT_TRUE(r.AwaitTimer());
  r.fake.Advance(100ms);
  ASSERT_TRUE(r.dialer.AwaitStarts(2));
  // The winner is chosen but the race waits for the first attempt to report.
  for (int i = 0; i < 2000 && !r.dialer.ConnOf("10.0.0.2"); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(r.dialer.ConnOf("10.0.0.2"), nullptr);
  EXPECT_FALSE(testing::Ready(r.result, 50ms));
  // Cancel must come before the release: the other way round, the race could finish and hand out
  // the winner before it sees the cancellation.
  cancel();
  r.dialer.Release("10.0.0.1");
  auto c = r.Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), common::context::Canceled());
  EXPECT_TRUE(r.dialer.ConnOf("10.0.0.2")->closed);
}

TEST(RaceDial, CallerCancelWhileAllWait) {
  auto [ctx, cancel] = common::context::WithCancel(Context());
  Race r({{"10.0.0.1", Plan::kHang}, {"10.0.0.2", Plan::kHang}}, Racing(10, 2), ctx);
  r.Start(Addrs({"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(r.dialer.AwaitStarts(1));
  ASSERT_TRUE(r.AwaitTimer());
  r.fake.Advance(10ms);
  ASSERT_TRUE(r.dialer.AwaitStarts(2));
  // Neither attempt can end by itself, so only the cancellation reaching both lets the race
  // return.
  cancel();
  auto c = r.Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), common::context::Canceled());
}

TEST(RaceDial, NeedsTwoAddresses) {
  ScriptedDialer d({});
  clock::FakeClock fake;
  // The death test runs the call in a child process and matches its stderr. The empty script does
  // not matter, as the address count is refused before any dial.
  EXPECT_DEATH((void)TcpRaceDial(Context(), {}, Addrs({"10.0.0.1"}), net::Port(1), Racing(1, 1),
                                 "h", d, fake),
               "at least 2 ips is required to race dial");
}

}  // namespace
}  // namespace korrin::transport::internet

/*
 * Dials several addresses of one host with staggered starts and returns the first connection made.
 * SortIPs fixes the order; TcpRaceDial then loops on the calling thread over two events: fire,
 * which says another attempt may start, and results, on which each attempt's task reports. next,
 * in_flight and winner belong to that loop alone, so they need no lock. The loop returns only when
 * no attempt is in flight, so late connections are closed and not lost.
 */
#include "transport/internet/race_dial.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <thread>

#include "common/errors/errors.h"
#include "common/signal/chan.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"
#include "common/task/owned.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace signal = common::signal;

// Takes interleave addresses from one family, then as many from the other, and appends the
// remainder once either runs out. With IPv6 first and interleave 1, v6 {x, y} and v4 {a, b, c}
// give x, a, y, b, c. An interleave of 0 never matches the counter, so the first family goes out
// whole. If one family is missing, ips comes back unchanged.
std::vector<net::Address> SortIPs(const std::vector<net::Address>& ips, bool prioritizeIPv6,
                                  std::uint32_t interleave) {
  std::vector<net::Address> v4, v6;
  for (const auto& a : ips) {
    if (a.IsNone() || !a.Family().IsIP()) continue;
    (a.Family().IsIPv4() ? v4 : v6).push_back(a);
  }
  if (v4.empty() || v6.empty()) return ips;
  std::vector<net::Address> out;
  out.reserve(v4.size() + v6.size());
  bool turn6 = prioritizeIPv6;
  std::size_t i4 = 0, i6 = 0;
  std::uint32_t taken = 0;
  for (;;) {
    auto& cur = turn6 ? v6 : v4;
    auto& ci = turn6 ? i6 : i4;
    auto& other = turn6 ? v4 : v6;
    auto& oi = turn6 ? i4 : i6;
    out.push_back(cur[ci++]);
    if (ci == cur.size()) {
      out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(oi), other.end());
      return out;
    }
    if (++taken == interleave) {
      taken = 0;
      turn6 = !turn6;
    }
  }
}

namespace {

struct Attempt {
  std::shared_ptr<net::Conn> conn;
  error err;
  std::size_t index = 0;
};

std::string ListText(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) s += ' ';
    s += ips[i].String();
  }
  return s + "]";
}

void CloseIf(const std::shared_ptr<net::Conn>& c) {
  if (c) (void)c->Close();
}

}  // namespace

Result<std::shared_ptr<net::Conn>> TcpRaceDial(const Context& ctx, const net::Address& source,
                                               const std::vector<net::Address>& ips,
                                               net::Port port, const SocketConfig& settings,
                                               std::string_view host) {
  return TcpRaceDial(ctx, source, ips, port, settings, host, EffectiveSystemDialer(),
                     clock::System());
}

Result<std::shared_ptr<net::Conn>> TcpRaceDial(const Context& ctx, const net::Address& source,
                                               const std::vector<net::Address>& ips,
                                               net::Port port, const SocketConfig& settings,
                                               std::string_view host, SystemDialer& dialer,
                                               clock::Clock& clk) {
  if (ips.size() < 2) {
    std::fputs("korrin: at least 2 ips is required to race dial\n", stderr);
    std::abort();
  }
  const HappyEyeballsConfig& he = settings.happy_eyeballs();
  const std::vector<net::Address> order = SortIPs(ips, he.prioritize_ipv6(), he.interleave());
  const clock::Duration delay = std::chrono::milliseconds(he.try_delayms());
  // Callers race only with a limit; 0 would start nothing and wait forever.
  const std::uint32_t limit = std::max<std::uint32_t>(1, he.max_concurrent_try());
  errors::LogDebug(ctx, "happy eyeballs racing dial for ", std::string(host), " with IPs ",
                   ListText(order));

  // One slot per address: an attempt never waits to report.
  signal::Chan<Attempt> results(order.size());
  // Shared with the timer callback, which may outlive a stopped timer.
  auto fire = std::make_shared<signal::Notifier>();
  std::unique_ptr<clock::Timer> timer;
  // Not a structured binding: lambdas below capture both.
  auto cancellable = common::context::WithCancel(ctx);
  const Context race_ctx = cancellable.first;
  const common::context::CancelFunc cancel = cancellable.second;
  std::vector<common::task::Owned> tasks;  // destroyed first: joined before the rest goes
  tasks.reserve(order.size());

  // Also takes back a signal the timer has already given, so a later arm or failure starts from a
  // clear state.
  auto stop_timer = [&] {
    if (timer) timer->Stop();
    timer.reset();
    (void)fire->TryTake();
  };
  auto arm = [&](clock::Duration d) {
    stop_timer();
    timer = clk.AfterFunc(d, [fire] { fire->Signal(); });
  };
  auto start = [&](std::size_t i) {
    // i is copied because start returns before the task ends; the locals taken by reference
    // outlive the task, which is joined first.
    tasks.emplace_back([&, i, c = race_ctx] {
      net::Destination dest{order[i], port, net::TCP};
      auto r = dialer.Dial(c, source, dest, &settings);
      Attempt a{nullptr, nullptr, i};
      // A dial may succeed after the race is over; its connection is closed here and reported as
      // cancelled.
      if (c.Err()) {
        if (r.ok()) CloseIf(*r);
        a.err = c.Err();
      } else if (r.ok()) {
        a.conn = std::move(r).value();
      } else {
        a.err = r.err();
      }
      results.TrySend(std::move(a));
    });
  };

  // Declared after tasks, so it runs before they are joined and the cancel lets them finish early.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } on_return{[&] {
    cancel();
    stop_timer();
  }};

  std::size_t next = 0;
  std::uint32_t in_flight = 0;
  std::shared_ptr<net::Conn> winner;
  fire->Signal();  // the first attempt starts at once
  for (;;) {
    if (signal::Select({fire.get(), &results.Receive()}) == 0) {
      // A stale mark of a timer stopped while it fired starts nothing.
      if (next >= order.size() || in_flight >= limit) continue;
      start(next++);
      ++in_flight;
      // With three addresses and a limit of 2, the second start fills the limit and stops the
      // timer; the third then waits for an attempt to fail.
      if (next < order.size() && in_flight < limit) {
        arm(delay);
      } else {
        stop_timer();
      }
      continue;
    }
    Attempt a = results.Receive().Take();
    --in_flight;
    // Asks the caller's ctx, not race_ctx, which a win cancels as well. A winner already held is
    // given up here.
    if (ctx.Err()) {
      cancel();
      stop_timer();
      CloseIf(winner);
      winner.reset();
      CloseIf(a.conn);
      if (in_flight == 0) return ctx.Err();
      continue;
    }
    if (a.conn) {
      cancel();
      stop_timer();
      if (winner) {
        CloseIf(a.conn);
      } else {
        winner = std::move(a.conn);
        errors::LogDebug(ctx, "happy eyeballs established connection for ", std::string(host),
                         " with IP ", order[a.index].String());
      }
    }
    if (winner) {
      if (in_flight == 0) return winner;
      continue;
    }
    // A failure frees a slot, so the next address is tried at once instead of after the delay.
    if (next < order.size()) {
      stop_timer();
      fire->Signal();
    } else if (in_flight == 0) {
      errors::LogDebugInner(ctx, a.err, "happy eyeballs no connection established for ",
                            std::string(host));
      // The caller sees the error of the attempt that finished last.
      return a.err;
    } else {
      stop_timer();
    }
  }
}

}  // namespace korrin::transport::internet

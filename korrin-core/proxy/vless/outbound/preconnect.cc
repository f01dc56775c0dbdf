/*
 * Keeps a few connections to the server dialled ahead, so that a flow can start on one instead of
 * waiting for a dial. Take pops the oldest unexpired spare, tests it and starts tasks running
 * Fill, which dial without the lock and then add the result to ready_ with an expiry timer. The
 * list, the counters and the back-off are shared under mu_. Close cancels running dials and waits
 * for their tasks, which hold a bare pointer to the pool.
 */
#include "proxy/vless/outbound/preconnect.h"

#include <poll.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/net/raw_conn.h"
#include "common/task/pool.h"
#include "common/task/task.h"
#include "platform/crypto/random.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/stat/connection.h"

namespace korrin::proxy::vless::outbound {

namespace net = common::net;
using common::clock::Duration;
using common::clock::TimePoint;

namespace {

// The socket under a spare's layers (statistics, REALITY), or null.
net::RawConn* PreconnectSocket(const std::shared_ptr<net::Conn>& conn) {
  std::shared_ptr<net::Conn> inner = transport::internet::stat::TryUnwrapStatsConn(conn);
  net::Conn* socket = inner.get();
  if (auto* u = dynamic_cast<transport::internet::reality::UConn*>(socket)) socket = &u->raw();
  auto* sc = dynamic_cast<net::SyscallConn*>(socket);
  return sc ? &sc->Raw() : nullptr;
}

}  // namespace

// A testpre of 8 gives a limit_ of 2; 0 gives a pool that never dials. ctx_ is the parent of each
// dial's context, so cancel_ reaches all of them.
PreconnectPool::PreconnectPool(std::uint32_t testpre, PreconnectDial dial, common::clock::Clock& clk,
                               PreconnectPolicy policy)
    : dial_(std::move(dial)), limit_(std::min(testpre, kMaxSpares)), policy_(policy), clock_(clk) {
  auto [ctx, cancel] = common::context::WithCancel(common::context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

PreconnectPool::~PreconnectPool() { Close(); }

std::size_t PreconnectPool::Ready() {
  tivane::platform::sync::MutexLock lock(mu_);
  return ready_.size();
}

std::size_t PreconnectPool::InFlight() {
  tivane::platform::sync::MutexLock lock(mu_);
  return inFlight_;
}

std::shared_ptr<net::Conn> PreconnectPool::Take() {
  bool refill = true;
  for (;;) {
    Popped p = Pop(refill);
    // One Take counts as one demand and refills once, however many dead spares it throws away.
    refill = false;
    if (p.closed || !p.conn) return nullptr;
    // The spare was dialled, and waited on, by a fill task elsewhere.
    if (net::RawConn* raw = PreconnectSocket(p.conn)) raw->Rehome();
    // The poll does not wait, so the read of up to policy_.check is spent only on a spare that is
    // not quiet. A check of zero hands spares out untested.
    if (policy_.check > Duration::zero() && !PreconnectQuiet(p.conn) &&
        !PreconnectAlive(*p.conn, policy_.check)) {
      DiscardPreconnect(p.conn);
      continue;
    }
    return p.conn;
  }
}

PreconnectPool::Popped PreconnectPool::Pop(bool refill) {
  // A timer's Stop waits for its running callback, which takes mu_: stop
  // them after the lock is released.
  std::vector<std::shared_ptr<common::clock::Timer>> stop;
  struct StopAfter {
    std::vector<std::shared_ptr<common::clock::Timer>>& t;
    ~StopAfter() {
      for (auto& x : t) x->Stop();
    }
  } stopAfter{stop};
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_) return {true, nullptr};
  const TimePoint now = clock_.Now();
  std::shared_ptr<net::Conn> found;
  while (!ready_.empty()) {
    Spare s = std::move(ready_.front());
    ready_.erase(ready_.begin());
    if (s.timer) stop.push_back(std::move(s.timer));
    // A timer can run late, so expiry is tested here too; a spare whose time equals now is already
    // too old.
    if (now < s.expires) {
      found = std::move(s.conn);
      break;
    }
    DiscardPreconnect(s.conn);
  }
  if (refill) {
    lastDemand_ = now;
    RefillLocked(now);
  }
  return {false, std::move(found)};
}

void PreconnectPool::RefillLocked(TimePoint now) {
  if (now < nextTry_) return;
  // Dials under way count as spares: with limit_ 2, one ready and one in flight start nothing.
  // Both counters rise before the task exists, so the loop ends and Close waits for it.
  while (ready_.size() + inFlight_ < limit_) {
    ++inFlight_;
    ++running_;
    try {
      common::task::Go([this] { Fill(); });
    } catch (const std::system_error&) {
      // Out of threads: no spare now; the flow dials its own.
      --inFlight_;
      --running_;
      return;
    }
  }
}

void PreconnectPool::Fill() {
  auto [ctx, release] = common::context::WithTimeout(ctx_, kPreconnectDialTimeout);
  Result<std::shared_ptr<net::Conn>> c = error(common::task::ErrNoTask());
  try {
    c = dial_(ctx);
  } catch (const std::system_error&) {
    // A dial that could not start its own tasks counts as a failed one.
  }
  release();
  tivane::platform::sync::MutexLock lock(mu_);
  --inFlight_;
  const TimePoint now = clock_.Now();
  if (!c.ok() || closed_) {
    if (c.ok()) DiscardPreconnect(*c);
    if (!c.ok() && !closed_) {
      failures_ = std::min(failures_ + 1, kMaxDialFailures);
      // Doubles from 250 ms: the first failure waits 250 ms, the third 1 s, the fifth and later
      // ones 4 s, as failures_ stops at 5.
      nextTry_ = now + kBackoffBase * (1u << (failures_ - 1));
    }
  } else {
    failures_ = 0;
    nextTry_ = {};
    const Duration life = Lifetime();
    std::shared_ptr<net::Conn> conn = *c;
    Spare s{conn, now + life, nullptr};
    s.timer = clock_.AfterFunc(life, [this, conn] { Expire(conn); });
    ready_.push_back(std::move(s));
  }
  // Done last and under the lock: Close may return, and the pool be destroyed, as soon as the lock
  // is released.
  --running_;
  fills_done_.notify_all();
}

void PreconnectPool::Expire(const std::shared_ptr<net::Conn>& conn) {
  tivane::platform::sync::MutexLock lock(mu_);
  auto it = std::find_if(ready_.begin(), ready_.end(), [&](const Spare& s) { return s.conn == conn; });
  // Pop or Close took the spare first, so it must not be closed here.
  if (it == ready_.end()) return;
  ready_.erase(it);
  DiscardPreconnect(conn);
  const TimePoint now = clock_.Now();
  // With the default warm of 0, an expired spare is not replaced until the next Take.
  if (!closed_ && policy_.warm > Duration::zero() && now - lastDemand_ < policy_.warm) {
    RefillLocked(now);
  }
}

Duration PreconnectPool::Lifetime() {
  const Duration span = policy_.ttlMax - policy_.ttlMin;
  if (span <= Duration::zero()) return policy_.ttlMin;
  const std::uint64_t r =
      tivane::platform::crypto::RandomBelow(static_cast<std::uint64_t>(span.count()) + 1);
  return policy_.ttlMin + Duration(static_cast<Duration::rep>(r));
}

void PreconnectPool::Close() {
  std::vector<Spare> spares;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      cancel_();
      spares = std::move(ready_);
      ready_.clear();
    }
  }
  for (auto& s : spares) {
    if (s.timer) s.timer->Stop();
    DiscardPreconnect(s.conn);
  }
  // A second Close also waits here, so no caller returns while a fill still runs.
  tivane::platform::sync::MutexLock lock(mu_);
  fills_done_.wait(lock, [this]() REQUIRES(mu_) { return running_ == 0; });
}

bool PreconnectQuiet(const std::shared_ptr<net::Conn>& conn) {
  std::shared_ptr<net::Conn> inner = transport::internet::stat::TryUnwrapStatsConn(conn);
  // Bytes the handshake's last read took past its records.
  if (auto* u = dynamic_cast<transport::internet::reality::UConn*>(inner.get());
      u != nullptr && !u->tls().records().buffered_input().empty())
    return false;
  net::RawConn* raw = PreconnectSocket(conn);
  if (raw == nullptr) return false;
  bool quiet = false;
  error e = raw->Control([&](int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // Only 0, nothing pending, is quiet; an event or a failed poll (-1) is not.
    quiet = ::poll(&p, 1, 0) == 0;
  });
  return e == nullptr && quiet;
}

bool PreconnectAlive(net::Conn& conn, Duration deadline) {
  if (conn.SetReadDeadline(common::clock::System().Now() + deadline)) return false;
  std::uint8_t b[1];
  auto r = conn.Read(b);
  // A byte read here cannot be given back to the flow, so it makes the spare unusable.
  if (r.n != 0 || !Is(r.err, net::ErrDeadline())) return false;
  // Left set, the deadline would make the flow's own reads fail.
  return !conn.SetReadDeadline(TimePoint{});
}

void DiscardPreconnect(const std::shared_ptr<net::Conn>& conn) {
  if (!conn) return;
  auto inner = transport::internet::stat::TryUnwrapStatsConn(conn);
  if (auto* u = dynamic_cast<transport::internet::reality::UConn*>(inner.get())) {
    (void)u->raw().Close();
    return;
  }
  (void)inner->Close();
}

}  // namespace korrin::proxy::vless::outbound

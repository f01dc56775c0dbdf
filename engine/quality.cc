/*
 * Checks from time to time whether the proxy still carries data at a usable rate, and marks an
 * epoch degraded when it repeatedly does not. checkQuality claims a turn from qualityDue,
 * downloads a file of known size with runQualityTransfer and passes the verdict to qualityRecord,
 * where the streak decides. Schedule and streak sit in one value behind quality_mu, which is not
 * held during the transfer; a result carries its epoch so that a late one is dropped.
 */
#include "engine/quality.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "platform/sync/sync.h"

namespace tivane::engine {

namespace kctx = korrin::common::context;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstDelay = 60s;      // after an epoch's first successful health probe
constexpr auto kInterval = 300s;       // between transfers
constexpr auto kSoonInterval = 60s;    // while a slow run builds up
constexpr auto kRunWindow = 600s;      // a slow run's results lie within this of its first
constexpr auto kDegradedSpread = 120s;  // ... and spread over at least this
constexpr int kDegradedCount = 3;
constexpr auto kTransferLimit = 4s;
constexpr double kSlowMinSeconds = 1.0;
constexpr double kSlowBytesPerSecond = 32768.0;

tivane::platform::sync::Mutex quality_mu;  // the quality lock
qualityState quality GUARDED_BY(quality_mu);

korrin::common::clock::Clock& scheduleClock(const ProbeSettings& s) {
  return s.clock ? *s.clock : korrin::common::clock::System();
}

}  // namespace

bool qualityStreak::observe(qualityResult result, int target, TimePoint now) {
  switch (result) {
    case qualityResult::ok:
      *this = qualityStreak{};
      return false;
    case qualityResult::slow:
      // A slow result more than 600 s after the first starts a new run but leaves degraded set;
      // here only an ok result clears it.
      if (count == 0 || now - first > kRunWindow) {
        count = 0;
        first = now;
        destinations = 0;
      }
      ++count;
      if (target >= 0 && target < 64) destinations |= std::uint64_t{1} << target;
      // Slow results at 0 s (target 0), 60 s (target 1) and 120 s (target 0) give a count of 3,
      // both target bits and a spread of exactly 120 s, so the third sets degraded. From then on
      // slow results return false, and checks fall back to the 300 s interval.
      if (count >= kDegradedCount && destinations == 0b11 && now - first >= kDegradedSpread) degraded = true;
      return !degraded;
    case qualityResult::unknown:
      return false;
  }
  return false;
}

std::pair<int, bool> qualityDue(int64_t epoch, TimePoint now) {
  tivane::platform::sync::MutexLock lock(quality_mu);
  if (epoch != quality.epoch) quality = qualityState{epoch, now + kFirstDelay, 0, {}};
  if (now < quality.next) return {0, false};
  // The turn is claimed before the transfer runs, so another probe arriving meanwhile finds
  // nothing due. A new epoch does not get this far on its first call, as its next was just set 60
  // s ahead.
  quality.next = now + kInterval;
  int target = quality.turn % 2;
  ++quality.turn;
  return {target, true};
}

void qualityRecord(int64_t epoch, qualityResult result, int target, TimePoint now) {
  tivane::platform::sync::MutexLock lock(quality_mu);
  if (epoch != quality.epoch) return;
  if (quality.streak.observe(result, target, now)) quality.next = now + kSoonInterval;
}

bool qualityDegraded(int64_t epoch) {
  tivane::platform::sync::MutexLock lock(quality_mu);
  return quality.epoch == epoch && quality.streak.degraded;
}

void ResetHealthQuality() {
  tivane::platform::sync::MutexLock lock(quality_mu);
  quality = qualityState{};
}

qualityState qualitySnapshot() {
  tivane::platform::sync::MutexLock lock(quality_mu);
  return quality;
}

qualityResult runQualityTransfer(const Context& ctx, const std::string& host, const std::string& port,
                                 const probeDial& dial, std::shared_ptr<const ptls::RootStore> roots) {
  auto [tctx, tcancel] = kctx::WithTimeout(ctx, kTransferLimit);
  qualityResult result = qualityResult::unknown;
  healthConnectionSlot slot;
  {
    contextWatcher watcher(tctx, [&slot] { slot.close(); });
    probeExchange exchange(probeRequest{host, port, "/v1/quality-probe", "Tivane-Quality/1", std::move(roots)},
                           [&](const Context& c, const std::string& address) -> Result<ConnPtr> {
                             Result<ConnPtr> conn = dial(c, address);
                             if (!conn.ok()) return conn.err();
                             return slot.adopt(std::move(*conn));
                           });
    if (!exchange.Send(tctx) && exchange.head().status == 200 &&
        exchange.head().contentLength == kQualityProbeBytes) {
      const auto started = std::chrono::steady_clock::now();
      int64_t got = 0;
      error failed;
      // On the heap: the probe runs on a fiber, whose guard page is smaller.
      std::vector<std::uint8_t> chunk(16384);
      while (got <= kQualityProbeBytes) {  // a limit of one byte more than the file
        Result<std::size_t> n = exchange.ReadBody(chunk);
        if (!n.ok()) {
          failed = n.err();
          break;
        }
        if (*n == 0) break;
        got += static_cast<int64_t>(*n);
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // A full file is ok whatever its rate. Slow needs an expired deadline, at least 1 s of body
      // time and under 32768 bytes per second: 60000 bytes in 3 s is 20000 and counts, while a
      // head that came 3.5 s into the 4 s leaves too little time and stays unknown.
      if (!failed && got == kQualityProbeBytes) {
        result = qualityResult::ok;
      } else if (tctx.Err() == kctx::DeadlineExceeded() && ctx.Err() != kctx::Canceled() &&
                 elapsed >= kSlowMinSeconds && static_cast<double>(got) / elapsed < kSlowBytesPerSecond) {
        result = qualityResult::slow;
      }
    }
    watcher.finish();
  }
  // Closes the connection after a normal finish too; if the watcher has already done so, this does
  // nothing.
  slot.close();
  tcancel();
  return result;
}

Result<ConnPtr> dialQualityProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host,
                                 const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return korrin::MakeError("bad quality port");
  }
  return dialProxy(ctx, instance, host, static_cast<std::uint16_t>(value));
}

void checkQuality(const Context& ctx, korrin::core::Instance& instance, int64_t epoch) {
  const ProbeSettings settings = CurrentProbeSettings();
  // One time serves both qualityDue and qualityRecord, so intervals and the streak's spread run
  // from start to start, not from the end of a transfer.
  const TimePoint now = scheduleClock(settings).Now();
  auto [target, due] = qualityDue(epoch, now);
  if (!due) return;
  const qualityTarget& t = settings.qualityTargets[static_cast<size_t>(target)];
  qualityResult result = runQualityTransfer(
      ctx, t.host, t.port,
      [&](const Context& c, const std::string&) { return dialQualityProxy(c, instance, t.host, t.port); },
      settings.roots);
  // The claimed turn stays spent: within this epoch the next check is still 300 s after this one's
  // start and uses the other target.
  if (ctx.Err() == kctx::Canceled()) return;  // a cancelled probe records nothing
  qualityRecord(epoch, result, target, now);
}

}  // namespace tivane::engine

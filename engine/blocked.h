#pragma once

// Blocked-name counting: the engine watches the DNS answers that leave its
// resolver outbound "dns-out". An answer that a name on the ad or tracker
// list does not exist counts as an ad or a tracker; an answer with the
// address 0.0.0.0 counts as malicious. Each name counts at most once per
// local day and kind; the counts are taken and zeroed by the reporter.
//
// Inspection never changes, delays (beyond its parsing) or drops an answer.
// The lists are built once per start and only read afterwards; the counters
// are under their own lock.

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/geodata/geodat.pb.h"
#include "core/core.h"
#include "features/outbound/outbound.h"
#include "platform/sync/sync.h"

namespace tivane::engine {

struct Params;

using korrin::error;
using korrin::common::clock::WallTime;

// Distinct names a day remembers; beyond it names are still counted, but
// repeats are counted again.
inline constexpr std::size_t kMaxSeenKeys = 8192;

class siteMatcher {
 public:
  siteMatcher() = default;
  // The name must already be in lower case.
  bool match(std::string_view name) const;

 private:
  friend siteMatcher newSiteMatcher(std::span<const korrin::common::geodata::Domain> domains);
  std::unordered_set<std::string> full_;
  std::unordered_set<std::string> suffix_;
  std::vector<std::string> keyword_;
  std::vector<std::shared_ptr<const re2::RE2>> pattern_;
};

// Keyword, suffix and full rules are lowered; a regular expression that
// does not compile is skipped.
siteMatcher newSiteMatcher(std::span<const korrin::common::geodata::Domain> domains);

struct blockLists {
  siteMatcher ads;
  siteMatcher trackers;
  // 't' when the trackers match, else 'a' when the ads match, else 0.
  char kind(std::string_view name) const;
};

// The counts since the last report and the keys ("a name", "t name",
// "m name") counted on the current local day.
class blockedCounters {
 public:
  void countRefused(const std::string& name, char kind, WallTime now);
  // "ads=%d trackers=%d malicious=%d", then the counts are zero; the day's
  // keys stay.
  std::string take();

 private:
  tivane::platform::sync::Mutex mu_;  // the blocked lock
  int64_t ads_ GUARDED_BY(mu_) = 0;
  int64_t trackers_ GUARDED_BY(mu_) = 0;
  int64_t malicious_ GUARDED_BY(mu_) = 0;
  std::string day_ GUARDED_BY(mu_);
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);  // at most kMaxSeenKeys
};

// The process's counters, which the reporter takes.
blockedCounters& processBlockedCounters();
std::string TakeBlocked();

// Counts at most one name of one DNS answer (UDP, or TCP with its length
// prefix). Null lists: blocking is off, only malicious answers count.
void inspectAnswer(std::span<const std::uint8_t> bytes, const blockLists* lists, WallTime now,
                   blockedCounters& counters = processBlockedCounters());

// The writer the DNS outbound answers on: every buffer is inspected as one
// answer, then the list goes on unchanged.
class answerReader final : public korrin::common::buf::Writer,
                           public korrin::common::Closable,
                           public korrin::common::Interruptible {
 public:
  answerReader(std::shared_ptr<korrin::common::buf::Writer> writer, std::shared_ptr<const blockLists> lists,
               korrin::common::clock::Clock& clock, blockedCounters& counters);
  error WriteMultiBuffer(korrin::common::buf::MultiBuffer mb) override;
  // The link's end stays closable and interruptible through the wrapper.
  error Close() override;
  void Interrupt() override;

 private:
  const std::shared_ptr<korrin::common::buf::Writer> writer_;
  const std::shared_ptr<const blockLists> lists_;
  korrin::common::clock::Clock& clock_;
  blockedCounters& counters_;
};

// Wraps the resolver outbound: its tag, settings and life are the wrapped
// handler's; only the answers' writer is replaced.
class countingResolver final : public korrin::features::outbound::Handler {
 public:
  countingResolver(std::shared_ptr<korrin::features::outbound::Handler> handler,
                   std::shared_ptr<const blockLists> lists, korrin::common::clock::Clock& clock,
                   blockedCounters& counters);
  error Close() override { return handler_->Close(); }
  void Dispatch(const korrin::Context& ctx, korrin::transport::Link link) override;
  korrin::common::serial::TypedMessage ProxySettings() const override { return handler_->ProxySettings(); }
  korrin::common::serial::TypedMessage SenderSettings() const override { return handler_->SenderSettings(); }
  error Start() override { return handler_->Start(); }
  std::string Tag() const override { return handler_->Tag(); }

 private:
  const std::shared_ptr<korrin::features::outbound::Handler> handler_;
  const std::shared_ptr<const blockLists> lists_;
  korrin::common::clock::Clock& clock_;
  blockedCounters& counters_;
};

// Replaces the instance's outbound "dns-out" by a countingResolver over it
// (before the instance starts): with BLOCK=ads over the embedded ad and
// tracker lists, otherwise only malicious answers count.
error countLookups(const std::shared_ptr<korrin::core::Instance>& instance, const Params& params);
// The same on a clock and counters of the caller's.
error countLookups(korrin::core::Instance& instance, const Params& params, korrin::common::clock::Clock& clock,
                   blockedCounters& counters);
// The same with lists of the caller's (null: only malicious answers count).
error countResolverAnswers(korrin::core::Instance& instance, std::shared_ptr<const blockLists> lists,
                           korrin::common::clock::Clock& clock = korrin::common::clock::System(),
                           blockedCounters& counters = processBlockedCounters());

}  // namespace tivane::engine

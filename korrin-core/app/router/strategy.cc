/*
 * Chooses one outbound tag out of a candidate list, using the latest observation of the outbounds.
 * Round robin and random first filter the list through liveCandidates, while least ping and least
 * load walk the observation and keep the entries that are candidates. An empty string means that
 * nothing could be picked. InjectContext comes before the picks, as it stores the context used for
 * observing and logging and, where needed, requires the observatory.
 */
#include "app/router/strategy.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/crypto/crypto.h"
#include "common/errors/errors.h"

namespace korrin::app::router {

namespace errors = common::errors;

namespace {

// The delay of an outbound the observatory found dead, in milliseconds.
constexpr std::int64_t kDeadDelay = 99999999;

// Drops the candidates the observation reports not alive; keeps all when
// there is no observation.
std::vector<std::string> liveCandidates(const ObservatoryRef& ref, const korrin::Context& ctx,
                                        const std::vector<std::string>& candidates) {
  auto o = ref.Get();
  if (!o) return candidates;
  auto obs = ObservatoryRef::Observe(*o, ctx);
  if (!obs.ok()) return candidates;
  // The views point into obs, which stays in scope until the filtering is done. A candidate that
  // the observation doesn't mention is kept, since only tags reported as not alive land here.
  std::unordered_set<std::string_view> dead;
  for (const auto& s : (*obs)->status()) {
    if (!s.alive()) dead.insert(s.outbound_tag());
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (!dead.count(c)) out.push_back(c);
  }
  return out;
}

// Needs a non-empty vector, which both callers check first. The result refers into v, so it must
// be used or copied while v exists.
template <class T>
const T& randomOf(const std::vector<T>& v) {
  return v[static_cast<std::size_t>(common::crypto::RandBetween(0, static_cast<std::int64_t>(v.size())))];
}

// Whole milliseconds print as such and the rest in nanoseconds: 2000000 gives "2ms", 1500000 gives
// "1500000ns".
std::string durationText(std::int64_t ns) {
  if (ns % 1000000 == 0) return std::to_string(ns / 1000000) + "ms";
  return std::to_string(ns) + "ns";
}

}  // namespace

void RoundRobinStrategy::InjectContext(const korrin::Context& ctx) {
  ctx_ = ctx;
  // The observatory is required only when a fallback tag is set.
  if (!FallbackTag.empty()) observatory_.Require(ctx);
}

std::string RoundRobinStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto live = liveCandidates(observatory_, ctx_, candidates);
  if (live.empty()) return "";
  tivane::platform::sync::MutexLock lk(mu_);
  const std::uint64_t n = live.size();
  // The live list can shrink between calls, so the stored index is reduced to the present size
  // before use. With index_ 4 and three live outbounds, position 1 is picked and 2 is stored.
  const std::uint64_t at = index_ % n;
  index_ = (at + 1) % n;
  return live[at];
}

void RandomStrategy::InjectContext(const korrin::Context& ctx) {
  ctx_ = ctx;
  if (!FallbackTag.empty()) observatory_.Require(ctx);
}

std::string RandomStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto live = liveCandidates(observatory_, ctx_, candidates);
  if (live.empty()) return "";
  if (live.size() == 1) return live.front();
  return randomOf(live);
}

void LeastPingStrategy::InjectContext(const korrin::Context& ctx) {
  ctx_ = ctx;
  observatory_.Require(ctx);
}

std::string LeastPingStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto o = observatory_.Get();
  if (!o) {
    errors::LogError(ctx_, "observer is nil");
    return "";
  }
  auto obs = ObservatoryRef::Observe(*o, ctx_);
  if (!obs.ok()) {
    errors::LogInfoInner(ctx_, obs.err(), "cannot get observer report");
    return "";
  }
  const std::unordered_set<std::string_view> want(candidates.begin(), candidates.end());
  // Starting at the dead delay means an outbound reporting that delay or more is not picked, even
  // if marked alive. The strict comparison below keeps the first of equal delays: 80, 50, 50 picks
  // the second entry.
  std::int64_t best = kDeadDelay;
  std::string pick;
  for (const auto& s : (*obs)->status()) {
    if (s.alive() && s.delay() < best && want.count(s.outbound_tag())) {
      best = s.delay();
      pick = s.outbound_tag();
    }
  }
  return pick;
}

void LeastLoadStrategy::InjectContext(const korrin::Context& ctx) {
  ctx_ = ctx;
  observatory_.Require(ctx);
}

std::vector<node> LeastLoadStrategy::getNodes(const std::vector<std::string>& candidates) {
  auto o = observatory_.Get();
  if (!o) {
    errors::LogError(ctx_, "observer is nil");
    return {};
  }
  auto obs = ObservatoryRef::Observe(*o, ctx_);
  if (!obs.ok()) {
    errors::LogInfoInner(ctx_, obs.err(), "cannot get observation");
    return {};
  }
  const std::unordered_set<std::string_view> want(candidates.begin(), candidates.end());
  // The limit is configured in nanoseconds but delays are in milliseconds: 300000000 becomes 300,
  // and a delay of exactly 300 is already excluded. A limit of 0 turns the check off.
  const std::int64_t maxMs = settings_.maxrtt() / 1000000;
  std::vector<node> nodes;
  for (const auto& s : (*obs)->status()) {
    if (!s.alive() || (settings_.maxrtt() != 0 && s.delay() >= maxMs) ||
        !want.count(s.outbound_tag()))
      continue;
    const bool ping = s.has_health_ping();
    // The count test prevents a division by zero, and a tolerance of 0 disables the check. With
    // tolerance 0.25, one failure in four is still accepted and two in four are not.
    if (ping && s.health_ping().all() > 0 && settings_.tolerance() > 0 &&
        static_cast<double>(s.health_ping().fail()) / static_cast<double>(s.health_ping().all()) >
            settings_.tolerance())
      continue;
    node n;
    n.Tag = s.outbound_tag();
    if (ping) {
      n.CountAll = s.health_ping().all();
      n.CountFail = s.health_ping().fail();
      n.RTTAverage = s.health_ping().average();
      n.RTTDeviation = s.health_ping().deviation();
    } else {
      n.CountAll = 1;
      n.CountFail = 1;
      // Without ping statistics the single delay stands in for both figures, scaled from
      // milliseconds to nanoseconds so that it compares with the measured ones: 40 becomes
      // 40000000.
      n.RTTAverage = n.RTTDeviation = s.delay() * 1000000;
    }
    // The weight enters by its square root: a deviation of 10 ms with weight 4 costs 20 ms, and
    // weight 1 leaves it unchanged.
    n.RTTDeviationCost =
        static_cast<std::int64_t>(costs_.Apply(n.Tag, static_cast<double>(n.RTTDeviation)));
    nodes.push_back(std::move(n));
  }
  // selectLeastLoad takes a prefix of this order, so cost has to be the first key. Among otherwise
  // equal nodes the one with more samples comes first, and the tag settles the remaining ties so
  // the order doesn't depend on the observation's.
  std::sort(nodes.begin(), nodes.end(), [](const node& a, const node& b) {
    if (a.RTTDeviationCost != b.RTTDeviationCost) return a.RTTDeviationCost < b.RTTDeviationCost;
    if (a.RTTAverage != b.RTTAverage) return a.RTTAverage < b.RTTAverage;
    if (a.CountFail != b.CountFail) return a.CountFail < b.CountFail;
    if (a.CountAll != b.CountAll) return a.CountAll > b.CountAll;
    return a.Tag < b.Tag;
  });
  return nodes;
}

// Keeps a prefix of the sorted nodes, widened by the baselines. Take expected 2, costs of 10, 20,
// 30 and 40 ms and baselines of 15 and 35 ms: the first baseline covers one node, which is too
// few, the second covers three, so three are returned.
std::vector<node> LeastLoadStrategy::selectLeastLoad(const std::vector<node>& nodes) {
  if (nodes.empty()) {
    errors::LogInfo(ctx_, "least load: no qualified outbound");
    return {};
  }
  const std::int64_t expected = settings_.expected();
  if (static_cast<std::int64_t>(nodes.size()) < expected) return nodes;
  const std::size_t wanted = expected > 0 ? static_cast<std::size_t>(expected) : 1;
  if (settings_.baselines().empty()) return {nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(wanted)};
  // count carries over from one baseline to the next, so a baseline lower than an earlier one adds
  // nothing.
  std::size_t count = 0;
  for (std::int64_t b : settings_.baselines()) {
    while (count < nodes.size() && nodes[count].RTTDeviationCost < b) ++count;
    if (count >= wanted) {
      errors::LogDebug(ctx_, "applied baseline: ", durationText(b));
      break;
    }
  }
  // If no baseline covered enough nodes, the expected number is returned anyway. With expected at
  // 0 there is no such minimum, and the result is empty when no node lies below a baseline.
  if (expected > 0 && count < wanted) count = wanted;
  return {nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::string LeastLoadStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto selected = selectLeastLoad(getNodes(candidates));
  if (selected.empty()) return "";
  if (selected.size() == 1) return selected.front().Tag;
  return randomOf(selected).Tag;
}

std::vector<std::string> LeastLoadStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& n : selectLeastLoad(getNodes(candidates))) out.push_back(n.Tag);
  return out;
}

}  // namespace korrin::app::router

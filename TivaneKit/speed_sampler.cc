/*
 * Measures a tunnel interface's throughput and prepares it for display. start() spawns a loop that
 * calls Core::sample once per interval; a sample reads the byte counters, turns them and the
 * previous reading into a rate, appends it to the history and reports the change through onChange.
 * This state lives in a shared Core, which a loop turn in progress keeps alive by itself. The
 * formatting functions and points() work from finished rates and change no sampler state.
 */
#include "TivaneKit/speed_sampler.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "TivaneKit/l10n.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {

// Cut toward zero, clamped into 64 bits: a jump too large to fit is no
// reason for undefined behaviour.
int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the int64_t range, so >= is needed here; -2^63 itself fits,
  // hence the plain < below. NaN is caught first because it fails both comparisons and would reach
  // the cast.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Bytes counted between two readings, or nothing when that can't be told. With a wrap of
// 4294967296, going from 4294967000 to 200 gives 296 + 200 = 496; going from 1000 to 200 gives
// nothing, as 1000 lies in the lower half and the counter is taken to have started over.
std::optional<uint64_t> difference(uint64_t previous, uint64_t current,
                                   std::optional<uint64_t> wrap) {
  if (current >= previous) return current - previous;
  if (!wrap || *wrap <= previous) return std::nullopt;
  if (previous < *wrap / 2) return std::nullopt;  // a reset, not a wrap
  return *wrap - previous + current;
}

std::string decimal(double v, int maxDigits, const std::string& locale) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(
      icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), st));
  if (U_FAILURE(st) || !f) return std::to_string(truncated(v));
  f->setGroupingUsed(false);
  f->setMinimumIntegerDigits(1);
  f->setMinimumFractionDigits(0);
  f->setMaximumFractionDigits(maxDigits);
  f->setRoundingMode(icu::NumberFormat::kRoundHalfEven);
  icu::UnicodeString out;
  f->format(v, out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace

std::optional<Speed::Rate> Speed::between(const std::optional<Reading>& previous,
                                          const Reading& current, std::optional<uint64_t> wrap) {
  if (!previous) return std::nullopt;
  double dt = current.at - previous->at;
  // Written as a negated >= so that NaN is refused too, along with a clock that stood still, which
  // would divide by zero, and a gap too short for a steady rate.
  if (!(dt >= 0.5)) return std::nullopt;
  auto rx = difference(previous->received, current.received, wrap);
  auto tx = difference(previous->sent, current.sent, wrap);
  if (!rx || !tx) return std::nullopt;
  return Rate{truncated(static_cast<double>(*rx) / dt), truncated(static_cast<double>(*tx) / dt)};
}

std::string Speed::rate(int64_t bytes, const std::string& locale) {
  double v = static_cast<double>(std::max<int64_t>(bytes, 0));
  if (v >= 1e9) return decimal(v / 1e9, 2, locale) + " GB/s";
  if (v >= 1e6) return decimal(v / 1e6, 1, locale) + " MB/s";
  if (v >= 1e3) return decimal(v / 1e3, 1, locale) + " KB/s";
  return decimal(v, 0, locale) + " B/s";
}

std::string Speed::line(int64_t down, int64_t up, const std::string& locale) {
  return "\u2193 " + rate(down, locale) + " \u00b7 \u2191 " + rate(up, locale);
}

std::string Speed::spoken(int64_t down, int64_t up, const std::optional<std::string>& language) {
  static const char* kKey = "Download speed %@, upload speed %@";
  std::string lang = language ? *language : L10n::language();
  std::string templ = language ? L10n::tr(kKey, std::string_view(*language)) : L10n::tr(kKey);
  std::string locale = L10n::localeFor(lang);
  return formatTemplate(templ, {rate(down, locale), rate(up, locale)});
}

SpeedHistory::SpeedHistory(std::vector<Speed::Rate> r) : rates(std::move(r)) {
  // Keeps the newest: of 75 rates the first 15 go.
  if (rates.size() > kCapacity) rates.erase(rates.begin(), rates.end() - kCapacity);
}

void SpeedHistory::append(Speed::Rate r) {
  rates.push_back(r);
  if (rates.size() > kCapacity) rates.erase(rates.begin(), rates.end() - kCapacity);
}

std::optional<Speed::Rate> SpeedHistory::latest() const {
  if (rates.empty()) return std::nullopt;
  return rates.back();
}

int64_t SpeedHistory::scale() const {
  // The floor keeps a trickle from filling the chart and the divisor in points() above zero: with
  // a peak of 25000 the scale is still 50000, and that rate is drawn at 0.5.
  int64_t s = kMinimumScale;
  for (const auto& r : rates) s = std::max({s, r.down, r.up});
  return s;
}

std::vector<SpeedHistory::Point> SpeedHistory::points() const {
  std::vector<Point> out;
  if (rates.empty()) return out;
  std::vector<Speed::Rate> rs = rates;
  // A lone rate is doubled into a flat line from x 0 to x 1; without this n would be 0 and x would
  // be 0 / 0.
  if (rs.size() == 1) rs.push_back(rs[0]);
  double scale = static_cast<double>(this->scale());
  auto norm = [scale](int64_t v) {
    return std::min(static_cast<double>(std::max<int64_t>(v, 0)) / scale, 1.0);
  };
  double n = static_cast<double>(rs.size() - 1);
  for (size_t i = 0; i < rs.size(); ++i)
    out.push_back({static_cast<double>(i) / n, norm(rs[i].down), norm(rs[i].up)});
  return out;
}

std::optional<TunnelCounters::Snapshot> TunnelCounters::read(
    const std::optional<std::string>& preferred) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || !list) return std::nullopt;
  // An interface shows up in several entries, its address in one and its statistics in another, so
  // both are gathered by name and matched after the walk.
  std::vector<std::string> addressed;
  std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // This filter also holds for `preferred`: a name that doesn't begin with utun gets no
    // counters, and the choice falls to the address match.
    if (!a->ifa_name || std::string_view(a->ifa_name).substr(0, 4) != "utun") continue;
    // A TUN device has no link-layer address: its link entry, the one with
    // the statistics, comes without an address at all.
    const bool link = !a->ifa_addr || a->ifa_addr->sa_family == AF_PACKET;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char host[1025];
      if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        continue;
      // 9 is the length of kAddressPrefix and has to change with it.
      if (std::string_view(host).substr(0, 9) == kAddressPrefix)
        addressed.emplace_back(a->ifa_name);
    } else if (link && a->ifa_data) {
      // The link entry's statistics; its byte counts are 32 bits wide.
      const auto* st = static_cast<const rtnl_link_stats*>(a->ifa_data);
      counts[a->ifa_name] = {st->rx_bytes, st->tx_bytes};
    }
  }
  freeifaddrs(list);
  auto snapshot = [&](const std::string& name) -> std::optional<Snapshot> {
    auto it = counts.find(name);
    if (it == counts.end()) return std::nullopt;
    return Snapshot{name, it->second.first, it->second.second};
  };
  if (preferred) {
    if (auto s = snapshot(*preferred)) return s;
  }
  for (const auto& name : addressed) {
    if (auto s = snapshot(name)) return s;
  }
  return std::nullopt;
}

double SpeedSampler::uptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SpeedSampler::SpeedSampler(async::Executor& executor, double interval, Reader read, Clock clock)
    : executor_(executor), core_(std::make_shared<Core>()) {
  core_->interval = interval;
  core_->read = std::move(read);
  core_->clock = std::move(clock);
  // Looks up onChange at call time, so it can be set after construction. It captures `this`, which
  // is why the destructor clears it: a loop turn may still hold the Core.
  core_->changed = [this] {
    if (onChange) onChange();
  };
}

std::unique_ptr<SpeedSampler> SpeedSampler::preview(async::Executor& executor,
                                                    std::vector<Speed::Rate> rates) {
  auto s = std::make_unique<SpeedSampler>(
      executor, 1, [](const std::optional<std::string>&) { return std::nullopt; },
      [] { return 0.0; });
  // Frozen makes start() and stop() return at once, so the given rates stay put.
  s->core_->frozen = true;
  s->core_->history = SpeedHistory(std::move(rates));
  return s;
}

SpeedSampler::~SpeedSampler() {
  if (task_) task_->cancel();
  core_->changed = nullptr;
}

void SpeedSampler::Core::sample() {
  auto snap = read(interface ? interface() : std::nullopt);
  if (!snap) {
    // After a failed read the next reading is only a new baseline, so no rate spans the gap; the
    // history stays.
    last.reset();
    return;
  }
  double now = clock();
  std::optional<Speed::Reading> previous;
  bool cleared = false;
  if (last && last->first == snap->interface) {
    previous = last->second;
  } else if (last && !history.rates.empty()) {
    history.removeAll();  // another interface: a new series
    cleared = true;
  }
  Speed::Reading reading{snap->received, snap->sent, now};
  last = std::make_pair(snap->interface, reading);
  auto rate = Speed::between(previous, reading, Speed::kCounterWrap);
  if (rate) history.append(*rate);
  // An interface change yields no rate, as `previous` is empty then, but the emptied history still
  // has to be announced.
  if ((rate || cleared) && changed) changed();
}

async::Task<void> SpeedSampler::loop(std::weak_ptr<Core> weak) {
  while (true) {
    bool cancelled = co_await async::isCancelled();
    if (cancelled) co_return;
    double interval = 0;
    {
      // The strong reference ends with this block, before the sleep; kept longer, it would hold
      // the Core alive through the pause.
      auto core = weak.lock();
      if (!core) co_return;
      core->sample();
      interval = core->interval;
    }
    auto pause = async::sleep(interval);
    co_await pause;
  }
}

void SpeedSampler::start(std::function<std::optional<std::string>()> interface) {
  // A second start while running is ignored, its `interface` function included; call stop() first
  // to switch.
  if (core_->frozen || core_->running) return;
  core_->running = true;
  core_->interface = std::move(interface);
  if (task_) task_->cancel();
  task_ = async::spawn(executor_, loop(core_));
}

void SpeedSampler::stop() {
  if (core_->frozen) return;
  if (task_) task_->cancel();
  task_.reset();
  // All state is reset before the callback, so a listener sees a stopped sampler with an empty
  // history.
  core_->running = false;
  core_->last.reset();
  if (!core_->history.rates.empty()) {
    core_->history.removeAll();
    if (core_->changed) core_->changed();
  }
}

}  // namespace tivane::kit

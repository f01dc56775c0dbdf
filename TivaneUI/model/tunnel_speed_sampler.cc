/*
 * Derives transfer rates from the byte counters that Linux keeps for each network interface.
 * start() arms a timer and takes one reading at once; every round runs sample(), which divides the
 * growth of the counters by the elapsed time, appends the rate to the history and calls the
 * listeners. last_ holds the previous reading, so the first good round after a start only sets the
 * baseline.
 */
#include "TivaneUI/model/tunnel_speed_sampler.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <QTimer>

namespace tivane::ui {
namespace {

// Interface names come from the helper: only plain names reach the file system.
bool plainName(const std::string& n) {
  // Linux interface names have at most 15 characters.
  if (n.empty() || n.size() > 15) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  // Dots are allowed above, so these two must be refused here: as path parts they name a
  // directory, not an interface.
  return n != "." && n != "..";
}

std::optional<int64_t> readNumber(const std::filesystem::path& p) {
  std::ifstream in(p);
  int64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<TunnelCounters> TunnelCounters::read(const std::optional<std::string>& preferred) {
  namespace fs = std::filesystem;
  std::optional<std::string> name;
  if (preferred && plainName(*preferred)) {
    name = preferred;
  } else {
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("utun", 0) == 0 || n.rfind("tun", 0) == 0) {
        name = n;
        break;
      }
    }
  }
  if (!name) return std::nullopt;
  const fs::path base = fs::path("/sys/class/net") / *name / "statistics";
  auto rx = readNumber(base / "rx_bytes"), tx = readNumber(base / "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return TunnelCounters{*rx, *tx};
}

TunnelSpeedSampler::TunnelSpeedSampler(double interval, Reader read, Clock clock)
    : interval_(interval),
      read_(read ? std::move(read) : Reader(TunnelCounters::read)),
      clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      using namespace std::chrono;
      // A steady clock does not jump when the wall time is set, so differences are real elapsed
      // time.
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }
}

TunnelSpeedSampler::~TunnelSpeedSampler() = default;

void TunnelSpeedSampler::start(std::function<std::optional<std::string>()> interface) {
  // Replaced even while running: a second start() changes the interface source without restarting
  // the timer.
  interface_ = std::move(interface);
  if (running_) return;
  running_ = true;
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { sample(); });
  }
  timer_->start(static_cast<int>(interval_ * 1000));
  sample();
}

void TunnelSpeedSampler::stop() {
  running_ = false;
  if (timer_) timer_->stop();
  // Without a baseline the idle time does not enter the first rate after a restart.
  last_.reset();
}

void TunnelSpeedSampler::sample() {
  const auto counters = read_(interface_ ? interface_() : std::nullopt);
  const double t = clock_();
  // A failed read leaves last_ alone, so the next good one averages over the whole gap.
  if (!counters) return;
  // The time must have advanced, or dt would be zero. 3000000 more bytes after 2 s give a rate of
  // 1500000.
  if (last_ && t > last_->second) {
    const double dt = t - last_->second;
    // A counter that went back (a new interface) counts as no traffic, not as a negative rate.
    const int64_t down = std::max<int64_t>(0, counters->received - last_->first.received);
    const int64_t up = std::max<int64_t>(0, counters->sent - last_->first.sent);
    history_.append({static_cast<int64_t>(static_cast<double>(down) / dt),
                     static_cast<int64_t>(static_cast<double>(up) / dt)});
    for (auto& l : listeners_) l();
  }
  last_ = std::make_pair(*counters, t);
}

}  // namespace tivane::ui

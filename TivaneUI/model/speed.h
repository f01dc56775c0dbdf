#pragma once

// The tunnel's speed as the views show it: rate texts, the spoken line, and
// the recent history that the sparkline draws. The sampler that fills the
// history lives with the tunnel controller; the views see it through
// SpeedSource.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TivaneUI/kit/change_listeners.h"

namespace tivane::ui {

struct Speed {
  struct Rate {
    int64_t down = 0;
    int64_t up = 0;
    friend bool operator==(const Rate&, const Rate&) = default;
  };
  // Decimal units, numbers in the locale without grouping, halves to even:
  // "999 B/s", "1.5 KB/s", "12.0 MB/s", "1.25 GB/s"; negative as "0 B/s".
  static std::string rate(int64_t bytesPerSecond, const std::string& locale);
  // "↓ 1.5 MB/s · ↑ 200 B/s".
  static std::string line(int64_t down, int64_t up, const std::string& locale);
  static std::string spoken(int64_t down, int64_t up,
                            std::optional<std::string> language = std::nullopt);
};

class SpeedHistory {
 public:
  static constexpr size_t kMaxRates = 60;
  static constexpr double kMinimumScale = 50000;

  struct Point {
    double x, down, up;
  };
  void append(Speed::Rate r);
  const std::deque<Speed::Rate>& rates() const { return rates_; }
  std::optional<Speed::Rate> latest() const;
  std::vector<Point> points() const;

 private:
  std::deque<Speed::Rate> rates_;
};

// What the status column needs of the speed sampler.
class SpeedSource : public Announcer {
 public:
  virtual ~SpeedSource() = default;
  virtual const SpeedHistory& history() const = 0;
  // Starts sampling once a second; `interface` names the preferred interface each round.
  virtual void start(std::function<std::optional<std::string>()> interface) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // Announces (Announcer) after each new sample.
};

}  // namespace tivane::ui

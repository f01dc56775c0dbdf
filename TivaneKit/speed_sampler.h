#pragma once

// The tunnel's download and upload speed, from the byte counters of its
// interface read once a second: two readings make a rate, the last minute
// of rates makes the chart. The counters are the kernel's 32-bit link
// statistics, so they wrap at 2^32.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct Speed {
  struct Reading {
    uint64_t received = 0;
    uint64_t sent = 0;
    double at = 0;
    friend bool operator==(const Reading&, const Reading&) = default;
  };
  struct Rate {
    int64_t down = 0;
    int64_t up = 0;
    friend bool operator==(const Rate&, const Rate&) = default;
  };
  static constexpr uint64_t kCounterWrap = uint64_t{1} << 32;

  static std::optional<Rate> between(const std::optional<Reading>& previous, const Reading& current,
                                     std::optional<uint64_t> wrap);
  static std::string rate(int64_t bytesPerSecond, const std::string& locale);
  static std::string line(int64_t down, int64_t up, const std::string& locale);
  static std::string spoken(int64_t down, int64_t up, const std::optional<std::string>& language);
};

struct SpeedHistory {
  static constexpr size_t kCapacity = 60;
  static constexpr int64_t kMinimumScale = 50000;
  struct Point {
    double x = 0, down = 0, up = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };

  std::vector<Speed::Rate> rates;

  SpeedHistory() = default;
  explicit SpeedHistory(std::vector<Speed::Rate> rates);
  void append(Speed::Rate r);
  void removeAll() { rates.clear(); }
  std::optional<Speed::Rate> latest() const;
  int64_t scale() const;
  std::vector<Point> points() const;
  friend bool operator==(const SpeedHistory&, const SpeedHistory&) = default;
};

struct TunnelCounters {
  struct Snapshot {
    std::string interface;
    uint64_t received = 0;
    uint64_t sent = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  static constexpr const char* kAddressPrefix = "172.19.0.";
  // The preferred interface when it has counters, else the first "utun"
  // interface with the tunnel's address.
  static std::optional<Snapshot> read(const std::optional<std::string>& preferred);
};

// Samples once per interval on the main executor while started; `onChange`
// hears each change of the history. The loop holds the sampler weakly and
// ends at its next turn once the sampler is gone.
class SpeedSampler {
 public:
  using Reader =
      std::function<std::optional<TunnelCounters::Snapshot>(const std::optional<std::string>&)>;
  using Clock = std::function<double()>;

  SpeedSampler(platform::async::Executor& executor, double interval,
               Reader read = TunnelCounters::read, Clock clock = uptime);
  // A frozen preview that only shows `rates`.
  static std::unique_ptr<SpeedSampler> preview(platform::async::Executor& executor,
                                               std::vector<Speed::Rate> rates);
  ~SpeedSampler();
  SpeedSampler(const SpeedSampler&) = delete;
  SpeedSampler& operator=(const SpeedSampler&) = delete;

  void start(std::function<std::optional<std::string>()> interface);
  void stop();
  const SpeedHistory& history() const { return core_->history; }
  bool isRunning() const { return core_->running; }
  std::function<void()> onChange;

  // Seconds since boot, monotonic.
  static double uptime();

 private:
  struct Core {
    SpeedHistory history;
    bool running = false;
    bool frozen = false;
    double interval = 1;
    Reader read;
    Clock clock;
    std::function<std::optional<std::string>()> interface;
    std::optional<std::pair<std::string, Speed::Reading>> last;
    std::function<void()> changed;
    void sample();
  };
  static platform::async::Task<void> loop(std::weak_ptr<Core> core);

  platform::async::Executor& executor_;
  std::shared_ptr<Core> core_;
  std::optional<platform::async::TaskHandle<platform::async::Unit>> task_;
};

}  // namespace tivane::kit

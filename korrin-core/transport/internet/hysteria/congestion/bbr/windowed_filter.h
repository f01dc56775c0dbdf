#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace korrin::transport::internet::hysteria::congestion::bbr {

// Best, second and third best samples over a sliding window of time (rounds,
// for every instance here). Times are unsigned: a time earlier than a stored
// one counts as older than the window.
template <class V, class T = std::uint64_t>
class WindowedFilter {
 public:
  // +1 when the first sample is better, 0 when equal, -1 when worse.
  using Comparator = std::function<int(const V&, const V&)>;

  WindowedFilter(T window, Comparator comparator)
      : window_length_(window), comparator_(std::move(comparator)) {}

  void Update(const V& sample, T time) {
    auto& e = estimates_;
    if (comparator_(e[0].sample, V{}) == 0 || comparator_(sample, e[0].sample) >= 0 ||
        T(time - e[2].time) > window_length_) {
      Reset(sample, time);
      return;
    }
    if (comparator_(sample, e[1].sample) >= 0) {
      e[1] = {sample, time};
      e[2] = e[1];
    } else if (comparator_(sample, e[2].sample) >= 0) {
      e[2] = {sample, time};
    }
    if (T(time - e[0].time) > window_length_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {sample, time};
      if (T(time - e[0].time) > window_length_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (comparator_(e[1].sample, e[0].sample) == 0 && T(time - e[1].time) > window_length_ / 4) {
      e[1] = {sample, time};
      e[2] = e[1];
      return;
    }
    if (comparator_(e[2].sample, e[1].sample) == 0 && T(time - e[2].time) > window_length_ / 2) {
      e[2] = {sample, time};
    }
  }

  void Reset(const V& sample, T time) { estimates_.fill({sample, time}); }
  void Clear() { estimates_.fill({}); }
  V GetBest() const { return estimates_[0].sample; }
  V GetSecondBest() const { return estimates_[1].sample; }
  V GetThirdBest() const { return estimates_[2].sample; }
  void SetWindowLength(T window) { window_length_ = window; }

 private:
  struct Sample {
    V sample{};
    T time{};
  };
  T window_length_;
  std::array<Sample, 3> estimates_{};
  Comparator comparator_;
};

template <class V>
int MaxFilter(const V& a, const V& b) {
  if (a > b) return 1;
  if (a == b) return 0;
  return -1;
}

}  // namespace korrin::transport::internet::hysteria::congestion::bbr

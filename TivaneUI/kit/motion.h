#pragma once

// Timing curves and springs of the views, the app's named animations, and an
// interpolation that follows one of them on a clock.

#include <map>
#include <optional>
#include <string>

namespace tivane::ui {

struct Animation {
  enum class Curve { linear, easeIn, easeOut, easeInOut, spring };
  Curve curve = Curve::linear;
  double duration = 0;  // seconds; for a spring, the time it takes to settle
  double response = 0;  // spring only
  double damping = 1;   // spring only: damping fraction

  static Animation linear(double d) { return {Curve::linear, d}; }
  static Animation easeIn(double d) { return {Curve::easeIn, d}; }
  static Animation easeOut(double d) { return {Curve::easeOut, d}; }
  static Animation easeInOut(double d) { return {Curve::easeInOut, d}; }
  static Animation spring(double response, double dampingFraction);

  // Share of the way from the old value to the new after `elapsed` seconds;
  // 1 once finished. A spring may overshoot 1 on the way.
  double progress(double elapsed) const;
  bool finished(double elapsed) const { return elapsed >= duration; }
};

// Cubic Bézier timing curve through (0,0), (x1,y1), (x2,y2), (1,1): y at x.
double cubicBezier(double x1, double y1, double x2, double y2, double x);

struct Motion {
  static Animation pageIn() { return Animation::easeOut(0.18); }
  static Animation count() { return Animation::easeOut(0.6); }
  static Animation state() { return Animation::easeInOut(0.25); }
  static Animation row() { return Animation::easeOut(0.15); }
  static constexpr double gentleDuration = 0.22;
  static Animation gentle() { return Animation::easeOut(gentleDuration); }
  // None while reduce motion is on: the change then shows at once.
  static std::optional<Animation> unlessReduced(Animation a, bool reduceMotion) {
    if (reduceMotion) return std::nullopt;
    return a;
  }
};

// One animated number: set() starts a change from the value shown now.
class AnimatedValue {
 public:
  explicit AnimatedValue(double v = 0) : from_(v), to_(v) {}
  void set(double target, double now, std::optional<Animation> animation);
  double at(double now) const;
  double target() const { return to_; }
  bool animating(double now) const;

 private:
  double from_;
  double to_;
  double start_ = 0;
  std::optional<Animation> animation_;
};

// Values by key (a chart's bars) that grow from what they show to new
// targets along one animation; a key new to them grows from 0.
class GrowingValues {
 public:
  // False, and nothing restarts, when the targets are the ones in place.
  bool set(std::map<std::string, double> targets, double now, std::optional<Animation> animation);
  // The value shown for `key`; `fallback` for a key without a target.
  double at(const std::string& key, double now, double fallback = 0) const;
  bool animating(double now) const { return growth_.animating(now); }

 private:
  std::map<std::string, double> from_, to_;
  AnimatedValue growth_{1};
};

}  // namespace tivane::ui

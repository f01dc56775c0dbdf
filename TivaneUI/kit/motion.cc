/*
 * Computes animated numbers as pure functions of a time that the caller passes in; nothing here
 * runs a timer. Animation maps elapsed time to progress, AnimatedValue applies that between two
 * numbers, and GrowingValues moves a keyed set with one shared AnimatedValue running from 0 to 1.
 * A new target starts from what is shown at that moment, so values do not jump.
 */
#include "TivaneUI/kit/motion.h"

#include <algorithm>
#include <cmath>

namespace tivane::ui {
namespace {

double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

double springValue(double response, double zeta, double t) {
  const double omega = 2 * M_PI / response;
  // Damping of 1 or more takes the critically damped form, which also avoids a zero or imaginary
  // wd below.
  if (zeta >= 1) return 1 - (1 + omega * t) * std::exp(-omega * t);
  const double wd = omega * std::sqrt(1 - zeta * zeta);
  return 1 -
         std::exp(-zeta * omega * t) * (std::cos(wd * t) + zeta * omega / wd * std::sin(wd * t));
}

}  // namespace

double cubicBezier(double x1, double y1, double x2, double y2, double x) {
  x = clamp01(x);
  auto bez = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // x(s) is monotonic for control x in [0, 1]: bisection is exact enough and cannot diverge.
  double lo = 0, hi = 1, s = x;
  // Forty halvings narrow the interval to 2^-40, about 1e-12.
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (bez(x1, x2, s) < x)
      lo = s;
    else
      hi = s;
  }
  return bez(y1, y2, (lo + hi) / 2);
}

Animation Animation::spring(double response, double dampingFraction) {
  Animation a{Curve::spring, 0, response, dampingFraction};
  // Settled when the envelope is under 0.1 % of the distance.
  const double omega = 2 * M_PI / response;
  const double zeta = std::max(dampingFraction, 0.05);
  // Solves exp(-zeta * omega * t) = 1/1000. Response 0.5 and damping 0.8 give omega 12.57 and
  // about 0.69 s. The floor on zeta keeps this finite for an undamped spring.
  a.duration = std::log(1000.0) / (zeta * omega);
  return a;
}

double Animation::progress(double elapsed) const {
  if (duration <= 0 || elapsed >= duration) return 1;
  if (elapsed <= 0) return 0;
  const double t = elapsed / duration;
  switch (curve) {
    case Curve::linear:
      return t;
    case Curve::easeIn:
      return cubicBezier(0.42, 0, 1, 1, t);
    case Curve::easeOut:
      return cubicBezier(0, 0, 0.58, 1, t);
    case Curve::easeInOut:
      return cubicBezier(0.42, 0, 0.58, 1, t);
    case Curve::spring:
      // The spring takes elapsed time, not the fraction t; its duration only cuts off the tail.
      // Below critical damping the result can pass 1 on the way.
      return springValue(response, damping, elapsed);
  }
  return 1;
}

void AnimatedValue::set(double target, double now, std::optional<Animation> animation) {
  // Must come first, as at() still needs the old target, start and animation. A linear run from 0
  // to 10, redirected halfway, goes on from 5.
  from_ = at(now);
  to_ = target;
  start_ = now;
  animation_ = animation;
}

double AnimatedValue::at(double now) const {
  if (!animation_) return to_;
  return from_ + (to_ - from_) * animation_->progress(now - start_);
}

bool AnimatedValue::animating(double now) const {
  return animation_ && !animation_->finished(now - start_);
}

bool GrowingValues::set(std::map<std::string, double> targets, double now,
                        std::optional<Animation> animation) {
  // Equal targets leave a growth already under way undisturbed.
  if (targets == to_) return false;
  std::map<std::string, double> shown;
  // Captured before the maps are replaced, since at() reads both.
  for (const auto& [key, value] : to_) shown[key] = at(key, now);
  from_ = std::move(shown);
  to_ = std::move(targets);
  // Back to 0 at once; otherwise a finished growth would go from 1 to 1 and nothing would move.
  // Without an animation the next line shows the targets immediately.
  growth_.set(0, now, std::nullopt);
  growth_.set(1, now, animation);
  return true;
}

double GrowingValues::at(const std::string& key, double now, double fallback) const {
  const auto to = to_.find(key);
  // Halfway, a key going from 10 to 30 reads 20 and a new key with target 8 reads 4, having begun
  // at 0. A dropped key heads for the fallback: from 10 towards 0 it reads 5.
  const double target = to == to_.end() ? fallback : to->second;
  const auto from = from_.find(key);
  const double start = from == from_.end() ? 0 : from->second;
  const double g = growth_.at(now);
  return start + (target - start) * g;
}

}  // namespace tivane::ui

#pragma once

// A number that counts from its old value to its new one along Motion.count
// (at once under reduce motion); the caller formats every intermediate value.

#include <cstdint>
#include <functional>
#include <string>

#include "TivaneUI/kit/motion.h"

namespace tivane::ui {

class CountingText {
 public:
  using Format = std::function<std::string(double)>;
  CountingText(double value, Format text) : value_(value), text_(std::move(text)) {}
  // A byte size: intermediate values round half away from zero and go
  // through Formatting.bytes in L10n's locale, then through `text`.
  static CountingText bytes(int64_t bytes, std::function<std::string(std::string)> text = {});
  // A whole count in the app's language (Formatting.count).
  static CountingText count(int64_t n);

  void set(double value, double now, bool reduceMotion);
  double valueAt(double now) const { return value_.at(now); }
  double target() const { return value_.target(); }
  std::string textAt(double now) const { return text_(value_.at(now)); }
  bool animating(double now) const { return value_.animating(now); }

 private:
  AnimatedValue value_;
  Format text_;
};

}  // namespace tivane::ui

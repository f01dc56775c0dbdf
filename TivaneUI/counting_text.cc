/*
 * Makes numbers that move as doubles and become text only when asked: each value in between is
 * rounded, clamped to int64 and then formatted, and set() starts the move to a new target, with no
 * motion under reduce motion.
 */
#include "TivaneUI/counting_text.h"

#include <cmath>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/saturating.h"

namespace tivane::ui {

CountingText CountingText::bytes(int64_t n, std::function<std::string(std::string)> text) {
  return CountingText(static_cast<double>(n), [text = std::move(text)](double v) {
    const std::string s = kit::Formatting::bytes(clampToInt64(std::round(v)), kit::L10n::locale());
    return text ? text(s) : s;
  });
}

CountingText CountingText::count(int64_t n) {
  return CountingText(static_cast<double>(n),
                      [](double v) { return kit::Formatting::count(clampToInt64(std::round(v))); });
}

void CountingText::set(double value, double now, bool reduceMotion) {
  value_.set(value, now, Motion::unlessReduced(Motion::count(), reduceMotion));
}

}  // namespace tivane::ui

#pragma once

// The small measured-response-time text of a location: coloured by quality,
// explained in its tooltip, a shimmer while a first measurement runs.

#include <optional>
#include <string>

#include <QPainter>

#include "TivaneKit/formatting.h"
#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct LatencyLabel {
  std::optional<kit::Latency> latency;
  bool measurable = false;
  double size = 13;
  bool measuring = false;
  bool showsDash = false;

  enum class Kind { nothing, shimmer, text };
  static constexpr int fairFrom = 100, slowFrom = 250;

  Kind kind() const;
  bool hasNumber() const { return latency && latency->reachable; }
  std::string text() const;         // "%d ms" or an en dash
  const Color& color() const;       // text3 without a number, else by quality
  std::string description() const;  // tooltip and accessibility label
  QSizeF shimmerSize() const { return {3.4 * size, size}; }
  QSizeF sizeThatFits() const;
  void paint(QPainter& p, QPointF topLeft, double referenceSeconds, bool reduceMotion) const;
};

}  // namespace tivane::ui

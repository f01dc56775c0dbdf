#pragma once

// The sign-in screen's backdrop: a night sky and a large planet whose lit rim
// rises from the bottom edge. Fixed colours: the same in both appearances.

#include <optional>

#include <QPainter>

namespace tivane::ui {

struct HorizonBackground {
  std::optional<double> rise;

  static double usualRise(double height);    // min(0.2 h, 150)
  static double planetRadius(double width);  // max(0.48 w, 420)
  // The planet's centre: its top lies at h − rise.
  QPointF centre(double width, double height) const;
  void paint(QPainter& p, const QRectF& r) const;
};

}  // namespace tivane::ui

#pragma once

// Placeholders for content that is not there yet: the shimmering bar, stacks
// of shimmer cards, and the centred splash logo.

#include <QPainter>
#include <QRectF>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct ShimmerBlock {
  double radius = 6;
  Color tint;

  static constexpr double period = 1.3;
  // Every shimmer of the app shares one phase: it follows absolute time
  // (seconds since 2001-01-01).
  static double progress(double referenceSeconds);
  static double bandWidth(double width);                    // max(0.6 w, 80)
  static double bandOffset(double progress, double width);  // p (w + b) − b
  void paint(QPainter& p, const QRectF& r, double referenceSeconds, bool reduceMotion) const;
};

// The primary text colour at opacity 0.08, the tint of every placeholder bar.
Color placeholderTint();

struct LoadingCards {
  int count = 0;
  static constexpr double spacing = 20, padding = 18, barSpacing = 14;
  static double thirdBarWidth(int index, int count) { return index == count - 1 ? 140 : 200; }
  static double cardHeight() { return 2 * padding + 14 + 18 + 13 + 2 * barSpacing; }
  double height() const;
  void paint(QPainter& p, const QRectF& r, double referenceSeconds, bool reduceMotion) const;
};

// The logo, size 72, centred in whatever it is given.
void paintSplashMark(QPainter& p, const QRectF& r);
QRectF splashLogoRect(const QRectF& r);

}  // namespace tivane::ui

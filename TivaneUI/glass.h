#pragma once

// The glass panel of the figures strip and the location list: a rounded,
// lightly shadowed surface with a hairline edge inside its bounds.

#include <QPainter>

namespace tivane::ui {

struct Glass {
  static constexpr double radius = 14;
  // Fill and shadow behind the content; then clip the content to shape().
  static void paintBackground(QPainter& p, const QRectF& r);
  static void paintEdge(QPainter& p, const QRectF& r);
  static QPainterPath shape(const QRectF& r);
};

}  // namespace tivane::ui

#pragma once

// The headers' backdrop: a sky gradient with a glow from the top and,
// optionally, the rim of a huge circle rising from the bottom edge: a dark
// planet in the dark appearance, a pale dawn horizon in the light one.

#include <QPainter>
#include <QRectF>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct RimGeometry {
  double radius = 0;
  QPointF centre;
  // The circle's top touches the line `rise` above the bottom edge.
  static RimGeometry make(const QRectF& r, double rise, double radius);
};

struct HeaderSky {
  double rise = 0;
  bool rim = false;

  static double rimRadius(double width);                  // max(1.5 W, 900)
  static double glowRadius(double width, double height);  // 0.7 × the larger side
  void paint(QPainter& p, const QRectF& r, Scheme scheme) const;
};

void paintPlanetRim(QPainter& p, const QRectF& r, double rise, double radius);
void paintMorningRim(QPainter& p, const QRectF& r, double rise, double radius);

}  // namespace tivane::ui

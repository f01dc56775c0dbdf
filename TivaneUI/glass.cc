/*
 * Paints a rounded panel in two static passes that share one radius and one shortened rectangle.
 */
#include "TivaneUI/glass.h"

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

QPainterPath Glass::shape(const QRectF& r) { return continuousRect(r, radius); }

void Glass::paintBackground(QPainter& p, const QRectF& r) {
  const Scheme sc = Appearance::scheme();
  // One unit comes off the bottom here and in paintEdge alike; if they differed, edge and fill
  // would part.
  const QPainterPath s = shape(r.adjusted(0, 0, 0, -1));
  drawShadow(p, s, Shadow{Palette::cardShadow().q(sc), 1, 0, 1});
  p.fillPath(s, Palette::glass().q(sc));
}

void Glass::paintEdge(QPainter& p, const QRectF& r) {
  strokeInside(p, r.adjusted(0, 0, 0, -1), radius, Palette::glassEdge().q(Appearance::scheme()), 1);
}

}  // namespace tivane::ui

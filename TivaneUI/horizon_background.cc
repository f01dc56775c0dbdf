/*
 * Paints a night sky with a planet, from back to front: flat fill, top glow, blurred halo, planet
 * body, soft rim, sharp rim. All sizes follow from the rectangle's width and height, so nothing is
 * kept between paints. The halo has to precede the body, which covers its inner part and leaves
 * the light outside the edge.
 */
#include "TivaneUI/horizon_background.h"

#include <algorithm>

#include <QRadialGradient>

#include "TivaneUI/kit/paint.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {}  // namespace

double HorizonBackground::usualRise(double h) { return std::min(0.2 * h, 150.0); }
double HorizonBackground::planetRadius(double w) { return std::max(0.48 * w, 420.0); }

QPointF HorizonBackground::centre(double w, double h) const {
  // For 1000 by 600 the radius is 480 and the usual rise 120, so the centre is at (500, 960) and
  // the planet's top at 480.
  const double R = planetRadius(w);
  return QPointF(w * 0.5, R + (h - rise.value_or(usualRise(h))));
}

void HorizonBackground::paint(QPainter& p, const QRectF& r) const {
  const double w = r.width(), h = r.height();
  const double R = planetRadius(w);
  // centre() counts from the rectangle's own corner, hence the added top left.
  const QPointF c = r.topLeft() + centre(w, h);
  const QColor blue = Palette::tivaneBlue().q(Scheme::dark);
  p.save();
  p.setClipRect(r, Qt::IntersectClip);
  p.fillRect(r, QColor(0x0D, 0x0F, 0x16));
  QColor glow = blue;
  glow.setAlphaF(0.1f);
  QColor clear = blue;
  clear.setAlpha(0);
  // The floor of 1 keeps the gradient's radius positive when the height is zero.
  QRadialGradient top(QPointF(r.center().x(), r.top()), std::max(0.7 * h, 1.0));
  top.setColorAt(0, glow);
  top.setColorAt(1, clear);
  p.fillRect(r, top);
  QColor planetGlow = blue;
  planetGlow.setAlphaF(0.5f);
  drawBlurred(p, circle(c, R + 35), planetGlow, 46, &r);
  QRadialGradient body(c, R);
  body.setColorAt(0.8, rgbF(0.03, 0.05, 0.13));
  body.setColorAt(0.93, rgbF(0.09, 0.16, 0.45));
  body.setColorAt(0.985, rgbF(0.27, 0.41, 0.98));
  body.setColorAt(1.0, rgbF(0.66, 0.75, 1.0));
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawEllipse(c, R, R);
  drawBlurredStroke(p, circle(c, R), rgbF(0.72, 0.8, 1.0, 0.7), 4, 5, &r);
  QPen rimPen(rgbF(1, 1, 1, 0.9), 1.2);
  rimPen.setCapStyle(Qt::FlatCap);
  rimPen.setJoinStyle(Qt::MiterJoin);
  p.setPen(rimPen);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, R, R);
  p.restore();
}

}  // namespace tivane::ui

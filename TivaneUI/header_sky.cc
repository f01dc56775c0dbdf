/*
 * Paints a header backdrop in layers, each over the last: a vertical sky gradient, a radial glow
 * centred on the top edge, then, if asked for, a rim. HeaderSky::paint derives the rim's radius
 * from the width and picks one of two rim painters by scheme. Both painters get their circle from
 * RimGeometry::make, and each restores the painter's state before it returns.
 */
#include "TivaneUI/header_sky.h"

#include <algorithm>

#include <QLinearGradient>
#include <QRadialGradient>

#include "TivaneUI/kit/paint.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

void strokeCircle(QPainter& p, const RimGeometry& g, const QColor& c, double width) {
  p.setPen(QPen(c, width));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(g.centre, g.radius, g.radius);
}

}  // namespace

RimGeometry RimGeometry::make(const QRectF& r, double rise, double radius) {
  // With top 0, height 200, rise 40 and radius 900 the centre's y is 160 + 900 = 1060, so the
  // circle's top is at 160, which is 40 above the bottom.
  return RimGeometry{radius, QPointF(r.center().x(), r.top() + (r.height() - rise) + radius)};
}

// The floor holds up to a width of 600; a width of 1000 gives 1500.
double HeaderSky::rimRadius(double width) { return std::max(1.5 * width, 900.0); }
double HeaderSky::glowRadius(double width, double height) { return 0.7 * std::max(width, height); }

void HeaderSky::paint(QPainter& p, const QRectF& r, Scheme scheme) const {
  p.save();
  p.setClipRect(r, Qt::IntersectClip);
  QLinearGradient sky(r.topLeft(), r.bottomLeft());
  sky.setColorAt(0, Palette::skyTop().q(scheme));
  sky.setColorAt(1, Palette::skyBottom().q(scheme));
  p.fillRect(r, sky);
  const QColor glow = Palette::skyGlow().q(scheme);
  QColor clear = glow;
  // Only the alpha differs between the two stops, so the glow fades out without a shift of hue.
  clear.setAlpha(0);
  QRadialGradient g(QPointF(r.center().x(), r.top()), glowRadius(r.width(), r.height()));
  g.setColorAt(0, glow);
  g.setColorAt(1, clear);
  p.fillRect(r, g);
  if (rim) {
    const double R = rimRadius(r.width());
    if (scheme == Scheme::dark)
      paintPlanetRim(p, r, rise, R);
    else
      paintMorningRim(p, r, rise, R);
  }
  p.restore();
}

void paintMorningRim(QPainter& p, const QRectF& r, double rise, double radius) {
  const RimGeometry g = RimGeometry::make(r, rise, radius);
  p.save();
  p.setClipRect(r, Qt::IntersectClip);
  drawBlurredStroke(p, circle(g.centre, radius), Rgba::hex(0x3A5BF5, 0.18).qcolor(), 8, 8, &r);
  QRadialGradient disk(g.centre, radius);
  // A gradient pads inwards with its first stop, so the disk is fully transparent up to 97.5 % of
  // the radius and the sky shows through. At radius 900 the visible band is 22.5 wide.
  disk.setColorAt(0.975, Rgba::hex(0xE3E9FF, 0).qcolor());
  disk.setColorAt(1.0, Rgba::hex(0xE3E9FF, 1).qcolor());
  p.setPen(Qt::NoPen);
  p.setBrush(disk);
  p.drawEllipse(g.centre, radius, radius);
  strokeCircle(p, g, Rgba::hex(0x4569FA, 0.55).qcolor(), 1.2);
  p.restore();
}

void paintPlanetRim(QPainter& p, const QRectF& r, double rise, double radius) {
  const RimGeometry g = RimGeometry::make(r, rise, radius);
  p.save();
  p.setClipRect(r, Qt::IntersectClip);
  drawBlurredStroke(p, circle(g.centre, radius), Palette::tivaneBlue().opacity(0.5).q(Scheme::dark),
                    16, 16, &r);
  QRadialGradient disk(g.centre, radius);
  // Unlike the morning disk, this one is opaque from the centre out and hides the sky behind it.
  disk.setColorAt(0.965, rgbF(0.03, 0.05, 0.13));
  disk.setColorAt(0.992, rgbF(0.09, 0.16, 0.45));
  disk.setColorAt(1.0, rgbF(0.42, 0.55, 1.0));
  p.setPen(Qt::NoPen);
  p.setBrush(disk);
  p.drawEllipse(g.centre, radius, radius);
  drawBlurredStroke(p, circle(g.centre, radius), rgbF(0.72, 0.8, 1.0, 0.6), 3, 3, &r);
  strokeCircle(p, g, rgbF(1, 1, 1, 0.85), 1);
  p.restore();
}

}  // namespace tivane::ui

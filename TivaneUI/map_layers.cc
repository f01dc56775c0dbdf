/*
 * Paints the map in two layers: a still one with land dots, arc, own dot and pin, and a traffic
 * one with dots travelling along the arc. Each is rendered into a transparent offscreen image,
 * dimmed there on the content side by fadeForContent, and then drawn onto the target. Positions
 * are worked out from a camera and the layout's focus point, so land, arc and pins line up.
 * Drawing order matters: whatever is painted before the fade is dimmed, and the pin comes after
 * it.
 */
#include "TivaneUI/map_layers.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QRadialGradient>

namespace tivane::ui {
namespace {

using kit::MapArc;
using kit::MapGlide;
using kit::MapProjection;
using kit::ScreenPoint;

constexpr double kDot = 2.4;

QPointF q(ScreenPoint s) { return {s.x, s.y}; }
ScreenPoint focusOf(const kit::MapLayout& l) { return {l.focusX, l.focusY}; }

// Calls add with the screen centre of each land cell in view, in logical coordinates. The path,
// the list of centres and the pixel writer all use this walk, so they agree on which dots exist
// and where.
template <typename Add>
void eachLandCell(const kit::LandGrid& g, kit::MapPoint camera, ScreenPoint focus, QSizeF size,
                  Add add) {
  if (g.columns() <= 0 || g.rows() <= 0) return;
  const double left = camera.lon - focus.x / MapProjection::pointsPerDegree;
  const double right = camera.lon + (size.width() - focus.x) / MapProjection::pointsPerDegree;
  // One spare column on either side keeps dots whose centre is just outside the view but whose
  // edge reaches in.
  const double first = std::floor((left - g.west()) / g.cellSize()) - 1;
  const double last = std::ceil((right - g.west()) / g.cellSize()) + 1;
  // The negated comparison also catches NaN. This has to come before the casts, because converting
  // a non-finite double to an integer is undefined.
  if (!(last >= first) || !std::isfinite(first) || !std::isfinite(last)) return;
  const int64_t c0 = static_cast<int64_t>(first), c1 = static_cast<int64_t>(last);
  const double yCam = MapProjection::y(camera.lat);
  const int64_t n = g.columns();
  for (int64_t r = 0; r < g.rows(); ++r) {
    // A row is sampled at its middle, so row 0 lies half a cell south of the grid's north edge.
    const double lat = g.north() - g.cellSize() * (static_cast<double>(r) + 0.5);
    if (std::abs(lat) > MapProjection::maximumLatitude) continue;
    const double sy = focus.y + MapProjection::y(lat) - yCam;
    // A dot is kept while part of it shows: with a radius of 1.2, a centre at -1 still counts and
    // one at -1.2 does not.
    if (!(sy > -kDot / 2 && sy < size.height() + kDot / 2)) continue;
    for (int64_t c = c0; c <= c1; ++c) {
      // % keeps the sign in C++, hence the second step: with 360 columns, c = -3 gives -3, then
      // 357. The grid is asked with the wrapped column, while x below uses the unwrapped one.
      if (!g.isLand(((c % n) + n) % n, r)) continue;
      // The unwrapped column: the world repeats sideways across the date line.
      const double x =
          focus.x + (g.west() + g.cellSize() * (static_cast<double>(c) + 0.5) - camera.lon) *
                        MapProjection::pointsPerDegree;
      add(x, sy);
    }
  }
}

void fillCircle(QPainter& p, QPointF c, double r, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(c, r, r);
}

}  // namespace

// The date counts only during a glide, as arcProgress and pin read it only through the glide. Two
// still layers that differ just in date are equal.
bool operator==(const MapLandLayer& a, const MapLandLayer& b) {
  if (!(a.scene == b.scene && a.glide == b.glide && a.size == b.size && a.layout == b.layout &&
        a.style == b.style && a.pixelRatio == b.pixelRatio))
    return false;
  return !a.glide || a.date == b.date;
}

QPainterPath landDots(const kit::LandGrid& grid, kit::MapPoint camera, ScreenPoint focus,
                      QSizeF size) {
  QPainterPath path;
  eachLandCell(grid, camera, focus, size, [&](double x, double y) {
    path.addEllipse(QRectF(x - kDot / 2, y - kDot / 2, kDot, kDot));
  });
  return path;
}

std::vector<QPointF> landDotCentres(const kit::LandGrid& grid, kit::MapPoint camera,
                                    ScreenPoint focus, QSizeF size) {
  std::vector<QPointF> out;
  eachLandCell(grid, camera, focus, size, [&](double x, double y) { out.emplace_back(x, y); });
  return out;
}

// How much of the arc to draw, above 0 and up to 1, or nothing. A value implies that both own and
// server are set, which paintInto relies on when it dereferences them.
std::optional<double> MapLandLayer::arcProgress() const {
  if (!scene.protected_ || !scene.own || !scene.server) return std::nullopt;
  const double progress =
      !glide || glide->direction == MapGlide::Direction::back ? 1 : glide->arcProgress(date);
  if (progress <= 0) return std::nullopt;
  return std::min(progress, 1.0);
}

// Protected puts the pin on the server, otherwise on the own place. The glide scales it only when
// heading for that same end; with a glide the other way the pin keeps scale 1. A scale of 0 or
// less means no pin at all.
std::optional<MapLandLayer::Pin> MapLandLayer::pin() const {
  const double s0 = glide ? glide->pinScale(date) : 1;
  const kit::MapPoint cam = camera();
  const ScreenPoint f = focusOf(layout);
  std::optional<kit::MapPoint> spot;
  double scale = 1;
  Rgba color;
  if (scene.protected_) {
    spot = scene.server;
    color = style.serverPin();
    if (glide && glide->direction == MapGlide::Direction::toServer) scale = s0;
  } else {
    spot = scene.own;
    color = style.ownPin();
    if (glide && glide->direction == MapGlide::Direction::back) scale = s0;
  }
  if (!spot || scale <= 0) return std::nullopt;
  return Pin{MapProjection::screen(*spot, cam, f), scale, color};
}

// Writes the land dots straight into a premultiplied image: one small
// anti-aliased disc per cell, coverage from the distance to the centre.
// Thousands of dots cost far less this way than as one filled path.
void MapLandLayer::fillDots(QImage& img, const kit::LandGrid& grid) const {
  const kit::MapPoint cam = camera();
  const double r = pixelRatio;
  // The walk reports logical coordinates but the loops below run over device pixels: at a pixel
  // ratio of 2 the radius is 2.4.
  const double radius = kDot / 2 * r;
  const QColor c = style.dot().qcolor();
  const double ca = c.alphaF();
  const int w = img.width(), h = img.height();
  eachLandCell(grid, cam, focusOf(layout), size, [&](double x, double y) {
    const double cx = x * r, cy = y * r;
    // Clamping keeps the writes inside the image. For a dot wholly outside, the start ends up past
    // the end and the loop does not run.
    const int x0 = std::max(0, static_cast<int>(std::floor(cx - radius))),
              x1 = std::min(w - 1, static_cast<int>(std::ceil(cx + radius)));
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - radius))),
              y1 = std::min(h - 1, static_cast<int>(std::ceil(cy + radius)));
    for (int py = y0; py <= y1; ++py) {
      auto* line = reinterpret_cast<QRgb*>(img.scanLine(py));
      for (int px = x0; px <= x1; ++px) {
        const double d = std::hypot(px + 0.5 - cx, py + 0.5 - cy);
        // Coverage falls from 1 to 0 across one pixel around the rim. At ratio 1 the radius is
        // 1.2, so a pixel centre 0.7 away is full, one 1.0 away gets 0.7 and one 1.7 away gets
        // none.
        const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
        if (cover <= 0) continue;
        const double a = cover * ca;
        const QRgb dst = line[px];
        const double keep = 1 - a;
        // Source-over on premultiplied pixels: the plain colour times a is already the
        // premultiplied source. With src 200, a = 0.5 and an empty pixel, the channel becomes 100
        // and alpha 128. An image in a non-premultiplied format would come out wrong.
        auto ch = [&](int src, int old) {
          return static_cast<int>(std::lround(src * a + old * keep));
        };
        line[px] =
            qRgba(ch(c.red(), qRed(dst)), ch(c.green(), qGreen(dst)), ch(c.blue(), qBlue(dst)),
                  static_cast<int>(std::lround(255 * a + qAlpha(dst) * keep)));
      }
    }
  });
}

void MapLandLayer::paintInto(QImage& img, const kit::LandGrid* grid) const {
  if (size.isEmpty() || img.isNull()) return;
  const kit::MapPoint cam = camera();
  const ScreenPoint f = focusOf(layout);
  // The image is fresh and transparent: it is the quiet layer itself, so the
  // fade below touches only the land, the arc and the own dot, not the pin.
  if (grid) fillDots(img, *grid);
  // Opened only once fillDots is done, since that writes to the pixels directly and not through a
  // painter.
  QPainter lp(&img);
  lp.setRenderHint(QPainter::Antialiasing);
  if (scene.protected_ && scene.own) {
    const ScreenPoint a = MapProjection::screen(*scene.own, cam, f);
    if (auto prog = arcProgress()) {
      const ScreenPoint b = MapProjection::screen(*scene.server, cam, f);
      // The end and control point describe just the part drawn so far, so a growing arc is still a
      // single quadratic curve.
      const auto [end, control] = MapArc{a, b}.prefix(*prog);
      QPainterPath arc;
      arc.moveTo(q(a));
      arc.quadTo(q(control), q(end));
      QPen pen(style.arc().qcolor(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
      pen.setMiterLimit(10);
      lp.strokePath(arc, pen);
    }
    // Drawn after the arc so that it covers the arc's starting end, and drawn even when there is
    // no arc yet.
    fillCircle(lp, q(a), 3.5, style.ownDot().qcolor());
  }
  fadeForContent(lp, size, layout);
  if (auto pn = pin()) {
    const QPointF c = q(pn->at);
    const QColor base = pn->color.qcolor();
    QColor a12 = base, a28 = base;
    a12.setAlphaF(0.12f);
    a28.setAlphaF(0.28f);
    // Discs go from largest to smallest, each over the last, and share one scale so the pin grows
    // as a whole: at 0.5 the outer one has radius 12.
    fillCircle(lp, c, 24 * pn->scale, a12);
    fillCircle(lp, c, 14 * pn->scale, a28);
    fillCircle(lp, c, 6.5 * pn->scale, base);
    fillCircle(lp, c, 2.6 * pn->scale, Qt::white);
  }
}

void MapLandLayer::paint(QPainter& p, const kit::LandGrid* grid) const {
  if (size.isEmpty()) return;
  // The image is sized in device pixels, 200 by 100 for a 100 by 50 view at ratio 2. Setting the
  // ratio on it lets the painter go on using logical coordinates.
  QImage layer((size * pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(pixelRatio);
  layer.fill(Qt::transparent);
  paintInto(layer, grid);
  p.drawImage(QPointF(0, 0), layer);
}

// Uses the scene's own camera and takes no account of a glide. Without protection or without both
// ends there is no arc to travel and nothing is drawn.
void MapTrafficLayer::paint(QPainter& p) const {
  if (!scene.protected_ || !scene.own || !scene.server) return;
  const ScreenPoint f = focusOf(layout);
  const ScreenPoint a = MapProjection::screen(*scene.own, scene.camera, f);
  const ScreenPoint b = MapProjection::screen(*scene.server, scene.camera, f);
  if (size.isEmpty()) return;
  // The dots stay on the arc, inside the triangle of its ends and control
  // point: the layer covers only that, with room for the glow.
  const ScreenPoint ctl = MapArc{a, b}.control();
  // Slightly more than the glow's radius of 7.5, so a dot at the very edge of the box is not cut
  // off.
  constexpr double kGlow = 8;
  const QRectF box =
      QRectF(QPointF(std::min({a.x, b.x, ctl.x}) - kGlow, std::min({a.y, b.y, ctl.y}) - kGlow),
             QPointF(std::max({a.x, b.x, ctl.x}) + kGlow, std::max({a.y, b.y, ctl.y}) + kGlow))
          .intersected(QRectF(QPointF(0, 0), size))
          .toAlignedRect();
  // Empty when the whole arc lies outside the view.
  if (box.isEmpty()) return;
  QImage layer((box.size() * pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(pixelRatio);
  layer.fill(Qt::transparent);
  {
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::Antialiasing);
    // Lets the dots and the fade keep using map coordinates although the image starts at the box's
    // corner. Without it the fade would begin at the wrong x.
    lp.translate(-box.topLeft());
    // Opacity is reset to 1 here because each traveller sets its own alpha below.
    const QColor traffic = style.serverPin().withOpacity(1).qcolor();
    for (const auto& [t, opacity] : MapArc::travellers(time)) {
      const QPointF c = q(MapArc{a, b}.point(t));
      QRadialGradient g(c, 7.5);
      QColor inner = traffic, outer = traffic;
      inner.setAlphaF(static_cast<float>(0.5 * opacity));
      outer.setAlphaF(0);
      g.setColorAt(0, inner);
      g.setColorAt(1, outer);
      lp.setPen(Qt::NoPen);
      lp.setBrush(g);
      lp.drawEllipse(c, 7.5, 7.5);
      QColor core = traffic;
      core.setAlphaF(static_cast<float>(opacity));
      fillCircle(lp, c, 2.5, core);
    }
    fadeForContent(lp, size, layout);
  }
  p.drawImage(box.topLeft(), layer);
}

void fadeForContent(QPainter& p, QSizeF size, const kit::MapLayout& layout) {
  p.save();
  // DestinationIn multiplies what is already on the layer by the gradient's alpha and ignores its
  // colour: 0.8 under 0.5 becomes 0.4. So it belongs on an offscreen layer; on the final target it
  // would dim everything beneath as well. The save and restore bring back normal drawing for the
  // pin that follows.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  QLinearGradient g(QPointF(layout.quietEdge, 0),
                    QPointF(layout.quietEdge + kit::MapLayout::quietFade, 0));
  QColor faint(255, 255, 255);
  faint.setAlphaF(static_cast<float>(kit::MapLayout::quietOpacity));
  g.setColorAt(0, faint);
  g.setColorAt(1, Qt::white);
  // Padding holds the faint value all the way left of quietEdge.
  g.setSpread(QGradient::PadSpread);
  // Right of the fade's end the layer keeps its opacity: nothing to do there.
  const double end = std::clamp(layout.quietEdge + kit::MapLayout::quietFade, 0.0, size.width());
  if (end > 0) p.fillRect(QRectF(0, 0, end, size.height()), g);
  p.restore();
}

}  // namespace tivane::ui

/*
 * Builds paths and paints blurred shapes, inner strokes and opacity groups through a QPainter.
 * Shadows, glows and blurred strokes all go through drawBlurred(), which takes a ready image from
 * blurredMask() or has one rendered and run through blurImage(). Those images sit in one
 * process-wide list ordered by last use, which has no lock, so calls that reach it must stay on
 * one thread. paintLayer() is separate: it draws a group into its own image, brightens that and
 * composites it once.
 */
#include "TivaneUI/kit/paint.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <tuple>
#include <vector>

#include <QPainterPathStroker>

namespace tivane::ui {
namespace {

// Stroke and blur are held in sixteenths of a pixel, so nearly equal widths share an entry. The
// colour belongs to the key because the stored image is already coloured.
struct MaskKey {
  int w, h;
  int radiusQ, strokeQ, blurQ;
  QRgb color;
  uint64_t shapeHash;
  friend bool operator==(const MaskKey&, const MaskKey&) = default;
};

// The front entry is the most recently used. A list lets an entry move there without copying its
// image or invalidating references to it.
std::list<std::pair<MaskKey, QImage>>& cache() {
  static std::list<std::pair<MaskKey, QImage>> c;
  return c;
}

// Coordinates are rounded to 1/64 before mixing (10.5 becomes 672), so tiny floating-point
// differences give the same hash. The element type is mixed in too, which separates a line from a
// curve through equal points.
uint64_t hashPath(const QPainterPath& path) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    for (double v : {e.x, e.y, static_cast<double>(e.type)}) {
      h ^= static_cast<uint64_t>(std::llround(v * 64));
      h *= 1099511628211ull;
    }
  }
  return h;
}

// The blurred image of a shape, drawn at the path's own position with a margin.
const QImage& blurredMask(const QPainterPath& shape, const QColor& color, double strokeWidth,
                          double blurRadius, QPointF& origin) {
  // The margin must hold the whole spread of the blur, or the shadow ends in a hard edge. For
  // radius 10 without a stroke it is 17, while the three box passes reach 15 pixels.
  const double margin = std::ceil(blurRadius * 1.5 + strokeWidth + 2);
  const QRectF b = shape.boundingRect();
  // The origin is a whole pixel and the fraction stays in the local path. With margin 17, a shape
  // at x = 10.3 gets origin -7 and local x 17.3; one at 11.3 gets the same local path, so moving
  // by whole pixels still hits the cache.
  origin = QPointF(std::floor(b.x()) - margin, std::floor(b.y()) - margin);
  const QPainterPath local = shape.translated(-origin);
  // The fraction lost by flooring is added back: x = 10.3, width 20 and margin 17 give ceil(20 +
  // 0.3 + 34) = 55.
  const int w = static_cast<int>(std::ceil(b.width() + (b.x() - std::floor(b.x())) + 2 * margin));
  const int h = static_cast<int>(std::ceil(b.height() + (b.y() - std::floor(b.y())) + 2 * margin));
  MaskKey key{w,
              h,
              0,
              static_cast<int>(std::lround(strokeWidth * 16)),
              static_cast<int>(std::lround(blurRadius * 16)),
              color.rgba(),
              hashPath(local)};
  auto& c = cache();
  for (auto it = c.begin(); it != c.end(); ++it) {
    if (it->first == key) {
      c.splice(c.begin(), c, it);
      return c.front().second;
    }
  }
  QImage img(std::max(w, 1), std::max(h, 1), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter q(&img);
    q.setRenderHint(QPainter::Antialiasing);
    if (strokeWidth > 0) {
      QPen pen(color, strokeWidth);
      q.strokePath(local, pen);
    } else {
      q.fillPath(local, color);
    }
  }
  blurImage(img, blurRadius / 2);
  c.emplace_front(key, std::move(img));
  while (c.size() > static_cast<size_t>(kShadowCacheEntries)) c.pop_back();
  // The reference holds only until this entry is evicted or the cache is cleared, so use it before
  // asking for another mask.
  return c.front().second;
}

// Keeps a running sum, so the cost per pixel doesn't grow with r; past the ends the edge pixel
// repeats. With r = 1 the row 0, 3, 6 becomes 1, 3, 5. src and dst must be different buffers,
// because source pixels are still read after their position has been written.
void boxBlurH(std::vector<float>& src, std::vector<float>& dst, int w, int h, int r) {
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  for (int y = 0; y < h; ++y) {
    const float* s = &src[static_cast<size_t>(y) * w];
    float* d = &dst[static_cast<size_t>(y) * w];
    float acc = 0;
    for (int x = -r; x <= r; ++x) acc += s[std::clamp(x, 0, w - 1)];
    for (int x = 0; x < w; ++x) {
      d[x] = acc * inv;
      acc += s[std::min(x + r + 1, w - 1)] - s[std::max(x - r, 0)];
    }
  }
}

// Turns columns into rows so that boxBlurH() can also do the vertical blur. The result is h wide
// and w high.
void transpose(const std::vector<float>& src, std::vector<float>& dst, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      dst[static_cast<size_t>(x) * h + y] = src[static_cast<size_t>(y) * w + x];
}

}  // namespace

QPainterPath continuousRect(const QRectF& r, double radius) {
  QPainterPath p;
  const double rr = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
  if (rr <= 0) {
    p.addRect(r);
    return p;
  }
  // The smooth corner reaches 1.28 r along each edge; it never passes the middle of a side.
  const double ex = std::min(1.28 * rr, r.width() / 2), ey = std::min(1.28 * rr, r.height() / 2);
  // Control points lie on the edges at 45% of the corner's reach from the vertex. Radius 10 on a
  // large rectangle gives a reach of 12.8 and control points at 5.76.
  const double kx = ex * 0.45, ky = ey * 0.45;
  const double l = r.left(), t = r.top(), rt = r.right(), b = r.bottom();
  p.moveTo(l + ex, t);
  p.lineTo(rt - ex, t);
  p.cubicTo(rt - kx, t, rt, t + ky, rt, t + ey);
  p.lineTo(rt, b - ey);
  p.cubicTo(rt, b - ky, rt - kx, b, rt - ex, b);
  p.lineTo(l + ex, b);
  p.cubicTo(l + kx, b, l, b - ky, l, b - ey);
  p.lineTo(l, t + ey);
  p.cubicTo(l, t + ky, l + kx, t, l + ex, t);
  p.closeSubpath();
  return p;
}

QPainterPath capsule(const QRectF& r) {
  QPainterPath p;
  const double rad = std::min(r.width(), r.height()) / 2;
  p.addRoundedRect(r, rad, rad);
  return p;
}

QPainterPath circle(QPointF c, double radius) {
  QPainterPath p;
  p.addEllipse(c, radius, radius);
  return p;
}

void strokeInside(QPainter& p, const QRectF& r, double radius, const QColor& c, double width) {
  const double h = width / 2;
  QPen pen(c, width);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setPen(pen);
  // The radius shrinks with the inset so that the outer edge stays parallel to the shape: width 2
  // and radius 10 draw a line of radius 9, inset by 1.
  p.drawPath(continuousRect(r.adjusted(h, h, -h, -h), std::max(0.0, radius - h)));
  p.restore();
}

void drawShadow(QPainter& p, const QPainterPath& shape, const Shadow& s) {
  if (s.color.alpha() == 0) return;  // an invisible shadow costs nothing
  drawBlurred(p, shape.translated(s.dx, s.dy), s.color, s.radius);
}

void drawBlurred(QPainter& p, const QPainterPath& shape, const QColor& fill, double blurRadius,
                 const QRectF* within) {
  if (fill.alpha() == 0) return;
  QPainterPath cut = shape;
  if (within) {
    // The cut lies beyond the reach of the blur, so the artificial edge it makes doesn't fade into
    // the visible part.
    const double m = std::ceil(blurRadius * 1.5 + 2);
    QPainterPath box;
    box.addRect(within->adjusted(-m, -m, m, m));
    // The path intersection is done only when the shape sticks out of the box; a shape that fits
    // keeps its exact path.
    if (!box.boundingRect().contains(shape.boundingRect())) cut = shape.intersected(box);
    if (cut.isEmpty()) return;
  }
  QPointF origin;
  const QImage& img = blurredMask(cut, fill, 0, blurRadius, origin);
  p.drawImage(origin, img);
}

void drawBlurredStroke(QPainter& p, const QPainterPath& shape, const QColor& stroke, double width,
                       double blurRadius, const QRectF* within) {
  QPainterPathStroker st;
  st.setWidth(width);
  // The stroke becomes a filled outline first, so that `within` can cut it like any other shape.
  drawBlurred(p, st.createStroke(shape).simplified(), stroke, blurRadius, within);
}

int shadowCacheSize() { return static_cast<int>(cache().size()); }
void clearShadowCache() { cache().clear(); }

void blurImage(QImage& img, double sigma) {
  if (sigma <= 0.01 || img.isNull()) return;
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = img.width(), h = img.height();
  // Three box passes of width wb approximate a Gaussian of sigma.
  const double wIdeal = std::sqrt(12 * sigma * sigma / 3 + 1);
  // For sigma 5 the ideal width is about 10.05, so r is 5 and each box is 11 pixels wide. The
  // minimum of 1 means that even a small sigma blurs over three pixels.
  const int r = std::max(1, static_cast<int>(std::lround((wIdeal - 1) / 2)));
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size()), t(a.size());
  for (int ch = 0; ch < 4; ++ch) {
    for (int y = 0; y < h; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < w; ++x)
        a[static_cast<size_t>(y) * w + x] = static_cast<float>((line[x] >> (ch * 8)) & 0xff);
    }
    for (int pass = 0; pass < 3; ++pass) {
      boxBlurH(a, b, w, h, r);
      a.swap(b);
    }
    transpose(a, t, w, h);
    for (int pass = 0; pass < 3; ++pass) {
      // Width and height are swapped here because t holds the transposed image.
      boxBlurH(t, b, h, w, r);
      t.swap(b);
    }
    transpose(t, a, h, w);
    for (int y = 0; y < h; ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < w; ++x) {
        // The clamp matters for the packing below: a value over 255 would spill into the
        // neighbouring channel.
        const uint32_t v = static_cast<uint32_t>(
            std::clamp(std::lround(a[static_cast<size_t>(y) * w + x]), 0L, 255L));
        // Replaces one byte and keeps the other three, since channels still to come are read from
        // this same image.
        line[x] = (line[x] & ~(0xffu << (ch * 8))) | (v << (ch * 8));
      }
    }
  }
}

void adjustBrightness(QImage& img, double amount) {
  if (amount == 0) return;
  for (int y = 0; y < img.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int a = qAlpha(line[x]);
      if (a == 0) continue;
      // Premultiplied: the change scales with coverage.
      const int d = static_cast<int>(std::lround(amount * a));
      // The ceiling is the pixel's alpha, because a premultiplied channel may not exceed it. With
      // amount 0.1 and alpha 128, d is 13 and a channel of 120 stops at 128.
      auto ch = [&](int v) { return std::clamp(v + d, 0, a); };
      line[x] = qRgba(ch(qRed(line[x])), ch(qGreen(line[x])), ch(qBlue(line[x])), a);
    }
  }
}

void paintLayer(QPainter& p, const QRectF& bounds, double opacity,
                const std::function<void(QPainter&)>& draw, double brightness) {
  if (opacity <= 0) return;
  // The layer lives in device pixels, so any transform of the painter is kept.
  const QTransform t = p.worldTransform();
  // Rounded outwards, so pixels that the bounds only partly cover still belong to the layer.
  const QRect d = t.mapRect(bounds).toAlignedRect();
  if (d.isEmpty()) return;
  QImage layer(d.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // This painter has to end before the layer's pixels are changed directly, hence the inner
    // scope.
    QPainter q(&layer);
    q.setRenderHints(p.renderHints());
    // The painter's own transform applies first, then the shift that puts the layer's top left
    // device pixel at 0,0.
    q.setWorldTransform(t * QTransform::fromTranslate(-d.x(), -d.y()));
    draw(q);
  }
  adjustBrightness(layer, brightness);
  p.save();
  // The layer is already in device pixels; keeping the transform would apply it twice.
  p.resetTransform();
  p.setOpacity(p.opacity() * opacity);
  p.drawImage(d.topLeft(), layer);
  p.restore();
}

}  // namespace tivane::ui

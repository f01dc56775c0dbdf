#pragma once

// Drawing idioms of the views over QPainter: continuous-corner shapes, soft
// shadows and glows from a bounded cache, groups composited at one opacity,
// brightness changes, and linear and radial gradients from palette colours.

#include <functional>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

// A rounded rectangle whose corners blend into the edges without a kink
// (the "continuous" corner): each corner starts 1.28 × radius from the
// vertex, with its control points on the edges. Radii larger than half the
// shorter side are reduced to it.
QPainterPath continuousRect(const QRectF& r, double radius);
QPainterPath capsule(const QRectF& r);
QPainterPath circle(QPointF centre, double radius);

// The shape stroked inside its bounds: the path inset by half the line width.
void strokeInside(QPainter& p, const QRectF& r, double radius, const QColor& c, double width);

// A blurred copy of a filled shape (a shadow or a glow), drawn under it. The
// blur radius follows the Parts' convention: a Gaussian of sigma radius / 2.
// Masks are cached by size, radius and colour.
struct Shadow {
  QColor color;
  double radius = 0;
  double dx = 0;
  double dy = 0;
};
void drawShadow(QPainter& p, const QPainterPath& shape, const Shadow& s);
// `within`: only this part can show, so a huge shape (a planet's rim) is cut
// to it before the blur.
void drawBlurred(QPainter& p, const QPainterPath& shape, const QColor& fill, double blurRadius,
                 const QRectF* within = nullptr);
void drawBlurredStroke(QPainter& p, const QPainterPath& shape, const QColor& stroke, double width,
                       double blurRadius, const QRectF* within = nullptr);
// Entries kept in the shadow cache.
inline constexpr int kShadowCacheEntries = 96;
int shadowCacheSize();
void clearShadowCache();

// Blurs an image in place: three box passes approximating a Gaussian.
void blurImage(QImage& img, double sigma);

// Paints `draw` into an offscreen layer of `bounds` and composites the layer
// once at `opacity`, so that overlapping parts are not darker than single
// ones; `brightness` (-1…1) is added to each channel of the layer first.
void paintLayer(QPainter& p, const QRectF& bounds, double opacity,
                const std::function<void(QPainter&)>& draw, double brightness = 0);

// Adds `amount` (a share of full scale) to the colour channels of a premultiplied image.
void adjustBrightness(QImage& img, double amount);

}  // namespace tivane::ui

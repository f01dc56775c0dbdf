/*
 * Paints placeholders whose motion is a pure function of the time passed in, so nothing here
 * stores animation state. ShimmerBlock fills a rounded bar and sweeps a light band across it;
 * LoadingCards stacks cards with three such bars each, handing them all the same time so that
 * their bands run in phase. The splash functions centre the logo.
 */
#include "TivaneUI/loading.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>

#include "TivaneUI/cards.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/mark.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

double ShimmerBlock::progress(double t) {
  // fmod keeps the sign of its input, so a time before the reference date needs the correction:
  // -0.3 becomes 1.0, a progress of about 0.77.
  double m = std::fmod(t, period);
  if (m < 0) m += period;
  return m / period;
}

double ShimmerBlock::bandWidth(double w) { return std::max(0.6 * w, 80.0); }

double ShimmerBlock::bandOffset(double p, double w) {
  // The band starts and ends just outside the bar, so the loop restarts unseen. For a width of 200
  // the band is 120 wide and travels from -120 to 200.
  const double b = bandWidth(w);
  return p * (w + b) - b;
}

void ShimmerBlock::paint(QPainter& p, const QRectF& r, double t, bool reduceMotion) const {
  const Scheme sc = Appearance::scheme();
  const QPainterPath shape = continuousRect(r, radius);
  p.fillPath(shape, tint.q(sc));
  if (reduceMotion) return;
  const double b = bandWidth(r.width());
  const double x = r.left() + bandOffset(progress(t), r.width());
  QLinearGradient g(QPointF(x, 0), QPointF(x + b, 0));
  g.setColorAt(0, QColor(255, 255, 255, 0));
  g.setColorAt(0.5, Rgba::hex(0xFFFFFF, 0.14).qcolor());
  g.setColorAt(1, QColor(255, 255, 255, 0));
  p.save();
  // The band is a plain rectangle that sticks out at both ends of its run; the clip holds it
  // inside the rounded bar.
  p.setClipPath(shape, Qt::IntersectClip);
  p.fillRect(QRectF(x, r.top(), b, r.height()), g);
  p.restore();
}

Color placeholderTint() { return Palette::text().opacity(0.08); }

double LoadingCards::height() const {
  // Without this an empty stack would come out as -20, one negative gap. Three cards give 3 * 109
  // + 2 * 20 = 367.
  if (count <= 0) return 0;
  return count * cardHeight() + (count - 1) * spacing;
}

void LoadingCards::paint(QPainter& p, const QRectF& r, double t, bool reduceMotion) const {
  const ShimmerBlock bar{6, placeholderTint()};
  double y = r.top();
  for (int i = 0; i < count; ++i) {
    const QRectF card(r.left(), y, r.width(), cardHeight());
    Card{padding}.paintBackground(p, card);
    const QRectF in = Card{padding}.contentRect(card);
    // The bar heights 14, 18 and 13 and the gaps must match cardHeight(): the bars start at 0, 28
    // and 60 and end at 73, which is 109 less the padding of 18 on both sides.
    bar.paint(p, QRectF(in.left(), in.top(), std::min(120.0, in.width()), 14), t, reduceMotion);
    bar.paint(p, QRectF(in.left(), in.top() + 14 + barSpacing, in.width(), 18), t, reduceMotion);
    bar.paint(p,
              QRectF(in.left(), in.top() + 14 + 18 + 2 * barSpacing,
                     std::min(thirdBarWidth(i, count), in.width()), 13),
              t, reduceMotion);
    y += cardHeight() + spacing;
  }
}

QRectF splashLogoRect(const QRectF& r) {
  return QRectF(r.center().x() - 36, r.center().y() - 36, 72, 72);
}

void paintSplashMark(QPainter& p, const QRectF& r) {
  paintLogoMark(p, splashLogoRect(r).topLeft(), 72);
}

}  // namespace tivane::ui

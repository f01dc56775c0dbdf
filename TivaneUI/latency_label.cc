/*
 * Turns a latency measurement and a few display flags into one of three looks: nothing, a shimmer
 * or a coloured text. kind() makes that choice, and both sizeThatFits() and paint() switch on it,
 * so the space a caller reserves agrees with what is drawn. The struct keeps no cache; text,
 * colour and size are worked out again on each call.
 */
#include "TivaneUI/latency_label.h"

#include <cmath>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

// With no measurement yet, a measurable location shows the shimmer or nothing, even when showsDash
// is set. The dash is left for an unreachable result or a location that cannot be measured.
LatencyLabel::Kind LatencyLabel::kind() const {
  if (!latency && measurable) return measuring ? Kind::shimmer : Kind::nothing;
  if (!hasNumber() && !showsDash) return Kind::nothing;
  return Kind::text;
}

std::string LatencyLabel::text() const { return kit::Formatting::latency(latency); }

const Color& LatencyLabel::color() const {
  if (!hasNumber()) return Palette::text3();
  // Both limits belong to the worse grade: 99 is success, 100 is warning, 249 is still warning and
  // 250 is danger. description() compares the same way, so colour and words agree.
  if (latency->milliseconds < fairFrom) return Palette::success();
  if (latency->milliseconds < slowFrom) return Palette::warning();
  return Palette::danger();
}

std::string LatencyLabel::description() const {
  using kit::L10n;
  if (!latency) return L10n::tr("No measurement for this location");
  if (!latency->reachable) return L10n::tr("Not reachable right now");
  const int64_t ms = latency->milliseconds;
  const char* quality = ms < fairFrom ? "Good" : ms < slowFrom ? "Fair" : "Slow";
  return L10n::tr("Response time: %@ (%@)", {text(), L10n::tr(quality)});
}

QSizeF LatencyLabel::sizeThatFits() const {
  switch (kind()) {
    case Kind::nothing:
      return {0, 0};
    case Kind::shimmer:
      return shimmerSize();
    case Kind::text: {
      // The font must equal the one paint() sets, or the measured box would not fit the drawn
      // text.
      const QFont f = systemFont(size, Weight::semibold, true);
      // Never truncated: a long "ms" suffix widens the label.
      return {std::ceil(textWidth(f, text())), std::ceil(lineHeight(f))};
    }
  }
  return {0, 0};
}

void LatencyLabel::paint(QPainter& p, QPointF at, double t, bool reduceMotion) const {
  switch (kind()) {
    case Kind::nothing:
      return;
    case Kind::shimmer:
      ShimmerBlock{3, placeholderTint()}.paint(p, QRectF(at, shimmerSize()), t, reduceMotion);
      return;
    case Kind::text: {
      p.save();
      p.setFont(systemFont(size, Weight::semibold, true));
      p.setPen(color().q(Appearance::scheme()));
      p.drawText(QRectF(at, sizeThatFits()), Qt::AlignLeft | Qt::AlignVCenter,
                 QString::fromStdString(text()));
      p.restore();
      return;
    }
  }
}

}  // namespace tivane::ui

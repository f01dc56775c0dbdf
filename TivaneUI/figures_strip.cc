/*
 * Lays out and paints the strip of four figures, and separately the speed text with its two-line
 * chart. FiguresContent::make() takes a snapshot of the model; refresh() renews it, sets the
 * counters going towards the new totals and wakes the frame clock, which repaints while something
 * moves. Painting and accessibility both read that snapshot and share the column rectangles from
 * cells(). The speed readout and sparkline hold no state: their callers pass in the history, the
 * rate and the place to draw.
 */
#include "TivaneUI/figures_strip.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>

#include "TivaneKit/l10n.h"
#include "TivaneUI/glass.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

constexpr double kPadX = 16, kPadY = 14, kFactSpacing = 6;

// Height of one figure: the label wrapped at `width`, a gap, then one line for the value. The
// measuring rectangle is practically endless downwards, so wrapping alone decides the label's
// height, and at least 1 wide so that a collapsed column still gives a usable rectangle.
double factHeight(const std::string& label, double width) {
  const QFont lf = font(TextStyle::caption);
  const QFont vf = font(TextStyle::callout, Weight::medium);
  const QRectF b = QFontMetricsF(lf).boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6),
                                                  Qt::TextWordWrap, QString::fromStdString(label));
  return std::ceil(b.height()) + kFactSpacing + std::ceil(lineHeight(vf));
}

}  // namespace

// The gaps come off first and the rest is shared evenly: 568 wide with four columns and a spacing
// of 10 gives (568 - 30) / 4 = 134.5. Without columns it divides by 1, and a width smaller than
// the gaps gives 0, not a negative column.
double EqualColumns::columnWidth(double width, size_t n, double spacing) {
  const double gaps = spacing * static_cast<double>(n > 0 ? n - 1 : 0);
  return std::max(0.0, width - gaps) / static_cast<double>(std::max<size_t>(n, 1));
}

QSizeF EqualColumns::sizeThatFits(std::optional<double> width, const std::vector<Child>& children,
                                  const std::vector<double>& ideal) const {
  // Also keeps size() - 1 below from wrapping round to a huge unsigned number.
  if (children.empty()) return {0, 0};
  double w = 0;
  if (width) {
    w = *width;
  } else {
    // With no width proposed, the ideal widths only set the total; the columns still come out
    // equal. Ideals of 50 and 70 with a spacing of 10 make 130, so each column gets 60.
    for (double i : ideal) w += i;
    w += spacing * static_cast<double>(children.size() - 1);
  }
  const double c = columnWidth(w, children.size(), spacing);
  double h = 0;
  for (const auto& ch : children) h = std::max(h, ch(c));
  return {w, h};
}

// The rectangles share the height of the tallest child and start at the top of `b`; the height of
// `b` itself is not used.
std::vector<QRectF> EqualColumns::place(const QRectF& b, const std::vector<Child>& children) const {
  std::vector<QRectF> out;
  const double c = columnWidth(b.width(), children.size(), spacing);
  double h = 0;
  for (const auto& ch : children) h = std::max(h, ch(c));
  double x = b.left();
  for (size_t i = 0; i < children.size(); ++i) {
    out.emplace_back(x, b.top(), c, h);
    x += c + spacing;
  }
  return out;
}

// y grows downwards, so larger rates get smaller y. In a canvas 24 high, 0 lands on 23, 0.5 on
// 12.5 and 1 on 2.
static std::vector<QPointF> mapPoints(const SpeedHistory& hist, double w, double h, bool down) {
  std::vector<QPointF> out;
  for (const auto& pt : hist.points())
    out.emplace_back(w * pt.x, (h - 1) - (h - 3) * (down ? pt.down : pt.up));
  return out;
}

std::vector<QPointF> Sparkline::downPoints(const SpeedHistory& h, double w, double height) {
  return mapPoints(h, w, height, true);
}
std::vector<QPointF> Sparkline::upPoints(const SpeedHistory& h, double w, double height) {
  return mapPoints(h, w, height, false);
}

QPainterPath Sparkline::smooth(const std::vector<QPointF>& p) {
  QPainterPath path;
  if (p.empty()) return path;
  path.moveTo(p[0]);
  // Each sample is the control point and the next midpoint the end, so the curve passes through
  // the midpoints and not the inner samples. For (0,0), (10,10), (20,0) it runs to (5,5), bends
  // towards (10,10) on its way to (15,5), and the closing line reaches (20,0). The first piece is
  // straight, since its control point is its start.
  for (size_t i = 0; i + 1 < p.size(); ++i) path.quadTo(p[i], (p[i] + p[i + 1]) * 0.5);
  path.lineTo(p.back());
  return path;
}

void Sparkline::paint(QPainter& p, const QRectF& r, const SpeedHistory& hist) {
  // One sample makes no line, so nothing is drawn, not even the baseline. Past this check front()
  // and back() below have points to return.
  if (hist.points().size() < 2) return;
  const Scheme sc = Appearance::scheme();
  const double w = r.width(), h = r.height();
  p.save();
  p.translate(r.topLeft());
  const auto down = downPoints(hist, w, h);
  const QPainterPath downLine = smooth(down);
  // The fill follows the curve, then drops to the bottom edge under the last sample and returns
  // under the first, so it covers just the sampled stretch.
  QPainterPath area = downLine;
  area.lineTo(down.back().x(), h);
  area.lineTo(down.front().x(), h);
  area.closeSubpath();
  p.fillRect(QRectF(0, h - 1, w, 1), Palette::border().q(sc));
  QLinearGradient g(QPointF(0, 0), QPointF(0, h));
  g.setColorAt(0, Palette::chartDown().opacity(0.5).q(sc));
  g.setColorAt(1, Palette::chartDown().opacity(0.04).q(sc));
  p.fillPath(area, g);
  QPen dp(Palette::chartDown().q(sc), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.strokePath(downLine, dp);
  QPen up(Palette::chartUp().q(sc), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.strokePath(smooth(upPoints(hist, w, h)), up);
  p.restore();
}

std::optional<Speed::Rate> SpeedReadout::rate(const SpeedHistory& h, bool connected) {
  if (!connected) return std::nullopt;
  return h.latest();
}

std::string SpeedReadout::text(const std::optional<Speed::Rate>& r) {
  if (!r) return " ";
  return Speed::line(r->down, r->up, kit::L10n::locale());
}

std::string SpeedReadout::spoken(const std::optional<Speed::Rate>& r) {
  if (!r) return "";
  return Speed::spoken(r->down, r->up);
}

double SpeedReadout::height() {
  return std::ceil(lineHeight(font(TextStyle::caption, Weight::semibold))) + spacing + chartHeight;
}

void SpeedReadout::paint(QPainter& p, const QRectF& r, const SpeedHistory& h,
                         const std::optional<Speed::Rate>& rate, double opacity) {
  if (opacity <= 0) return;
  p.save();
  // Multiplied into the painter's own opacity, so a fade already set by the caller still applies.
  p.setOpacity(p.opacity() * opacity);
  const QFont f = font(TextStyle::caption, Weight::semibold, true);
  const double lh = std::ceil(lineHeight(f));
  QFont shown = f;
  const std::string t = text(rate);
  // Shrinks to 0.75 of its size before it would be cut.
  const double tw = textWidth(f, t);
  // In a width of 100, a text 125 wide is scaled by 0.8, while one 200 wide stops at 0.75. The
  // line height `lh` stays that of the full-size font, so the chart does not shift when the text
  // shrinks.
  if (tw > r.width() && tw > 0)
    shown.setPointSizeF(f.pointSizeF() * std::max(0.75, r.width() / tw));
  p.setFont(shown);
  p.setPen(Palette::text().q(Appearance::scheme()));
  p.drawText(QRectF(r.left(), r.top(), r.width(), lh), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(t));
  Sparkline::paint(p, QRectF(r.left(), r.top() + lh + spacing, r.width(), chartHeight), h);
  p.restore();
}

// The order here is the order of the columns; counts_, valueTexts() and the values in
// accessibleElements() are matched to it by index.
std::vector<std::string> FiguresContent::labels() {
  return {kit::L10n::tr("Latency"), kit::L10n::tr("Ads blocked"), kit::L10n::tr("Trackers stopped"),
          kit::L10n::tr("Malicious sites")};
}

FiguresContent FiguresContent::make(const ConnectModel& m, kit::Date now) {
  const ConnectState& s = m.state();
  FiguresContent c;
  c.totals = Protection::totals(Protection::week(s.protection, now));
  // The connected location wins over the selected one; its id looks up the stored latency in the
  // last branch below.
  std::optional<kit::Location> loc = m.connectedLocation();
  if (!loc) loc = m.selectedLocation();
  // Tested before the account, so a live connection shows its own measured latency even when no
  // account is loaded. Otherwise no account means a dash, and a location without a stored latency
  // leaves the value empty.
  if (s.connection.phase == kit::ConnectionPhase::connected) {
    c.latencyKind = LatencyKind::label;
    c.latency = LatencyLabel{s.serverLatency, true, 13, true, true};
  } else if (!s.account) {
    c.latencyKind = LatencyKind::dash;
  } else {
    c.latencyKind = LatencyKind::label;
    std::optional<kit::Latency> l;
    if (loc) {
      auto it = s.latencies.find(loc->id);
      if (it != s.latencies.end()) l = it->second;
    }
    c.latency = LatencyLabel{l, loc && loc->probe.has_value(), 13, true, true};
  }
  return c;
}

FiguresStrip::FiguresStrip(ConnectModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  installAccessibility();
  content_ = FiguresContent::make(model_, kit::Date{wallSeconds()});
  counts_ = {CountingText::count(content_.totals.ads),
             CountingText::count(content_.totals.trackers),
             CountingText::count(content_.totals.malicious)};
  // The first function tells whether frames are needed: while the latency shimmers, unless motion
  // is reduced, or while a count still runs, and only with the widget on screen. The second
  // repaints for each frame.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double t = FrameClock::shared().now();
        bool moving = content_.latencyKind == FiguresContent::LatencyKind::label &&
                      content_.latency.kind() == LatencyLabel::Kind::shimmer &&
                      !Appearance::reduceMotion();
        for (auto& c : counts_) moving = moving || c.animating(t);
        return moving && widgetOnScreen(this);
      },
      [this](double) { update(); });
}

// Both clock functions capture `this`, so the subscription must end with the widget.
FiguresStrip::~FiguresStrip() { FrameClock::shared().unsubscribe(clockSub_); }

void FiguresStrip::refresh() {
  content_ = FiguresContent::make(model_, kit::Date{wallSeconds()});
  const double now = FrameClock::shared().now();
  const bool reduce = Appearance::reduceMotion();
  const int64_t v[3] = {content_.totals.ads, content_.totals.trackers, content_.totals.malicious};
  for (int i = 0; i < 3; ++i)
    if (counts_[i].valueAt(now + 1e9) != static_cast<double>(v[i]))
      counts_[i].set(static_cast<double>(v[i]), now, reduce);
  // Comes after the counters are set, so that the clock's check already sees them moving.
  FrameClock::shared().reevaluate();
  update();
  elementsChanged(this);
}

// For a strip 600 wide the padding leaves 568, so the cells are 134.5 wide and start at 16, 160.5,
// 305 and 449.5.
std::vector<QRectF> FiguresStrip::cells() const {
  const auto labels = FiguresContent::labels();
  std::vector<EqualColumns::Child> ch;
  for (const auto& l : labels) ch.push_back([l](double cw) { return factHeight(l, cw); });
  return EqualColumns{10}.place(QRectF(rect()).adjusted(kPadX, kPadY, -kPadX, -kPadY), ch);
}

std::vector<PaintedElement> FiguresStrip::accessibleElements() const {
  const auto labels = FiguresContent::labels();
  const auto at = cells();
  const std::string values[4] = {
      content_.latencyKind == FiguresContent::LatencyKind::dash ? "\u2013"
                                                                : content_.latency.description(),
      kit::Formatting::count(content_.totals.ads), kit::Formatting::count(content_.totals.trackers),
      kit::Formatting::count(content_.totals.malicious)};
  std::vector<PaintedElement> out;
  for (size_t i = 0; i < labels.size() && i < at.size(); ++i)
    out.push_back({labels[i] + ", " + values[i], QAccessible::StaticText, at[i]});
  return out;
}

std::vector<std::string> FiguresStrip::valueTexts() const {
  const double now = FrameClock::shared().now();
  std::vector<std::string> out;
  // A latency that is not in its text state gives an empty string here; paintEvent() lets the
  // latency label draw itself in that case.
  out.push_back(content_.latencyKind == FiguresContent::LatencyKind::dash ? "\u2013"
                : content_.latency.kind() == LatencyLabel::Kind::text     ? content_.latency.text()
                                                                          : "");
  for (const auto& c : counts_) out.push_back(c.textAt(now));
  return out;
}

// Uses the same children, spacing and padding as cells(), so the height asked for is the one the
// cells fill. Change them together.
int FiguresStrip::heightForWidth(int w) const {
  const auto labels = FiguresContent::labels();
  std::vector<EqualColumns::Child> ch;
  for (const auto& l : labels) ch.push_back([l](double cw) { return factHeight(l, cw); });
  const QSizeF s = EqualColumns{10}.sizeThatFits(std::max(0.0, w - 2 * kPadX), ch, {});
  return static_cast<int>(std::ceil(s.height() + 2 * kPadY));
}

void FiguresStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Scheme sc = Appearance::scheme();
  const QRectF r = rect();
  Glass::paintBackground(p, r);
  const auto labels = FiguresContent::labels();
  const auto cells = this->cells();
  const auto values = valueTexts();
  const QFont lf = ui::font(TextStyle::caption);
  for (size_t i = 0; i < cells.size(); ++i) {
    const QRectF c = cells[i];
    p.setFont(lf);
    p.setPen(Palette::text3().q(sc));
    p.drawText(c, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QString::fromStdString(labels[i]));
    const QFont vf = i == 0 ? ui::font(TextStyle::callout, Weight::medium)
                            : ui::font(TextStyle::callout, Weight::semibold, true);
    const double vh = std::ceil(lineHeight(vf));
    // The value hangs from the cell's bottom while the label starts at its top, so the values line
    // up across the columns even when just one label wraps.
    const QRectF v(c.left(), c.bottom() - vh, c.width(), vh);
    if (i == 0 && content_.latencyKind == FiguresContent::LatencyKind::label) {
      const QSizeF ls = content_.latency.sizeThatFits();
      // Centred on the value line: a line from 40 to 58 and a label 14 high put its top at 49 - 7
      // = 42.
      content_.latency.paint(p, QPointF(v.left(), v.center().y() - ls.height() / 2),
                             referenceSeconds(), Appearance::reduceMotion());
      continue;
    }
    p.setFont(vf);
    p.setPen(Palette::text().q(sc));
    p.drawText(v, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(values[i]));
  }
  Glass::paintEdge(p, r);
}

}  // namespace tivane::ui

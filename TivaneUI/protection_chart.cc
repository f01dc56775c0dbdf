/*
 * Draws the week of blocked items as stacked bars and handles the pointer over it. Free-standing
 * calculations turn days into a rounded scale top, drawable segments, a selected day and a tip
 * position; the view adds state and painting to them. setTotals stores the days and hands the
 * growing values a target per segment id, and paintEvent then reads the current height of each
 * segment back through shownValue. Pointer events write only the hovered and pinned dates, whose
 * observers request a repaint. The week is derived again from totals_ and now() wherever it is
 * needed, so no method keeps a copy of it between calls.
 */
#include "TivaneUI/protection_chart.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QMouseEvent>
#include <QPainter>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/usage_view.h"

namespace tivane::ui {
namespace {

using kit::L10n;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kTitleHeight = 24, kChartGap = 14, kChipsGap = 14, kChipHeight = 28,
                 kAxisWidth = 44, kAxisLabels = 30;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Clamping happens per count, before any adding, so a negative count cannot cancel the others: -5,
// 3 and 4 give a day sum of 7, not 2.
int64_t positive(int64_t v) { return v < 0 ? 0 : v; }

// Sets both colours for each kind. The bar's gradient runs from `top` at its upper edge to `dot`
// at its lower edge, and `dot` is also the colour of that kind's chip.
void kindColors(ProtectionChart::Kind k, QColor& dot, QColor& top) {
  switch (k) {
    case ProtectionChart::Kind::ads:
      dot = Palette::chartDown().q();
      top = Palette::chartDownTop().q();
      return;
    case ProtectionChart::Kind::trackers:
      dot = ProtectionChart::trackersDot().q();
      top = ProtectionChart::trackersTop().q();
      return;
    case ProtectionChart::Kind::malicious:
      dot = ProtectionChart::maliciousDot().q();
      top = ProtectionChart::maliciousTop().q();
      return;
  }
}

}  // namespace

// The colour is a function-local static, built on the first call, so the returned reference stays
// valid afterwards. The three functions below work the same way.
const Color& ProtectionChart::trackersDot() {
  static const Color c = Color::adaptive(0x0FA5C9, 0x38C3E0, 1, 1);
  return c;
}
const Color& ProtectionChart::trackersTop() {
  static const Color c = Color::adaptive(0x5CC4DE, 0x7DD8EB, 1, 1);
  return c;
}
const Color& ProtectionChart::maliciousDot() {
  static const Color c{Rgba::hex(0xF5A524)};
  return c;
}
const Color& ProtectionChart::maliciousTop() {
  static const Color c{Rgba::hex(0xF9C76A)};
  return c;
}

int64_t ProtectionChart::daySum(const Protection::Day& d) {
  return saturatingAdd(saturatingAdd(positive(d.ads), positive(d.trackers)), positive(d.malicious));
}

// Rounds up to 1, 2, 5 or 10 times a power of ten, and never below 10, so an empty week still has
// a scale that can be divided by. For 230, p ends at 100; 100 and 200 are too small, so the top is
// 500.
int64_t ProtectionChart::scaleTop(int64_t maximum) {
  if (maximum <= 10) return 10;
  // "Strictly below" means an exact power keeps itself: for 100, p stays at 10 and the factor 10
  // gives 100. The first loop condition is tested before p * 10 is computed, so that product
  // cannot overflow.
  int64_t p = 10;  // the largest power of ten strictly below the maximum
  while (p <= kMax / 10 && p * 10 < maximum) p *= 10;
  for (int64_t m : {1, 2, 5, 10}) {
    if (p > kMax / m) return kMax;  // past the range the top is the range's end
    if (p * m >= maximum) return p * m;
  }
  return kMax;
}

// Returns exactly three segments per day, in the order ads, trackers, malicious, including those
// with nothing to show. paintEvent relies on this when it indexes by day * 3 + kind.
std::vector<ProtectionChart::Segment> ProtectionChart::segments(
    const std::vector<Protection::Day>& days, int64_t top, const std::string& today) {
  // Any count above zero is shown as at least 3% of the top, so it stays visible: with a top of
  // 500, a count of 4 is drawn as 15. Zero and negative counts stay at 0.
  const double minimum = 0.03 * static_cast<double>(top);
  std::vector<Segment> out;
  for (const auto& d : days) {
    const std::pair<Kind, int64_t> parts[] = {
        {Kind::ads, d.ads}, {Kind::trackers, d.trackers}, {Kind::malicious, d.malicious}};
    for (const auto& [kind, count] : parts) {
      Segment s;
      // The letter keeps the three ids of one date apart. The id is the key under which the view's
      // growing values follow a segment from one update to the next.
      s.id = d.date + (kind == Kind::ads ? "a" : kind == Kind::trackers ? "t" : "m");
      s.date = d.date;
      s.kind = kind;
      s.shown = count <= 0 ? 0 : std::max(static_cast<double>(count), minimum);
      s.today = d.date == today;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// A hovered date takes precedence over the pinned one, even when it is not in `days`; there is no
// second try with the pin. The result points into `days` and is valid only as long as that vector
// is alive and unchanged.
const Protection::Day* ProtectionChart::selected(const std::vector<Protection::Day>& days,
                                                 const std::optional<std::string>& hovered,
                                                 const std::optional<std::string>& pinned) {
  const auto& key = hovered ? hovered : pinned;
  if (!key) return nullptr;
  for (const auto& d : days)
    if (d.date == *key) return &d;
  return nullptr;
}

std::string ProtectionChart::topLabel(int64_t top) {
  return kit::Formatting::number(static_cast<double>(top), 0, L10n::locale());
}

// Puts the tip beside the day, 26 away on the side with more room, then keeps it within the width.
// With a width of 700, x = 100 gives 100 + 26 + 165 = 291, and x = 600 gives 409.
double ProtectionChart::tipCentreX(double x, double width) {
  const double half = tipWidth / 2;
  double c = x < width / 2 ? x + 26 + half : x - 26 - half;
  c = std::max(c, half);
  return std::min(c, width - half);
}

ProtectionChartView::ProtectionChartView(QWidget* parent)
    : QWidget(parent), hovered_(std::nullopt), pinned_(std::nullopt) {
  // Without tracking, Qt sends move events only while a button is held, and hovering would select
  // nothing.
  setMouseTracking(true);
  setAttribute(Qt::WA_TranslucentBackground);
  installAccessibility();
  now = [] { return kit::Date{wallSeconds()}; };
  hovered_.observe([this] { update(); });
  pinned_.observe([this] { update(); });
  // The first callback is true only while the widget is on screen and a segment is still growing;
  // the second repaints.
  clockSub_ = FrameClock::shared().subscribe(
      [this] { return widgetOnScreen(this) && segments_.animating(FrameClock::shared().now()); },
      [this](double) { update(); });
}

// Both clock callbacks capture `this`, so the subscription must end with the view.
ProtectionChartView::~ProtectionChartView() { FrameClock::shared().unsubscribe(clockSub_); }

namespace {

// Scales by the largest day sum and takes the last day as today. paintEvent does the same
// calculation for itself; the two must agree, because the 3% minimum in the targets depends on the
// top.
std::vector<ProtectionChart::Segment> weekSegments(const std::vector<Protection::Day>& days) {
  int64_t maximum = 0;
  for (const auto& d : days) maximum = std::max(maximum, ProtectionChart::daySum(d));
  const std::string today = days.empty() ? std::string() : days.back().date;
  return ProtectionChart::segments(days, ProtectionChart::scaleTop(maximum), today);
}

}  // namespace

// totals_ must be replaced before week() is called, since the targets are computed from it. The
// repaint is requested whatever set() returns, as texts and counts can change without any growth.
void ProtectionChartView::setTotals(const std::vector<kit::BlockedDay>& totals) {
  totals_.clear();
  for (const auto& b : totals) totals_.push_back({b.date, b.ads, b.trackers, b.malicious});
  std::map<std::string, double> targets;
  for (const auto& s : weekSegments(week())) targets[s.id] = s.shown;
  if (segments_.set(std::move(targets), FrameClock::shared().now(),
                    Motion::unlessReduced(Motion::count(), Appearance::reduceMotion())))
    FrameClock::shared().reevaluate();
  update();
}

// week() follows the date, so painting on a later day can ask for an id that the last setTotals
// gave no target; the segment's own value is passed along with the id.
double ProtectionChartView::shownValue(const ProtectionChart::Segment& s) const {
  return segments_.at(s.id, FrameClock::shared().now(), s.shown);
}

std::vector<Protection::Day> ProtectionChartView::week() const {
  return Protection::week(totals_, now());
}

// Returns a copy because the pointer found refers to the local `days`, which ends with this call.
std::optional<Protection::Day> ProtectionChartView::selected() const {
  const auto days = week();
  const auto* d = ProtectionChart::selected(days, hovered_.value(), pinned_.value());
  if (!d) return std::nullopt;
  return *d;
}

// The order ads, trackers, malicious must match the dot colours in paintEvent, which are picked by
// index.
std::vector<std::string> ProtectionChartView::chipTexts() const {
  const auto t = Protection::totals(week());
  return {kit::Formatting::adsCount(t.ads), kit::Formatting::trackersCount(t.trackers),
          kit::Formatting::maliciousCount(t.malicious)};
}

// Lays the chips out left to right from their text widths; painting and accessibility both use
// these rectangles.
std::vector<QRectF> ProtectionChartView::chipRects() const {
  const QRectF content = Card{18}.contentRect(QRectF(rect()));
  const QFont chipFont = ui::font(TextStyle::callout, std::nullopt, true);
  std::vector<QRectF> out;
  double x = content.left();
  const double y = content.top() + kTitleHeight + kChartGap + ProtectionChart::height + kChipsGap;
  for (const auto& t : chipTexts()) {
    // Left padding 10, dot 8, gap 7, text, right padding 10. A text 60 wide gives a chip of 95,
    // and the next one starts 105 further on. paintEvent repeats the offsets 10 and 25.
    const double w = 10 + 8 + 7 + textWidth(chipFont, t) + 10;
    out.emplace_back(x, y, w, kChipHeight);
    x += w + 10;
  }
  return out;
}

// The width plays no part: 36 + 24 + 14 + 190 + 14 + 28 = 306. A row added to the card has to be
// added here and in chipRects.
int ProtectionChartView::heightForWidth(int) const {
  return static_cast<int>(2 * 18 + kTitleHeight + kChartGap + ProtectionChart::height + kChipsGap +
                          kChipHeight);
}

// The area of the bars alone: 44 is left free on the left for the scale label, and 30 of the 190
// below for the day and month, leaving a height of 160. The width stops at 0 in a very narrow
// card.
QRectF ProtectionChartView::plotRect() const {
  const QRectF content = Card{18}.contentRect(QRectF(rect()));
  const double top = content.top() + kTitleHeight + kChartGap;
  return QRectF(content.left() + kAxisWidth, top, std::max(0.0, content.width() - kAxisWidth),
                std::max(0.0, ProtectionChart::height - kAxisLabels));
}

// Gives the middle of the day's equal share of the plot. With seven days over a width of 700, the
// third day is centred 250 from the plot's left edge. A date outside the current week gives
// nothing.
std::optional<double> ProtectionChartView::dayCentreX(const std::string& date) const {
  const auto days = week();
  const QRectF plot = plotRect();
  for (size_t i = 0; i < days.size(); ++i)
    if (days[i].date == date)
      return plot.left() +
             plot.width() * (static_cast<double>(i) + 0.5) / static_cast<double>(days.size());
  return std::nullopt;
}

// The inverse of dayCentreX: 250 into a 700 wide plot of seven days is 2.5, which truncates to
// index 2. Only x counts, so the pointer may be above or below the bars.
std::optional<std::string> ProtectionChartView::dayAt(double x) const {
  const auto days = week();
  const QRectF plot = plotRect();
  // Rules out a division by zero and a negative value before the cast to an unsigned index.
  if (days.empty() || plot.width() <= 0 || x < plot.left() || x >= plot.right())
    return std::nullopt;
  const auto i =
      static_cast<size_t>((x - plot.left()) / plot.width() * static_cast<double>(days.size()));
  // Rounding just inside the right edge could still yield an index equal to the size.
  if (i >= days.size()) return std::nullopt;
  return days[i].date;
}

void ProtectionChartView::mouseMoveEvent(QMouseEvent* e) { hovered_.set(dayAt(e->position().x())); }

// No move event follows once the pointer has left, so the hover is cleared here and a pinned day
// shows again.
void ProtectionChartView::leaveEvent(QEvent*) { hovered_.set(std::nullopt); }

void ProtectionChartView::mousePressEvent(QMouseEvent* e) {
  const auto key = dayAt(e->position().x());
  // Pressing the pinned day again, or a place that belongs to no day, removes the pin; any other
  // day replaces it.
  if (!key || key == pinned_.value())
    pinned_.set(std::nullopt);
  else
    pinned_.set(key);
}

std::vector<PaintedElement> ProtectionChartView::accessibleElements() const {
  const QRectF content = Card{18}.contentRect(QRectF(rect()));
  std::vector<PaintedElement> out;
  out.push_back({L10n::tr("Protection"), QAccessible::StaticText,
                 QRectF(content.topLeft(), QSizeF(content.width(), kTitleHeight))});
  out.push_back({L10n::tr("Protection"), QAccessible::Chart, plotRect()});
  const auto texts = chipTexts();
  const auto rects = chipRects();
  for (size_t i = 0; i < texts.size() && i < rects.size(); ++i)
    out.push_back({texts[i], QAccessible::StaticText, rects[i]});
  return out;
}

void ProtectionChartView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  Card card{18};
  card.paintBackground(p, r);
  const QRectF content = card.contentRect(r);
  SectionHeader{L10n::tr("Protection"), std::nullopt}.paint(
      p, QRectF(content.topLeft(), QSizeF(content.width(), kTitleHeight)));

  // `sel` points into this vector, so it has to stay alive and unchanged until the tip is drawn at
  // the end.
  const auto days = week();
  int64_t maximum = 0;
  for (const auto& d : days) maximum = std::max(maximum, ProtectionChart::daySum(d));
  const int64_t top = ProtectionChart::scaleTop(maximum);
  const std::string today = days.empty() ? std::string() : days.back().date;
  const auto segs = ProtectionChart::segments(days, top, today);
  const Protection::Day* sel = ProtectionChart::selected(days, hovered_.value(), pinned_.value());
  const QRectF plot = plotRect();
  // Pixels per count. The 1.06 leaves headroom for segments raised to the minimum: counts of 498,
  // 1 and 1 with a top of 500 are drawn as 498 + 15 + 15 = 528, within 530.
  const double scale = plot.height() / (ProtectionChart::domain * static_cast<double>(top));

  // Grid lines at 0, top / 2 and top; only the top one is labelled.
  p.setFont(ui::font(TextStyle::caption));
  for (int i = 0; i <= 2; ++i) {
    const double y = plot.bottom() - static_cast<double>(top) * (i / 2.0) * scale;
    p.setPen(QPen(Palette::border().q(), 0.6));
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    if (i == 2) {
      p.setPen(Palette::text3().q());
      p.drawText(QRectF(content.left(), y - 8, kAxisWidth - 6, 16),
                 Qt::AlignRight | Qt::AlignVCenter, q(ProtectionChart::topLabel(top)));
    }
  }

  const double slot = days.empty() ? 0 : plot.width() / static_cast<double>(days.size());
  // Bars take 60% of a day's slot, at most 36: a slot of 50 gives 30, a slot of 100 gives 36.
  const double barWidth = std::max(0.0, std::min(slot * 0.6, 36.0));
  for (size_t i = 0; i < days.size(); ++i) {
    const double cx = plot.left() + slot * (static_cast<double>(i) + 0.5);
    // The lower edge of the next segment. It moves up by each height drawn, so ads lie at the
    // bottom and malicious on top, and the stack follows the segments while they grow.
    double base = plot.bottom();
    for (size_t k = 0; k < 3; ++k) {
      const auto& s = segs[i * 3 + k];
      const double shown = shownValue(s);
      if (shown <= 0) continue;
      const double h = std::min(shown * scale, plot.height());
      const QRectF bar(cx - barWidth / 2, base - h, barWidth, h);
      base -= h;
      QColor dot, topc;
      kindColors(s.kind, dot, topc);
      // Confines the opacity to this bar; otherwise the labels and later drawing would be dimmed
      // too.
      p.save();
      p.setOpacity(sel && sel->date != s.date ? 0.35 : 1);
      const QPainterPath shape = continuousRect(bar, 4);
      // Drawn before the fill so that the glow lies behind the bar.
      if (s.today) drawShadow(p, shape, Shadow{Palette::brand().opacity(0.45).q(), 6, 0, 0});
      QLinearGradient g(bar.topLeft(), bar.bottomLeft());
      g.setColorAt(0, topc);
      g.setColorAt(1, dot);
      p.fillPath(shape, g);
      p.restore();
    }
    // Day of the month, and the month where it changes.
    const auto date = kit::parseDay(days[i].date);
    // A date that does not parse gets no label, though its bar is drawn. The check also comes
    // before substr, which throws when the string is shorter than its start position.
    if (date) {
      const auto prev = i == 0 ? std::nullopt : kit::parseDay(days[i - 1].date);
      std::string label = days[i].date.substr(8, 2);
      // Shows "05" as "5" and leaves "10" as it is.
      if (label.size() == 2 && label[0] == '0') label.erase(0, 1);
      const auto month = kit::Formatting::chartMonth(*date, prev, kit::Calendar{}, L10n::locale());
      p.setPen(Palette::text3().q());
      p.drawText(QRectF(cx - slot / 2, plot.bottom() + 2, slot, 14), Qt::AlignCenter, q(label));
      if (month)
        p.drawText(QRectF(cx - slot / 2, plot.bottom() + 15, slot, 14), Qt::AlignCenter, q(*month));
    }
  }

  // Chips with the week's totals.
  const auto texts = chipTexts();
  const QColor dots[] = {Palette::chartDown().q(), ProtectionChart::trackersDot().q(),
                         ProtectionChart::maliciousDot().q()};
  const QFont chipFont = ui::font(TextStyle::callout, std::nullopt, true);
  const auto rects = chipRects();
  for (size_t i = 0; i < texts.size(); ++i) {
    const QRectF chip = rects[i];
    const double x = chip.left(), y = chip.top(), w = chip.width();
    p.fillPath(capsule(chip), Palette::card2().q());
    p.setPen(QPen(Palette::border().q(), 1));
    // The previous chip left its dot colour as the brush, and drawPath would fill the whole chip
    // with it.
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset keeps the 1 wide line inside the chip's edge.
    p.drawPath(capsule(chip.adjusted(0.5, 0.5, -0.5, -0.5)));
    p.setPen(Qt::NoPen);
    p.setBrush(dots[i]);
    p.drawEllipse(QRectF(x + 10, y + kChipHeight / 2 - 4, 8, 8));
    p.setFont(chipFont);
    p.setPen(Palette::text2().q());
    p.drawText(QRectF(x + 25, y, w - 25, kChipHeight), Qt::AlignLeft | Qt::AlignVCenter,
               q(texts[i]));
  }

  // The tip of the selected day.
  if (sel) {
    // dayCentreX works out the week anew, so the date may no longer be found if the day has just
    // changed; the tip is then left out.
    if (const auto cx = dayCentreX(sel->date)) {
      const double tx = ProtectionChart::tipCentreX(*cx, r.width());
      const QFont cap = ui::font(TextStyle::caption, Weight::semibold);
      const QFont row = ui::font(TextStyle::caption, std::nullopt, true);
      const double h = 10 + lineHeight(cap) + 5 + lineHeight(row) + 10;
      // The tip is centred vertically 26 below the plot's top, whatever the height of the day's
      // bar. Being painted last, it covers the bars.
      const QRectF tip(tx - ProtectionChart::tipWidth / 2, plot.top() + 26 - h / 2,
                       ProtectionChart::tipWidth, h);
      const QPainterPath shape = continuousRect(tip, 10);
      drawShadow(p, shape, Shadow{QColor(0, 0, 0, 31), 8, 0, 3});
      p.fillPath(shape, Palette::card().q());
      strokeInside(p, tip, 10, Palette::border().q(), 1);
      const auto date = kit::parseDay(sel->date);
      p.setFont(cap);
      p.setPen(Palette::text().q());
      p.drawText(tip.adjusted(10, 10, -10, 0), Qt::AlignLeft | Qt::AlignTop,
                 q(date ? kit::Formatting::protectionDay(*date, kit::Calendar{}, L10n::locale())
                        : sel->date));
      // These are the day's real counts, not the heights raised to the 3% minimum.
      const std::string line = kit::Formatting::adsCount(sel->ads) + " \u00B7 " +
                               kit::Formatting::trackersCount(sel->trackers) + " \u00B7 " +
                               kit::Formatting::maliciousCount(sel->malicious);
      p.setFont(row);
      p.setPen(Palette::text2().q());
      p.drawText(tip.adjusted(10, 10 + lineHeight(cap) + 5, -10, 0), Qt::AlignLeft | Qt::AlignTop,
                 q(line));
    }
  }
}

}  // namespace tivane::ui

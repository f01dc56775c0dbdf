/*
 * Shows an account's data use as a header with a ring, a chart of daily bars and a protection
 * card, stacked on one page. UsageView::refresh runs on each model change and hands the account to
 * the header and the chart, which turn it into plain figures and points before painting. New
 * values are reached by animation: each widget subscribes to the shared frame clock, which
 * repaints it while something moves on screen. In the chart, painting, hit testing and the
 * accessible elements work from the same plot rectangle and day span, so these must change
 * together.
 */
#include "TivaneUI/usage_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QConicalGradient>
#include <QMouseEvent>
#include <QPushButton>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/protection_chart.h"

namespace tivane::ui {
namespace {

using kit::Formatting;
using kit::L10n;
constexpr double kDay = 86400;
// Chart card geometry: the header row, the y labels' column, the x labels.
constexpr double kChartTitle = 24, kChartGap = 14, kAxisWidth = 56, kAxisLabels = 30;
// Used by the header for its face and height and by UsageView for the shadow around it; the two
// drawings line up only while they share these values.
constexpr double kHeaderPadding = 22, kHeaderRise = 18;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Numbers whole days, so two times on one day compare equal: 172799 s gives 1 and 172800 s gives
// 2. floor, unlike a cast, also puts -1 s in day -1.
double dayIndex(kit::Date d) { return std::floor(d.seconds / kDay); }

}  // namespace

// Derives everything the header shows from one account, so the ring, the amounts and the date line
// agree with each other.
UsageFigures UsageFigures::of(const kit::Account& account) {
  UsageFigures f;
  const auto& s = account.subscription;
  f.used = account.usage.usedBytes;
  f.quota = s.quotaBytes;
  // A quota of zero or less gives 0 and avoids the division; use beyond the quota stops at 1.
  f.fraction = f.quota < 1 ? 0
                           : std::clamp(static_cast<double>(f.used) / static_cast<double>(f.quota),
                                        0.0, 1.0);
  // The saturating subtraction cannot overflow, and overuse shows nothing left: 12 GB used of 10
  // GB gives 0, not -2 GB.
  f.left = std::max<int64_t>(0, saturatingSub(f.quota, f.used));
  f.trial = s.isTrial();
  // A trial runs to its expiry when one is known; otherwise the date is the end of the cycle,
  // though the wording below still says that a trial ends.
  f.periodEnd = f.trial && s.expiresAt ? s.expiresAt : s.cycleEnd;
  f.dateLine = L10n::tr(f.trial ? "Ends %@" : "Resets %@",
                        std::vector<kit::FormatArg>{Formatting::date(f.periodEnd, L10n::locale())});
  return f;
}

std::string UsageFigures::remainingText(int64_t amount) const {
  return L10n::tr("%@ left",
                  std::vector<kit::FormatArg>{Formatting::bytes(amount, L10n::locale())}) +
         " \u00B7 " + dateLine;
}

// NaN and negative values become 0 and infinity becomes 1, so callers can convert or draw the
// result without further tests.
double UsageRing::clamp(double fraction) {
  if (std::isnan(fraction) || fraction < 0) return 0;
  return std::min(fraction, 1.0);
}

// Both limits belong to the higher level: 0.75 is already high and 0.9 already critical.
AllowanceLevel UsageRing::level(double fraction) {
  const double f = clamp(fraction);
  if (f >= 0.9) return AllowanceLevel::critical;
  if (f >= 0.75) return AllowanceLevel::high;
  return AllowanceLevel::normal;
}

std::string UsageRing::percentText(double fraction) {
  const double f = clamp(fraction);
  // Rounds down so that 100% appears only when the allowance is used up: 0.996 gives 99%. Any use
  // below one percent shows as 1%, so 0.004 does not read as unused.
  const int64_t whole = f > 0 && f < 0.01 ? 1 : clampToInt64(std::floor(f * 100));
  return std::to_string(whole) + "%";
}

// The arc and the number follow shown, the value still moving, while the colour follows target. A
// ring on its way to 0.95 is therefore in the critical colour from the start instead of changing
// on the way.
void UsageRing::paint(QPainter& p, const QRectF& frame, double shown, double target) {
  const double f = clamp(shown);
  // A pen is centred on its path, so half the stroke comes off as well as the inset; otherwise the
  // outer edge would reach into the margin.
  const QRectF ring = frame.adjusted(inset + stroke / 2, inset + stroke / 2, -inset - stroke / 2,
                                     -inset - stroke / 2);
  if (ring.width() <= 0 || ring.height() <= 0) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Palette::gaugeTrack().q(), stroke));
  p.drawEllipse(ring);
  if (f > 0) {
    const AllowanceLevel lv = level(target);
    QColor solid = lv == AllowanceLevel::critical ? Palette::dangerDot().q()
                   : lv == AllowanceLevel::high   ? Palette::warningDot().q()
                                                  : Palette::gradientStart().q();
    QPainterPath arc;
    // Twelve o'clock, clockwise: Qt's angles run counter-clockwise from three.
    arc.arcMoveTo(ring, 90);
    // A negative sweep runs clockwise: 0.25 gives -90 degrees and ends at three o'clock.
    arc.arcTo(ring, 90, -360 * f);
    // The arc is turned into an outline because the glow and the gradient both need a filled
    // shape, not a line.
    QPainterPathStroker st;
    st.setWidth(stroke);
    st.setCapStyle(Qt::RoundCap);
    const QPainterPath body = st.createStroke(arc);
    QColor glow = solid;
    glow.setAlphaF(0.45);
    drawShadow(p, body, Shadow{glow, 6, 0, 0});
    if (lv == AllowanceLevel::normal) {
      QConicalGradient g(ring.center(), 90);
      // A conical gradient runs counter-clockwise; ours grows clockwise.
      g.setColorAt(0, Palette::gradientStart().q());
      // The jump right after 0 puts the end colour just before twelve o'clock, from where it fades
      // back to the start colour. Read clockwise, that runs from start to end over the whole
      // circle, so a half-full ring reaches only the middle blend.
      g.setColorAt(1e-6, Palette::gradientEnd().q());
      g.setColorAt(1, Palette::gradientStart().q());
      p.fillPath(body, g);
    } else {
      p.fillPath(body, solid);
    }
  }
  p.setFont(systemFont(24, Weight::bold, true));
  p.setPen(Palette::text().q());
  p.drawText(frame, Qt::AlignCenter, q(percentText(shown)));
  p.restore();
}

// Keeps the last range entries of the daily list and makes two points for each one whose date can
// be read. An entry with an unreadable date stays in recent but gets no bar.
UsageChartModel UsageChartModel::make(const kit::Usage& usage, int range, kit::Date now) {
  UsageChartModel m;
  const size_t n = range < 0 ? 0 : static_cast<size_t>(range);
  // With 20 days and a range of 14 this starts at index 6; a shorter list is taken whole. A
  // negative range counts as 0, since converting it to size_t would give a huge number.
  const size_t from = usage.daily.size() > n ? usage.daily.size() - n : 0;
  m.recent.assign(usage.daily.begin() + static_cast<std::ptrdiff_t>(from), usage.daily.end());
  for (const auto& e : m.recent) {
    const auto day = e.day();
    if (!day) continue;
    const bool today = dayIndex(*day) == dayIndex(now);
    // Download first, then upload: topGigabytes and paintEvent walk the points in steps of two and
    // rely on this pairing. The suffix gives each half its own id for the bar animation.
    m.points.push_back(
        {e.date + "d", e.date, *day, true, static_cast<double>(e.downloadBytes) / 1e9, today});
    m.points.push_back(
        {e.date + "u", e.date, *day, false, static_cast<double>(e.uploadBytes) / 1e9, today});
  }
  return m;
}

// A hovered day wins over the pinned one, even when it is not found here. The pointer leads into
// recent and is good only until the model is replaced.
const kit::DailyUsage* UsageChartModel::selected(const std::optional<std::string>& hovered,
                                                 const std::optional<std::string>& pinned) const {
  const auto& key = hovered ? hovered : pinned;
  if (!key) return nullptr;
  for (const auto& e : recent)
    if (e.date == *key) return &e;
  return nullptr;
}

// Rounds the tallest stacked day up to 1, 2, 5 or 10 times a power of ten. For 3.2 the power is 1
// and the top is 5; for 0.34 the power is 0.1 and the top is 0.5.
double UsageChartModel::topGigabytes() const {
  double most = 0;
  for (size_t i = 0; i + 1 < points.size(); i += 2)
    most =
        std::max(most, std::max(points[i].gigabytes, 0.0) + std::max(points[i + 1].gigabytes, 0.0));
  // With no traffic the axis still gets a height, because paintEvent divides by this value.
  if (!(most > 0)) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(most)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (p * m >= most) return p * m;
  // Ten times the power covers the tallest day except where log10 or pow rounds down, so this is
  // the fallback for that case.
  return p * 10;
}

// Converts back with the same 1e9 used for the points, so 2.5 is formatted as 2,500,000,000 bytes.
std::string UsageChartModel::axisLabel(double gigabytes) {
  if (gigabytes == 0) return "0";
  return Formatting::bytes(clampToInt64(gigabytes * 1e9), L10n::locale());
}

// Puts the tip on the side with more room, 18 away from the day's centre, then keeps it inside the
// view. The right limit is applied last, so in a view narrower than the tip the right edges line
// up.
double UsageChartModel::tipCentreX(double x0, double width) {
  const double half = tipWidth / 2;
  double x = x0 < width / 2 ? x0 + 18 + half : x0 - 18 - half;
  if (x <= half) x = half;
  if (width - half < x) x = width - half;
  return x;
}

// Mouse tracking is needed for hover, since Qt otherwise sends move events only while a button is
// held. A change of the hovered or pinned day repaints through the observers.
UsageChartView::UsageChartView(int range, QWidget* parent)
    : QWidget(parent), range_(range), hovered_(std::nullopt), pinned_(std::nullopt) {
  setMouseTracking(true);
  setAttribute(Qt::WA_TranslucentBackground);
  installAccessibility();
  // Must be set before make is called below, which needs the current time to mark today's bars.
  now = [] { return kit::Date{wallSeconds()}; };
  hovered_.observe([this] { update(); });
  pinned_.observe([this] { update(); });
  content_ = UsageChartModel::make(usage_, range_, now());
  clockSub_ = FrameClock::shared().subscribe(
      [this] { return widgetOnScreen(this) && bars_.animating(FrameClock::shared().now()); },
      [this](double) { update(); });
}

UsageChartView::~UsageChartView() { FrameClock::shared().unsubscribe(clockSub_); }

double UsageChartView::shownGigabytes(const UsageChartModel::Point& pt) const {
  return bars_.at(pt.id, FrameClock::shared().now(), pt.gigabytes);
}

// Replaces the content and gives the animation a target per point id, so a day keeps its bar
// across updates. The hovered and pinned days are stored as dates, not pointers, and so survive
// the replacement.
void UsageChartView::setUsage(const kit::Usage& usage) {
  usage_ = usage;
  content_ = UsageChartModel::make(usage_, range_, now());
  // Each bar grows from what it shows now, a new day from nothing.
  std::map<std::string, double> targets;
  for (const auto& pt : content_.points) targets[pt.id] = pt.gigabytes;
  if (bars_.set(std::move(targets), FrameClock::shared().now(),
                Motion::unlessReduced(Motion::count(), Appearance::reduceMotion())))
    FrameClock::shared().reevaluate();
  update();
}

const kit::DailyUsage* UsageChartView::selected() const {
  return content_.selected(hovered_.value(), pinned_.value());
}

// The area of the bars alone, without the title row, the amounts on the left and the day labels
// below. The max calls keep a very small widget from giving a negative size.
QRectF UsageChartView::plotRect() const {
  const QRectF content = Card{18}.contentRect(QRectF(rect()));
  return QRectF(content.left() + kAxisWidth, content.top() + kChartTitle + kChartGap,
                std::max(0.0, content.width() - kAxisWidth),
                std::max(0.0, UsageChartModel::height - kAxisLabels));
}

namespace {

// The span of calendar days the x axis covers: one slot per day.
struct DaySpan {
  double first = 0;
  double count = 0;
  // Finds the first and last day in any order of points. Days 100, 101 and 104 give first 100 and
  // count 5, so the two days without data keep empty slots. No points give count 0, which callers
  // must not divide by.
  static DaySpan of(const UsageChartModel& m) {
    DaySpan s;
    bool any = false;
    double last = 0;
    for (const auto& pt : m.points) {
      const double d = dayIndex(pt.day);
      if (!any || d < s.first) s.first = d;
      if (!any || d > last) last = d;
      any = true;
    }
    // Dates far apart would make slots thinner than a pixel; cap the span.
    s.count = any ? std::min(last - s.first + 1, 4000.0) : 0;
    return s;
  }
};

}  // namespace

// Centre of the day's slot: with 14 slots over 280 pixels, the third day lies 280 * 2.5 / 14 = 50
// from the left edge.
std::optional<double> UsageChartView::dayCentreX(const std::string& date) const {
  const DaySpan span = DaySpan::of(content_);
  const QRectF plot = plotRect();
  for (const auto& pt : content_.points)
    if (pt.date == date && span.count > 0)
      return plot.left() + plot.width() * (dayIndex(pt.day) - span.first + 0.5) / span.count;
  return std::nullopt;
}

// The inverse of dayCentreX, for the whole height of the widget. The right edge is excluded
// because it would fall into a slot after the last one.
std::optional<std::string> UsageChartView::dayAt(double x) const {
  const DaySpan span = DaySpan::of(content_);
  const QRectF plot = plotRect();
  if (span.count <= 0 || plot.width() <= 0 || x < plot.left() || x >= plot.right())
    return std::nullopt;
  // With 14 slots over 280 pixels, a point 45 from the left gives 2.25, rounded down to the third
  // slot.
  const double d = span.first + std::floor((x - plot.left()) / plot.width() * span.count);
  // A slot without an entry finds nothing here, so pointing at a gap clears the hover.
  for (const auto& e : content_.recent) {
    const auto day = e.day();
    if (day && dayIndex(*day) == d) return e.date;
  }
  return std::nullopt;
}

void UsageChartView::mouseMoveEvent(QMouseEvent* e) { hovered_.set(dayAt(e->position().x())); }

// Only the hover ends; a pinned day shows its tip again.
void UsageChartView::leaveEvent(QEvent*) { hovered_.set(std::nullopt); }

// A second click on the pinned day releases it, and a click outside the slots does the same, since
// it finds no day.
void UsageChartView::mousePressEvent(QMouseEvent* e) {
  const auto t = dayAt(e->position().x());
  pinned_.set(t == pinned_.value() ? std::nullopt : t);
}

// A value here means that selected() is not null and its date is readable; accessibleElements and
// paintEvent dereference the selection on that ground.
std::optional<QRectF> UsageChartView::tipRect() const {
  const kit::DailyUsage* sel = selected();
  if (!sel || !sel->day()) return std::nullopt;
  const auto x0 = dayCentreX(sel->date);
  if (!x0) return std::nullopt;
  const double cx = UsageChartModel::tipCentreX(*x0, width());
  const double line = lineHeight(ui::font(TextStyle::caption));
  // Room for the day and three amounts, the gaps between them, the separator and the padding: a
  // line height of 15 gives 10 + 60 + 15 + 6 + 10 = 101. A row added in paintEvent needs its
  // height here too.
  const double h = 10 + 4 * line + 3 * 5 + 6 + 10;
  return QRectF(cx - UsageChartModel::tipWidth / 2, plotRect().top() + 52 - h / 2,
                UsageChartModel::tipWidth, h);
}

// Describes the painted parts to assistive tools, which see no child widgets for them. The
// rectangles repeat the layout of paintEvent and have to follow it.
std::vector<PaintedElement> UsageChartView::accessibleElements() const {
  const QRectF content = Card{18}.contentRect(QRectF(rect()));
  std::vector<PaintedElement> out;
  out.push_back({L10n::tr("Daily usage"), QAccessible::StaticText,
                 QRectF(content.topLeft(), QSizeF(content.width(), kChartTitle))});
  if (content_.points.empty()) {
    out.push_back({L10n::tr("Usage appears here after your first connection."),
                   QAccessible::StaticText,
                   QRectF(content.left(), content.top() + kChartTitle + kChartGap, content.width(),
                          std::max(120.0, UsageChartModel::height))});
    return out;
  }
  out.push_back({L10n::tr("Daily usage"), QAccessible::Chart, plotRect()});
  if (const auto at = tipRect()) {
    const kit::DailyUsage& d = *selected();
    const auto amount = [](int64_t b) { return Formatting::bytes(b, L10n::locale()); };
    out.push_back({Formatting::usageDay(d, L10n::locale()) + ", " + L10n::tr("Download") + ", " +
                       amount(d.downloadBytes) + ", " + L10n::tr("Upload") + ", " +
                       amount(d.uploadBytes) + ", " + L10n::tr("Total") + ", " +
                       amount(d.totalBytes()),
                   QAccessible::StaticText, *at});
  }
  return out;
}

void UsageChartView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  Card card{18};
  card.paintBackground(p, r);
  const QRectF content = card.contentRect(r);
  SectionHeader{L10n::tr("Daily usage"), std::nullopt}.paint(
      p, QRectF(content.topLeft(), QSizeF(content.width(), kChartTitle)));
  // Returning here also protects the code below: with at least one point the span counts at least
  // one day, so the slot width is never divided by zero.
  if (content_.points.empty()) {
    const QRectF empty(content.left(), content.top() + kChartTitle + kChartGap, content.width(),
                       std::max(120.0, UsageChartModel::height));
    p.setFont(ui::font(TextStyle::body));
    p.setPen(Palette::text2().q());
    p.drawText(empty, Qt::AlignCenter | Qt::TextWordWrap,
               q(L10n::tr("Usage appears here after your first connection.")));
    return;
  }
  // Legend.
  const QFont legendFont = ui::font(TextStyle::callout);
  // The legend is laid out from the right edge inwards, so Upload, first in the list, ends up
  // rightmost with its swatch to its left.
  double lx = content.right();
  for (const auto& [label, color] : {std::pair{L10n::tr("Upload"), Palette::chartUp().q()},
                                     std::pair{L10n::tr("Download"), Palette::chartDown().q()}}) {
    const double w = textWidth(legendFont, label);
    lx -= w;
    p.setFont(legendFont);
    p.setPen(Palette::text2().q());
    p.drawText(QRectF(lx, content.top(), w + 1, kChartTitle), Qt::AlignLeft | Qt::AlignVCenter,
               q(label));
    lx -= 16;
    p.fillPath(continuousRect(QRectF(lx, content.top() + kChartTitle / 2 - 5, 10, 10), 2), color);
    lx -= 18;
  }

  const QRectF plot = plotRect();
  const double top = content_.topGigabytes();
  const double scale = plot.height() / top;
  p.setFont(ui::font(TextStyle::caption));
  // Three grid lines at zero, half and full height; a top of 5 labels them 0, 2.5 and 5.
  for (int i = 0; i <= 2; ++i) {
    const double v = top * i / 2.0;
    const double y = plot.bottom() - v * scale;
    p.setPen(QPen(Palette::border().q(), 0.6));
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    p.setPen(Palette::text3().q());
    p.drawText(QRectF(content.left(), y - 8, kAxisWidth - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
               q(UsageChartModel::axisLabel(v)));
  }

  const DaySpan span = DaySpan::of(content_);
  const double slot = plot.width() / span.count;
  // Bars take 60% of a slot, up to 28: a slot of 30 gives 18, a slot of 60 stays at 28.
  const double barWidth = std::max(0.0, std::min(slot * 0.6, 28.0));
  const auto* sel = selected();
  // Each step takes one day's download and upload. Both share one centre, and base moves up by the
  // height just drawn, so the upload stands on the download.
  for (size_t i = 0; i + 1 < content_.points.size(); i += 2) {
    const auto& down = content_.points[i];
    const auto& up = content_.points[i + 1];
    const double cx = plot.left() + slot * (dayIndex(down.day) - span.first + 0.5);
    double base = plot.bottom();
    for (const auto* pt : {&down, &up}) {
      // Uses the animated amount, so bars grow between updates. The clamp keeps a value on its way
      // down from a larger scale inside the plot.
      const double h = std::clamp(shownGigabytes(*pt) * scale, 0.0, plot.height());
      if (h <= 0) continue;
      const QRectF bar(cx - barWidth / 2, base - h, barWidth, h);
      base -= h;
      p.save();
      // While a day is selected the others fade, and its two halves stay at full strength.
      p.setOpacity(sel && sel->date != pt->date ? 0.35 : 1);
      const QPainterPath shape = continuousRect(bar, 4);
      if (pt->today) drawShadow(p, shape, Shadow{Palette::brand().opacity(0.45).q(), 6, 0, 0});
      QLinearGradient g(bar.topLeft(), bar.bottomLeft());
      g.setColorAt(0, pt->download ? Palette::chartDownTop().q() : Palette::chartUp().q());
      g.setColorAt(1, pt->download ? Palette::chartDown().q() : Palette::chartUp().q());
      p.fillPath(shape, g);
      p.restore();
    }
  }
  // Day labels every step, with the month under the first and at each change.
  const int step = content_.axisStep();
  std::optional<kit::Date> previous;
  p.setPen(Palette::text3().q());
  for (double d = span.first; d < span.first + span.count; d += step) {
    // Adds half a day so that the time lies in the middle of the day, away from either midnight.
    const kit::Date date{d * kDay + kDay / 2};
    const double cx = plot.left() + slot * (d - span.first + 0.5);
    // Relies on the year-month-day form with the day at offset 8: 2024-03-07 gives 07, shown as 7.
    const std::string dayText = kit::formatDay(date).substr(8, 2);
    p.drawText(QRectF(cx - 20, plot.bottom() + 2, 40, 14), Qt::AlignCenter,
               q(dayText[0] == '0' ? dayText.substr(1) : dayText));
    if (const auto m = Formatting::chartMonth(date, previous, kit::Calendar{}, L10n::locale()))
      p.drawText(QRectF(cx - 20, plot.bottom() + 15, 40, 14), Qt::AlignCenter, q(*m));
    // Only labelled days are remembered, so a month change between two labels still shows under
    // the next one.
    previous = date;
  }

  // Drawn last so that the tip covers bars and grid. A rectangle here guarantees that sel is set.
  if (const auto at = tipRect()) {
    {
      const QRectF tip = *at;
      const QFont cap = ui::font(TextStyle::caption);
      const double line = lineHeight(cap);
      const QPainterPath shape = continuousRect(tip, 10);
      drawShadow(p, shape, Shadow{QColor(0, 0, 0, 31), 8, 0, 3});
      p.fillPath(shape, Palette::card().q());
      strokeInside(p, tip, 10, Palette::border().q(), 1);
      double y = tip.top() + 10;
      p.setFont(ui::font(TextStyle::caption, Weight::semibold));
      p.setPen(Palette::text().q());
      p.drawText(QRectF(tip.left() + 10, y, tip.width() - 20, line), Qt::AlignLeft,
                 q(Formatting::usageDay(*sel, L10n::locale())));
      y += line + 5;
      const struct {
        std::string label;
        std::optional<QColor> color;
        int64_t bytes;
      } rows[] = {{L10n::tr("Download"), Palette::chartDown().q(), sel->downloadBytes},
                  {L10n::tr("Upload"), Palette::chartUp().q(), sel->uploadBytes},
                  {L10n::tr("Total"), std::nullopt, sel->totalBytes()}};
      for (const auto& row : rows) {
        // The row without a colour is the total; it gets a separator line instead of a swatch.
        if (!row.color) {
          p.setPen(QPen(Palette::border().q(), 1));
          p.drawLine(QPointF(tip.left() + 10, y + 3), QPointF(tip.right() - 10, y + 3));
          y += 6 + 5;
        }
        double x = tip.left() + 10;
        if (row.color) {
          p.fillPath(continuousRect(QRectF(x, y + line / 2 - 4, 8, 8), 2), *row.color);
          x += 14;
        }
        p.setFont(cap);
        p.setPen(Palette::text2().q());
        p.drawText(QRectF(x, y, tip.right() - 10 - x, line), Qt::AlignLeft, q(row.label));
        p.setFont(ui::font(TextStyle::caption, Weight::semibold, true));
        p.setPen(Palette::text().q());
        p.drawText(QRectF(x, y, tip.right() - 10 - x, line), Qt::AlignRight,
                   q(Formatting::bytes(row.bytes, L10n::locale())));
        y += line + 5;
      }
    }
  }
}

// The formatter for the remaining amount reads figures_ each time text is made, so it shows the
// current date line during a count as well.
UsageHeaderView::UsageHeaderView(QWidget* parent)
    : QWidget(parent),
      used_(CountingText::bytes(0)),
      left_(CountingText::bytes(0,
                                [this](std::string b) {
                                  return L10n::tr("%@ left", std::vector<kit::FormatArg>{b}) +
                                         " \u00B7 " + figures_.dateLine;
                                })),
      ring_(0, [](double v) { return UsageRing::percentText(v); }) {
  setAttribute(Qt::WA_TranslucentBackground);
  // Padding above and below plus the rise add 62 to the ring's side. UsageView::place takes this
  // fixed height for the first card.
  setFixedHeight(static_cast<int>(2 * kHeaderPadding + kHeaderRise + UsageRing::side));
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double t = FrameClock::shared().now();
        return (used_.animating(t) || left_.animating(t) || ring_.animating(t)) &&
               widgetOnScreen(this);
      },
      [this](double) { update(); });
}

UsageHeaderView::~UsageHeaderView() { FrameClock::shared().unsubscribe(clockSub_); }

void UsageHeaderView::setAccount(const kit::Account& account) {
  // Must come before the counters are set, because the remaining text takes its date line from
  // these figures.
  figures_ = UsageFigures::of(account);
  const double now = FrameClock::shared().now();
  // Counting up from nothing would show a remaining amount that belongs to
  // no account (hundreds of MB left beside 0 KB used).
  const bool atOnce = !hasAccount_ || Appearance::reduceMotion();
  hasAccount_ = true;
  used_.set(static_cast<double>(figures_.used), now, atOnce);
  left_.set(static_cast<double>(figures_.left), now, atOnce);
  ring_.set(figures_.fraction, now, atOnce);
  // The clock has to ask again, since before this call nothing may have been moving and no frames
  // were wanted.
  FrameClock::shared().reevaluate();
  update();
}

void UsageHeaderView::showEvent(QShowEvent*) {
  // A count started while hidden runs on once the header is on screen.
  FrameClock::shared().reevaluate();
}

std::string UsageHeaderView::usedText() const { return used_.textAt(FrameClock::shared().now()); }
std::string UsageHeaderView::remainingText() const {
  return left_.textAt(FrameClock::shared().now());
}
std::string UsageHeaderView::percentText() const {
  return ring_.textAt(FrameClock::shared().now());
}

void UsageHeaderView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  // Its shadow is the page's to paint: it falls outside this widget.
  HeaderCard card{kHeaderPadding, kHeaderRise};
  card.paintFace(p, r);
  const QRectF c = card.contentRect(r);
  const QRectF ringFrame(c.right() - UsageRing::side, c.center().y() - UsageRing::side / 2,
                         UsageRing::side, UsageRing::side);
  const double now = FrameClock::shared().now();
  // The text column ends 24 short of the ring; on a very narrow header it shrinks to zero instead
  // of going negative.
  const double textWidthLeft = std::max(0.0, c.width() - UsageRing::side - 24);
  const QFont title = ui::font(TextStyle::subheadline, Weight::semibold);
  const QFont big = systemFont(34, Weight::bold, true);
  const QFont of = ui::font(TextStyle::title3, Weight::medium);
  const QFont line = ui::font(TextStyle::callout);
  const std::string rest = remainingText();
  // The wrapped height is measured first because the whole text block is centred vertically, and a
  // second line moves its start up.
  const double restHeight = wrappedHeight(line, rest, textWidthLeft);
  const double total = lineHeight(title) + 10 + lineHeight(big) + 10 + restHeight;
  double y = c.center().y() - total / 2;
  p.setFont(title);
  p.setPen(Palette::text3().q());
  p.drawText(QRectF(c.left(), y, textWidthLeft, lineHeight(title)), Qt::AlignLeft,
             q(L10n::tr("Data use")));
  y += lineHeight(title) + 10;
  const std::string usedNow = used_.textAt(now);
  p.setFont(big);
  p.setPen(Palette::text().q());
  p.drawText(QRectF(c.left(), y, textWidthLeft, lineHeight(big)),
             Qt::AlignLeft | Qt::TextSingleLine, q(usedNow));
  // Placed after the number as it reads now, so the quota shifts along while the amount counts up.
  const double ofX = c.left() + textWidth(big, usedNow) + 8;
  const QFontMetricsF bigM(big), ofM(of);
  p.setFont(of);
  p.setPen(Palette::text2().q());
  // This drawText overload takes the baseline, so using the big font's ascent sets both sizes on
  // one line.
  p.drawText(QPointF(ofX, y + bigM.ascent()),
             q(L10n::tr("of %@", std::vector<kit::FormatArg>{
                                     Formatting::bytes(figures_.quota, L10n::locale())})));
  y += lineHeight(big) + 10;
  drawWrapped(p, line, Palette::text2().q(), QRectF(c.left(), y, textWidthLeft, restHeight), rest);
  UsageRing::paint(p, ringFrame, ring_.valueAt(now), figures_.fraction);
}

// Builds the three cards and the retry button, then subscribes and fills them. refresh comes last
// because it uses all of these. The model is held by reference and must outlive the page.
UsageView::UsageView(UsageModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      header_(new UsageHeaderView(this)),
      chart_(new UsageChartView(14, this)),
      protection_(new ProtectionChartView(this)) {
  refreshTimer_.setInterval(kRefreshMs);
  QObject::connect(&refreshTimer_, &QTimer::timeout, this, [this] { model_.refreshProtection(); });
  auto* retry = new QPushButton(q(L10n::tr("Try again")), this);
  // refresh and place find the button by this name, so a change has to be made in all three.
  retry->setObjectName("tryAgain");
  retry->hide();
  QObject::connect(retry, &QPushButton::clicked, this, [this] { model_.refresh(); });
  model_.onChange(this, [this] { refresh(); });
  refresh();
}

// Sorts the page into three cases: an account shows the cards, a reason for its absence shows the
// retry button, and neither leaves the loading placeholder that paintEvent draws.
void UsageView::refresh() {
  const auto& a = model_.account();
  header_->setVisible(a.has_value());
  chart_->setVisible(a.has_value());
  protection_->setVisible(a.has_value());
  if (auto* retry = findChild<QPushButton*>("tryAgain"))
    retry->setVisible(!a && model_.accountUnavailable().has_value());
  if (a) {
    header_->setAccount(*a);
    chart_->setUsage(a->usage);
  } else {
    header_->clearAccount();
  }
  protection_->setTotals(model_.protection());
  // Runs after the totals are set, because the protection card is asked for its height here and
  // its content is then current.
  place();
  update();
}

void UsageView::showEvent(QShowEvent*) {
  // On screen: at once, then every 30 seconds until the page leaves.
  model_.refreshProtection();
  refreshTimer_.start();
}

// The timer runs only between show and hide, so a hidden page asks for nothing.
void UsageView::hideEvent(QHideEvent*) { refreshTimer_.stop(); }

void UsageView::resizeEvent(QResizeEvent*) { place(); }

void UsageView::place() {
  const double w = std::max(0.0, width() - 48.0);
  double y = 24;
  // Stacks a card below the previous one with a gap of 20: a first card 100 high starts at 24 and
  // the next at 144.
  const auto put = [&](QWidget* v, double h) {
    v->setGeometry(24, static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    y += h + 20;
  };
  put(header_, header_->height());
  // Two paddings of 18 as in the chart's Card, then title, gap and chart height. plotRect assumes
  // the same sum, so a smaller height would cut off the day labels.
  put(chart_, 2 * 18 + kChartTitle + kChartGap + UsageChartModel::height);
  put(protection_, protection_->heightForWidth(static_cast<int>(w)));
  // Includes the gap after the last card, which serves as the bottom margin.
  setMinimumHeight(static_cast<int>(y));
  if (auto* retry = findChild<QPushButton*>("tryAgain")) {
    retry->adjustSize();
    // The message box in paintEvent ends 20 below the middle, so the button follows it after a gap
    // of 10.
    retry->move((width() - retry->width()) / 2, height() / 2 + 30);
  }
}

void UsageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (model_.account()) {
    // The page paints the header's shadow because a child cannot draw outside its own bounds. It
    // follows the geometry set in place.
    HeaderCard{kHeaderPadding, kHeaderRise}.paintShadow(p, QRectF(header_->geometry()));
    return;
  }
  const QRectF r = QRectF(rect()).adjusted(24, 24, -24, -24);
  if (r.width() < 1 || r.height() < 1) return;
  if (const auto& reason = model_.accountUnavailable()) {
    const QRectF box(r.left(), r.center().y() - 60, r.width(), 80);
    Symbols::draw(p, "wifi.exclamationmark", QRectF(box.center().x() - 16, box.top(), 32, 32),
                  Palette::text3().q());
    drawWrapped(p, ui::font(TextStyle::body), Palette::text2().q(), box.adjusted(0, 40, 0, 0),
                *reason, Qt::AlignHCenter);
    return;
  }
  LoadingCards{3}.paint(p, r, referenceSeconds(), Appearance::reduceMotion());
}

}  // namespace tivane::ui

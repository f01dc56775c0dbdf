/*
 * Paints a scrollable list of locations by hand and makes it usable by mouse, keyboard and
 * accessibility tools. refresh() takes a snapshot of the model through
 * LocationListContent::make(), and painting, clicks and accessible elements all read that
 * snapshot, while choices go back to the model. layoutFor() places everything in unscrolled
 * content coordinates, from which scroll_ is subtracted to reach the widget's own. Keyboard items
 * count the test button as 0, Auto as 1 and the locations from 2, whereas Geometry::rows starts
 * with Auto at 0. The frame clock repaints while a row moves or a latency shimmers.
 */
#include "TivaneUI/location_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/glass.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/latency_label.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using kit::L10n;

// Measuring and painting share these row paddings and gaps. The literal sizes used beside them, 30
// for the flag, 18 for the check and 3 between the text lines, are repeated in both and have to
// change together.
constexpr double kPad = 22, kSpacing = 14, kRowSpacing = 6, kRowPadX = 12, kRowPadY = 10,
                 kRowGap = 12;

QFont nameFont() { return font(TextStyle::body, Weight::semibold); }
QFont detailFont() { return font(TextStyle::subheadline); }

// The text column of a row of the given width: flag or symbol, gaps, check.
double textColumn(double rowWidth) {
  // A row 300 wide leaves 300 - 24 - 30 - 24 - 18 = 204 for text. The floor at zero covers a
  // widget that is narrower than its fixed parts.
  return std::max(0.0, rowWidth - 2 * kRowPadX - 30 - 2 * kRowGap - 18);
}

double lines(const QFont& f, const std::string& text, double width) {
  return std::max(std::ceil(lineHeight(f)), std::ceil(wrappedHeight(f, text, width)));
}

// A location's name and Auto's detail wrap to their full height.
double autoHeight(const std::optional<std::string>& detail, double rowWidth) {
  // A missing detail is measured as a single space, so the row keeps room for a detail line and
  // does not grow when the text arrives.
  return std::ceil(lineHeight(nameFont())) + 3 +
         lines(detailFont(), detail.value_or(" "), textColumn(rowWidth)) + 2 * kRowPadY;
}

double locationHeight(const kit::Location& l, double rowWidth) {
  return lines(nameFont(), l.displayName(), textColumn(rowWidth)) + 3 +
         std::ceil(lineHeight(detailFont())) + 2 * kRowPadY;
}

constexpr double kIndicatorWidth = 5, kIndicatorInset = 3, kIndicatorMinimum = 24;

void paintFrame(QPainter& p, const QRectF& r, bool selected, Scheme sc) {
  const QPainterPath s = continuousRect(r, 10);
  if (selected) p.fillPath(s, Palette::brandTint().q(sc));
  strokeInside(p, r, 10, selected ? Palette::brand().opacity(0.55).q(sc) : Palette::border().q(sc),
               1);
}

void paintCheck(QPainter& p, const QRectF& row, bool selected, Scheme sc) {
  // The box is the 18 pixels that textColumn() keeps free at the right edge, so wrapped text does
  // not run under the check.
  const QRectF box(row.right() - kRowPadX - 18, row.center().y() - 9, 18, 18);
  Symbols::draw(p, selected ? "checkmark.circle.fill" : "circle", box,
                selected ? Palette::brand().q(sc) : Palette::borderStrong().q(sc));
}

}  // namespace

RowValues LocationListContent::rowValues(const ConnectModel& m, const kit::Location& l) {
  const ConnectState& s = m.state();
  const ConnectionStatus& c = s.connection;
  RowValues v;
  // The connection's own location comes before the stored selection, so the mark follows where the
  // connection goes.
  std::optional<std::string> ref = c.locationId;
  if (!ref) {
    if (auto sel = m.selectedLocation()) ref = sel->id;
  }
  // Under Auto locationChosen is false and no location row is marked, not even the one Auto
  // connected to; the Auto row carries the mark instead.
  v.selected = s.locationChosen && ref && *ref == l.id;
  const bool here = c.phase == ConnectionPhase::connected && c.locationId && *c.locationId == l.id;
  v.latency = m.rowLatency(l);
  v.measurable = l.probe.has_value() || here;
  // The condition groups as (disconnected or here) ? true : latencyTesting. While disconnected, or
  // for the connected location, a missing measurement therefore counts as under way; other rows
  // wait for a running test.
  v.measuring = c.phase == ConnectionPhase::disconnected || here ? true : s.latencyTesting;
  // While disconnected even an unavailable location counts as choosable and keeps full opacity.
  // Once connected availability decides, and in the phases between no row is choosable, so all but
  // the selected one fade to 0.5.
  switch (c.phase) {
    case ConnectionPhase::disconnected:
      v.choosable = true;
      break;
    case ConnectionPhase::connected:
      v.choosable = l.available;
      break;
    default:
      v.choosable = false;
  }
  v.opacity = v.selected || v.choosable ? 1 : 0.5;
  // An unreachable result hides the label, as does a missing one that nobody is measuring. What
  // remains is a number or a first measurement's shimmer.
  v.showsLatency = l.available && ((v.latency && v.latency->reachable) ||
                                   (!v.latency && v.measurable && v.measuring));
  return v;
}

LocationListContent LocationListContent::make(const ConnectModel& m) {
  const ConnectState& s = m.state();
  LocationListContent c;
  // These three fields are set ahead of the early returns because each kind of body uses them: the
  // test button and the hint are laid out with or without rows.
  c.autoSelected = !s.locationChosen;
  c.hint = s.connection.phase == ConnectionPhase::connected;
  c.testEnabled = m.canTestLatency();
  const auto locs = m.locations();
  if (!s.account) {
    c.body = Body::bareAuto;
    return c;
  }
  if (locs.empty()) {
    // An account without locations gets a message in place of the rows, Auto included. The text
    // tells locations this version cannot use apart from there being none at all.
    c.body = Body::empty;
    if (s.account->hasOnlyUnsupportedLocations()) {
      c.emptyTitle = L10n::tr("This app version can\u2019t use these locations yet");
      c.emptyText = L10n::tr("Update Tivane VPN when a new version is out.");
    } else {
      c.emptyTitle = L10n::tr("No locations yet");
      c.emptyText = L10n::tr("No locations are available yet. Try again later or contact us.");
    }
    return c;
  }
  c.body = Body::rows;
  c.autoDetail = m.autoDetail();
  c.autoClickable = true;
  const auto phase = s.connection.phase;
  c.autoOpacity =
      phase == ConnectionPhase::connecting || phase == ConnectionPhase::disconnecting ? 0.5 : 1;
  for (const auto& l : locs) c.rows.emplace_back(l, rowValues(m, l));
  return c;
}

LocationList::LocationList(ConnectModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  setFocusPolicy(Qt::TabFocus);
  installAccessibility();
  // The first callback tells the clock whether frames are needed, the second handles one. Reduced
  // motion rules out the shimmer as a reason to tick, and a list that is not on screen asks for no
  // frames at all.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const bool moving =
            (shimmering() && !Appearance::reduceMotion()) || animating(FrameClock::shared().now());
        return moving && widgetOnScreen(this);
      },
      [this](double t) {
        std::erase_if(leaving_, [t](const Leaving& l) { return !l.opacity.animating(t); });
        update();
      });
  refresh();
}

// Both clock callbacks hold a bare pointer to this widget, so the subscription must end with it.
LocationList::~LocationList() { FrameClock::shared().unsubscribe(clockSub_); }

bool LocationList::shimmering() const {
  // The label gets the same arguments as in paintRow(), so the clock runs for exactly the labels
  // that would paint a shimmer.
  for (const auto& [loc, v] : content_.rows)
    if (v.showsLatency && LatencyLabel{v.latency, v.measurable, 11, v.measuring, true}.kind() ==
                              LatencyLabel::Kind::shimmer)
      return true;
  return false;
}

void LocationList::refresh() {
  // One time stamp serves the whole refresh, so old positions are read and new animations started
  // at the same instant.
  const double now = FrameClock::shared().now();
  // Where each row is shown now, read before the content changes.
  const Geometry before = layoutFor(width());
  std::map<std::string, QRectF> shownBefore;
  for (size_t i = 0; i < content_.rows.size() && i + 1 < before.rows.size(); ++i)
    shownBefore[content_.rows[i].first.id] = shownRow(before, i + 1, now);
  // The old rows are kept to find out which ones left. The positions above had to be read first,
  // because layoutFor() and shownRow() both work on content_.
  const LocationListContent old = std::move(content_);
  content_ = LocationListContent::make(model_);
  std::vector<std::string> was, is;
  for (const auto& [l, v] : old.rows) was.push_back(l.id);
  for (const auto& [l, v] : content_.rows) is.push_back(l.id);
  const auto motion = Motion::unlessReduced(Motion::row(), Appearance::reduceMotion());
  // The ids are compared in order, so a refresh that changes latencies or opacity alone starts no
  // motion and leaves running animations as they are.
  if (was != is && motion && isVisible()) {
    const Geometry after = layoutFor(width());
    for (size_t i = 0; i < is.size() && i + 1 < after.rows.size(); ++i) {
      const auto it = shownBefore.find(is[i]);
      if (it == shownBefore.end()) {
        // A location that was not shown before fades in at its final place. A slide left under the
        // same id is dropped, as it would shift the new row.
        AnimatedValue a(0);
        a.set(1, now, motion);
        enter_[is[i]] = a;
        slide_.erase(is[i]);
      } else if (const double d = it->second.top() - after.rows[i + 1].top(); d != 0) {
        // The slide starts at the old offset and runs to zero: a row shown at 120 whose new top is
        // 66 starts 54 lower and moves up. The old top includes any slide still running, so an
        // interrupted move goes on from where it was seen.
        AnimatedValue a(d);
        a.set(0, now, motion);
        slide_[is[i]] = a;
      }
    }
    for (const auto& [l, v] : old.rows) {
      const auto it = shownBefore.find(l.id);
      if (std::find(is.begin(), is.end(), l.id) != is.end() || it == shownBefore.end()) continue;
      // A removed row is gone from content_, so the fade needs its own copy of the location, the
      // values and the last shown rectangle. Its enter and slide entries go too, or they would act
      // on the same id if it came back.
      Leaving gone{l, v, it->second};
      gone.opacity.set(0, now, motion);
      leaving_.push_back(std::move(gone));
      enter_.erase(l.id);
      slide_.erase(l.id);
    }
  } else if (was != is) {
    // When motion is reduced or the list is hidden, rows jump to their new places. Old animations
    // are cleared because they belong to the previous order.
    enter_.clear();
    slide_.clear();
    leaving_.clear();
  }
  const auto focusWas = focused_;
  // itemCount() is at least 1, so the subtraction cannot wrap. If the body turns empty, the focus
  // falls back to the test button, item 0.
  if (focused_ && *focused_ >= itemCount()) focused_ = itemCount() - 1;
  clampScroll();
  // The clock has to be told to ask again, since it may have stopped while nothing moved.
  // updateGeometry() follows because the new content can change heightForWidth().
  FrameClock::shared().reevaluate();
  updateGeometry();
  update();
  elementsChanged(this);
  // The row under the keyboard went away: its new stop is announced.
  if (focused_ != focusWas) focusMoved(this, *focused_ + 1);
}

QRectF LocationList::shownRow(const Geometry& g, size_t i, double t) const {
  QRectF r = g.rows[i];
  // Auto, at index 0, has no location id and does not slide. The other indices are one ahead of
  // content_.rows, hence i - 1.
  if (i == 0 || i > content_.rows.size()) return r;
  if (const auto it = slide_.find(content_.rows[i - 1].first.id); it != slide_.end())
    r.translate(0, it->second.at(t));
  return r;
}

double LocationList::entering(const std::string& id, double t) const {
  const auto it = enter_.find(id);
  // A row with no entry is fully shown. The clamp keeps the result a valid opacity whatever the
  // motion curve yields.
  return it == enter_.end() ? 1 : std::clamp(it->second.at(t), 0.0, 1.0);
}

size_t LocationList::leaving(double t) const {
  // Finished rows stay in leaving_ until the next clock tick removes them, so the size of the
  // vector could overstate the count.
  return static_cast<size_t>(std::count_if(
      leaving_.begin(), leaving_.end(), [t](const Leaving& l) { return l.opacity.animating(t); }));
}

bool LocationList::animating(double t) const {
  for (const auto& [id, a] : enter_)
    if (a.animating(t)) return true;
  for (const auto& [id, a] : slide_)
    if (a.animating(t)) return true;
  return leaving(t) > 0;
}

size_t LocationList::itemCount() const {
  // An empty body leaves the test button alone, giving 1. The bare Auto row makes 2, and three
  // locations make 5.
  return 1 + (content_.body == LocationListContent::Body::empty ? 0 : 1 + content_.rows.size());
}

void LocationList::clampScroll() {
  // A list that shrank, or a panel that grew, leaves no empty space below.
  scroll_ = std::clamp(scroll_, 0.0, std::max(0.0, layoutFor(width()).total - height()));
}

// A new width can rewrap names and change the total height, and a new height changes how far the
// list may scroll.
void LocationList::resizeEvent(QResizeEvent*) { clampScroll(); }

std::optional<QRectF> LocationList::scrollIndicator() const {
  const double total = layoutFor(width()).total, h = height();
  // Past this check total - h is positive, so the division below is sound.
  if (total <= h || h <= 2 * kIndicatorInset) return std::nullopt;
  const double track = h - 2 * kIndicatorInset;
  // The thumb takes the visible share of the track. With a total of 800 and a height of 400 the
  // track is 394 and the thumb 197; at the full scroll of 400 it starts at 200 and ends at 397, 3
  // short of the edge.
  const double thumb = std::max(kIndicatorMinimum, track * h / total);
  const double y = kIndicatorInset + (track - thumb) * scroll_ / (total - h);
  return QRectF(width() - kIndicatorInset - kIndicatorWidth, y, kIndicatorWidth,
                std::min(thumb, track));
}

void LocationList::reveal(size_t item) {
  // The item must be below itemCount(), since rows is indexed without a check. The bottom edge is
  // tested last and so wins when a row is taller than the widget.
  const Geometry g = layoutFor(width());
  const QRectF r = item == 0 ? g.testButton : g.rows[item - 1];
  if (r.top() - kPad < scroll_) scroll_ = r.top() - kPad;
  if (r.bottom() + kRowSpacing > scroll_ + height()) scroll_ = r.bottom() + kRowSpacing - height();
  clampScroll();
}

void LocationList::activate(size_t item) {
  if (item == 0) {
    if (content_.testEnabled) model_.testLatency();
    return;
  }
  // The test button works with each kind of body; Auto and the locations respond only when real
  // rows are shown. Item 3, for example, is content_.rows[1].
  if (content_.body != LocationListContent::Body::rows) return;
  if (item == 1)
    model_.chooseAuto();
  else if (item - 2 < content_.rows.size())
    model_.chooseLocation(content_.rows[item - 2].first.id);
}

void LocationList::keyPressEvent(QKeyEvent* e) {
  const size_t n = itemCount();
  const size_t at = focused_.value_or(0);
  const auto was = focused_;
  switch (e->key()) {
    case Qt::Key_Down:
      // With no place yet, Down lands on item 0 instead of skipping to 1. From a known place it
      // moves one on and stops at the last item.
      focused_ = std::min(at + (focused_ ? 1 : 0), n - 1);
      break;
    case Qt::Key_Up:
      focused_ = at == 0 ? 0 : at - 1;
      break;
    case Qt::Key_Home:
      focused_ = 0;
      break;
    case Qt::Key_End:
      focused_ = n - 1;
      break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (focused_) activate(*focused_);
      return;
    default:
      QWidget::keyPressEvent(e);
      return;
  }
  // Just the moving keys get here; activation and unhandled keys have returned above. The move is
  // announced only if the item really changed, so Up on the first item stays silent.
  reveal(*focused_);
  update();
  elementsChanged(this);
  if (focused_ != was) focusMoved(this, *focused_ + 1);
}

void LocationList::focusInEvent(QFocusEvent*) {
  // The first visit starts at Auto when it can be chosen, otherwise at the test button. Later
  // visits resume at the old place, because losing focus does not clear focused_.
  if (!focused_) focused_ = content_.body == LocationListContent::Body::rows ? 1 : 0;
  reveal(*focused_);
  update();
  focusMoved(this, *focused_ + 1);
}

void LocationList::focusOutEvent(QFocusEvent*) { update(); }

LocationList::Geometry LocationList::layoutFor(double width) const {
  // The result depends on content_ and the width alone, not on scroll_ or running animations.
  // heightForWidth() can therefore ask about a width the widget does not have.
  Geometry g;
  const double inner = std::max(0.0, width - 2 * kPad);
  double y = kPad;
  const QFont hf = ui::font(TextStyle::title3, Weight::semibold);
  const double hh = std::ceil(lineHeight(hf));
  g.heading = QRectF(kPad, y, inner, hh);
  const QFont bf = ui::font(TextStyle::subheadline, Weight::medium);
  // The extra 15 is the 11 pixel symbol and a gap of 4, the same offset paintEvent() gives the
  // button's text.
  const double bw = std::ceil(textWidth(bf, L10n::tr("Test latency"))) + 11 + 4;
  g.testButton = QRectF(kPad + inner - bw, y, bw, hh);
  y += hh + kSpacing;
  if (content_.body == LocationListContent::Body::empty) {
    const EmptyState e{"globe", content_.emptyTitle, content_.emptyText};
    g.empty = QRectF(kPad, y, inner, e.height(inner));
    y += g.empty.height();
  } else {
    const size_t n = 1 + content_.rows.size();
    for (size_t i = 0; i < n; ++i) {
      const double rh = i == 0 ? autoHeight(content_.autoDetail, inner)
                               : locationHeight(content_.rows[i - 1].first, inner);
      g.rows.emplace_back(kPad, y, inner, rh);
      // The gap goes between rows but not after the last, so a hint below is set off by kSpacing
      // alone.
      y += rh + (i + 1 < n ? kRowSpacing : 0);
    }
  }
  if (content_.hint) {
    const QFont ff = ui::font(TextStyle::footnote);
    const std::string t = L10n::tr("Choose another location to move your connection to it.");
    y += kSpacing;
    g.hint = QRectF(kPad, y, inner, wrappedHeight(ff, t, inner));
    y += g.hint.height();
  }
  g.total = y + kPad;
  return g;
}

int LocationList::heightForWidth(int w) const {
  return static_cast<int>(std::ceil(layoutFor(w).total));
}

std::vector<QRectF> LocationList::rowRects() const {
  // The rectangles are in widget coordinates and include running slides, so a click hits the row
  // where it is seen. Rows that are fading out are not among them and cannot be clicked.
  const Geometry g = layoutFor(width());
  const double t = FrameClock::shared().now();
  std::vector<QRectF> rows;
  for (size_t i = 0; i < g.rows.size(); ++i)
    rows.push_back(shownRow(g, i, t).translated(0, -scroll_));
  return rows;
}

QRectF LocationList::testButtonRect() const {
  return layoutFor(width()).testButton.translated(0, -scroll_);
}

std::vector<PaintedElement> LocationList::accessibleElements() const {
  const Geometry g = layoutFor(width());
  const auto shifted = [this](QRectF r) { return r.translated(0, -scroll_); };
  std::vector<PaintedElement> out;
  // The heading is element 0 and the focusable items follow in keyboard order, which is why
  // focusMoved() gets the item number plus one. An element inserted before the rows would break
  // that match.
  out.push_back({L10n::tr("Locations"), QAccessible::StaticText, shifted(g.heading)});
  PaintedElement test{L10n::tr("Test latency"), QAccessible::Button, shifted(g.testButton)};
  test.disabled = !content_.testEnabled;
  test.action = [this] { model_.testLatency(); };
  // The keyboard's stops, in its order: the test button, Auto, each location.
  const auto stop = [this](PaintedElement& e, size_t item) {
    e.focusable = true;
    e.focused = hasFocus() && focused_ == item;
  };
  stop(test, 0);
  out.push_back(std::move(test));
  if (content_.body == LocationListContent::Body::empty) {
    out.push_back({content_.emptyTitle + ", " + content_.emptyText, QAccessible::StaticText,
                   shifted(g.empty)});
  } else {
    // A row reads as its texts; the middle dot is left out.
    for (size_t i = 0; i < g.rows.size(); ++i) {
      PaintedElement e;
      e.rect = shifted(g.rows[i]);
      stop(e, i + 1);
      if (i == 0) {
        e.name = L10n::tr("Auto");
        if (content_.autoDetail) e.name += ", " + *content_.autoDetail;
        // Without an account the row is bare: no button, no selection.
        if (content_.body == LocationListContent::Body::rows) {
          e.role = QAccessible::Button;
          e.selectable = true;
          e.selected = content_.autoSelected;
          e.action = [this] { model_.chooseAuto(); };
        }
      } else {
        const auto& [loc, v] = content_.rows[i - 1];
        e.name = loc.displayName() + ", " + L10n::tr(loc.available ? "Available" : "Unavailable");
        if (v.showsLatency)
          e.name +=
              ", " + LatencyLabel{v.latency, v.measurable, 11, v.measuring, true}.description();
        e.role = QAccessible::Button;
        e.selectable = true;
        e.selected = v.selected;
        // The id is captured by value: a refresh may replace content_ before the action runs,
        // which would leave a reference dangling.
        e.action = [this, id = loc.id] { model_.chooseLocation(id); };
      }
      out.push_back(std::move(e));
    }
  }
  if (content_.hint)
    out.push_back({L10n::tr("Choose another location to move your connection to it."),
                   QAccessible::StaticText, shifted(g.hint)});
  return out;
}

void LocationList::wheelEvent(QWheelEvent* e) {
  // A usual wheel notch reports 120, so it scrolls 30 pixels. Turning the wheel up gives a
  // positive delta and moves towards the top.
  scroll_ -= e->angleDelta().y() / 4.0;
  clampScroll();
  update();
}

void LocationList::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPointF at = e->position();
  if (testButtonRect().contains(at)) {
    if (content_.testEnabled) model_.testLatency();
    return;
  }
  if (content_.body != LocationListContent::Body::rows)
    return;  // the bare Auto row takes no clicks
  // Row i is keyboard item i + 1. A click in the gap between two rows matches none and does
  // nothing.
  const auto rows = rowRects();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].contains(at)) continue;
    activate(i + 1);
    return;
  }
}

void LocationList::paintRow(QPainter& p, const QRectF& r, bool isAuto, const kit::Location* loc,
                            const RowValues* v, bool selected, double t) const {
  // For a location row both loc and v must be set, as they are read without a check; Auto passes
  // null for them. That is also why the selection comes in as its own argument.
  const Scheme sc = Appearance::scheme();
  paintFrame(p, r, selected, sc);
  const QRectF in = r.adjusted(kRowPadX, kRowPadY, -kRowPadX, -kRowPadY);
  const double textLeft = in.left() + 30 + kRowGap;
  const double column = textColumn(r.width());
  p.setFont(nameFont());
  p.setPen(Palette::text().q(sc));
  if (isAuto) {
    const double nh = std::ceil(lineHeight(nameFont()));
    Symbols::draw(p, "bolt.fill", QRectF(in.left() + 6, in.center().y() - 8.5, 17, 17),
                  Palette::brandText().q(sc));
    p.drawText(QRectF(textLeft, in.top(), column, nh), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(L10n::tr("Auto")));
    if (content_.autoDetail)
      drawWrapped(p, detailFont(), Palette::text2().q(sc),
                  QRectF(textLeft, in.top() + nh + 3, column, in.bottom() - in.top() - nh - 3),
                  *content_.autoDetail);
  } else {
    const double dh = std::ceil(lineHeight(detailFont()));
    // The name gets all the height left above the detail line and its gap of 3. This undoes the
    // sum in locationHeight(), so a wrapped name has the room it was measured for.
    const double nh = in.height() - 3 - dh;
    p.setFont(emojiFont(24));
    p.drawText(QRectF(in.left(), in.top(), 30, in.height()), Qt::AlignCenter,
               QString::fromStdString(kit::Formatting::flag(loc->country)));
    drawWrapped(p, nameFont(), Palette::text().q(sc), QRectF(textLeft, in.top(), column, nh),
                loc->displayName());
    const QRectF detailRect(textLeft, in.bottom() - dh, column, dh);
    double x = detailRect.left();
    p.fillPath(circle(QPointF(x + 3.5, detailRect.center().y()), 3.5),
               loc->available ? Palette::successDot().q(sc) : Palette::text3().q(sc));
    // x moves along the line as each part is drawn: the dot's 7 and a gap of 5, the word and 5,
    // then the middle dot and 5. The separator is drawn only together with a latency.
    x += 7 + 5;
    const std::string word = L10n::tr(loc->available ? "Available" : "Unavailable");
    p.setFont(detailFont());
    p.setPen(Palette::text2().q(sc));
    p.drawText(QRectF(x, detailRect.top(), column, detailRect.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(word));
    x += textWidth(detailFont(), word) + 5;
    if (v->showsLatency) {
      p.setPen(Palette::text3().q(sc));
      p.drawText(QRectF(x, detailRect.top(), 10, detailRect.height()),
                 Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8("\u00b7"));
      x += textWidth(detailFont(), "\u00b7") + 5;
      const LatencyLabel l{v->latency, v->measurable, 11, v->measuring, true};
      const QSizeF ls = l.sizeThatFits();
      l.paint(p, QPointF(x, detailRect.center().y() - ls.height() / 2), t,
              Appearance::reduceMotion());
    }
  }
  paintCheck(p, r, selected, sc);
}

void LocationList::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Scheme sc = Appearance::scheme();
  const QRectF bounds = rect();
  Glass::paintBackground(p, bounds);
  // From here to the matching restore, drawing is in content coordinates and clipped to the glass
  // shape. The clip is set before the translation so that it stays put while the content scrolls.
  p.save();
  p.setClipPath(Glass::shape(bounds), Qt::IntersectClip);
  p.translate(0, -scroll_);
  const Geometry g = layoutFor(width());
  const QFont hf = ui::font(TextStyle::title3, Weight::semibold);
  p.setFont(hf);
  p.setPen(Palette::text().q(sc));
  p.drawText(g.heading, Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(L10n::tr("Locations")));
  {
    const QColor tc = Palette::brandText().q(sc);
    p.save();
    p.setOpacity(content_.testEnabled ? 1 : 0.45);
    Symbols::draw(p, "arrow.clockwise",
                  QRectF(g.testButton.left(), g.testButton.center().y() - 5.5, 11, 11), tc);
    p.setFont(ui::font(TextStyle::subheadline, Weight::medium));
    p.setPen(tc);
    p.drawText(g.testButton.adjusted(15, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(L10n::tr("Test latency")));
    p.restore();
  }
  // Two clocks are in use: the reference time gives the shimmers their shared phase, while the
  // frame clock's time drives the fades and slides that refresh() started with it.
  const double t = referenceSeconds();
  const double now = FrameClock::shared().now();
  if (content_.body == LocationListContent::Body::empty) {
    EmptyState{"globe", content_.emptyTitle, content_.emptyText}.paint(p, g.empty);
  } else {
    // Leaving rows are painted first, so the rows sliding into their place cover them. Each fade
    // is multiplied by the row's own opacity, so a row dimmed to 0.5 starts from there.
    for (const auto& l : leaving_) {
      p.save();
      p.setOpacity(l.values.opacity * std::clamp(l.opacity.at(now), 0.0, 1.0));
      paintRow(p, l.rect, false, &l.location, &l.values, l.values.selected, t);
      p.restore();
    }
    for (size_t i = 0; i < g.rows.size(); ++i) {
      const bool isAuto = i == 0;
      const auto* row = isAuto ? nullptr : &content_.rows[i - 1];
      p.save();
      p.setOpacity(isAuto ? content_.autoOpacity
                          : row->second.opacity * entering(row->first.id, now));
      paintRow(p, shownRow(g, i, now), isAuto, row ? &row->first : nullptr,
               row ? &row->second : nullptr, isAuto ? content_.autoSelected : row->second.selected,
               t);
      p.restore();
    }
  }
  if (content_.hint)
    drawWrapped(p, ui::font(TextStyle::footnote), Palette::text3().q(sc), g.hint,
                L10n::tr("Choose another location to move your connection to it."));
  // The keyboard's place: a ring round the focused row or button.
  if (hasFocus() && focused_) {
    // The ring uses the shown position and so travels with a sliding row. Focused item 1 is Auto,
    // which is g.rows[0].
    const QRectF r = *focused_ == 0 ? g.testButton.adjusted(-4, -2, 4, 2)
                                    : shownRow(g, *focused_ - 1, now).adjusted(-2, -2, 2, 2);
    p.setPen(QPen(Palette::brand().opacity(0.8).q(sc), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuousRect(r, 12));
  }
  // This ends the scrolled coordinates: the indicator is given in widget coordinates and must not
  // move with the content. The glass edge comes last, over everything else.
  p.restore();
  if (const auto thumb = scrollIndicator())
    p.fillPath(continuousRect(*thumb, kIndicatorWidth / 2), Palette::text3().opacity(0.6).q(sc));
  Glass::paintEdge(p, bounds);
}

}  // namespace tivane::ui

#include "TivaneUI/location_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QFontMetricsF>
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

constexpr double kPad = 22, kSpacing = 14, kRowSpacing = 6, kRowPadX = 12, kRowPadY = 10,
                 kRowGap = 12;

QFont nameFont() { return font(TextStyle::body, Weight::semibold); }
QFont detailFont() { return font(TextStyle::subheadline); }

double rowHeight() {
  return std::ceil(lineHeight(nameFont())) + 3 + std::ceil(lineHeight(detailFont())) + 2 * kRowPadY;
}

void paintFrame(QPainter& p, const QRectF& r, bool selected, Scheme sc) {
  const QPainterPath s = continuousRect(r, 10);
  if (selected) p.fillPath(s, Palette::brandTint().q(sc));
  strokeInside(p, r, 10, selected ? Palette::brand().opacity(0.55).q(sc) : Palette::border().q(sc),
               1);
}

void paintCheck(QPainter& p, const QRectF& row, bool selected, Scheme sc) {
  const QRectF box(row.right() - kRowPadX - 18, row.center().y() - 9, 18, 18);
  Symbols::draw(p, selected ? "checkmark.circle.fill" : "circle", box,
                selected ? Palette::brand().q(sc) : Palette::borderStrong().q(sc));
}

}  // namespace

RowValues LocationListContent::rowValues(const ConnectModel& m, const kit::Location& l) {
  const ConnectState& s = m.state();
  const ConnectionStatus& c = s.connection;
  RowValues v;
  std::optional<std::string> ref = c.locationId;
  if (!ref) {
    if (auto sel = m.selectedLocation()) ref = sel->id;
  }
  v.selected = s.locationChosen && ref && *ref == l.id;
  const bool here = c.phase == ConnectionPhase::connected && c.locationId && *c.locationId == l.id;
  v.latency = m.rowLatency(l);
  v.measurable = l.probe.has_value() || here;
  v.measuring = c.phase == ConnectionPhase::disconnected || here ? true : s.latencyTesting;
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
  v.showsLatency = l.available && ((v.latency && v.latency->reachable) ||
                                   (!v.latency && v.measurable && v.measuring));
  return v;
}

LocationListContent LocationListContent::make(const ConnectModel& m) {
  const ConnectState& s = m.state();
  LocationListContent c;
  c.autoSelected = !s.locationChosen;
  c.hint = s.connection.phase == ConnectionPhase::connected;
  c.testEnabled = m.canTestLatency();
  const auto locs = m.locations();
  if (!s.account) {
    c.body = Body::bareAuto;
    return c;
  }
  if (locs.empty()) {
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
  installAccessibility();
  clockSub_ = FrameClock::shared().subscribe(
      [this] { return shimmering() && !Appearance::reduceMotion() && widgetOnScreen(this); },
      [this](double) { update(); });
  refresh();
}

LocationList::~LocationList() { FrameClock::shared().unsubscribe(clockSub_); }

bool LocationList::shimmering() const {
  for (const auto& [loc, v] : content_.rows)
    if (v.showsLatency && LatencyLabel{v.latency, v.measurable, 11, v.measuring, true}.kind() ==
                              LatencyLabel::Kind::shimmer)
      return true;
  return false;
}

void LocationList::refresh() {
  content_ = LocationListContent::make(model_);
  FrameClock::shared().reevaluate();
  updateGeometry();
  update();
  elementsChanged(this);
}

LocationList::Geometry LocationList::layoutFor(double width) const {
  Geometry g;
  const double inner = std::max(0.0, width - 2 * kPad);
  double y = kPad;
  const QFont hf = ui::font(TextStyle::title3, Weight::semibold);
  const double hh = std::ceil(lineHeight(hf));
  g.heading = QRectF(kPad, y, inner, hh);
  const QFont bf = ui::font(TextStyle::subheadline, Weight::medium);
  const double bw = std::ceil(textWidth(bf, L10n::tr("Test latency"))) + 11 + 4;
  g.testButton = QRectF(kPad + inner - bw, y, bw, hh);
  y += hh + kSpacing;
  const double rh = rowHeight();
  if (content_.body == LocationListContent::Body::empty) {
    const EmptyState e{"globe", content_.emptyTitle, content_.emptyText};
    g.empty = QRectF(kPad, y, inner, e.height(inner));
    y += g.empty.height();
  } else {
    const size_t n = 1 + content_.rows.size();
    for (size_t i = 0; i < n; ++i) {
      g.rows.emplace_back(kPad, y, inner, rh);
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
  auto rows = layoutFor(width()).rows;
  for (auto& r : rows) r.translate(0, -scroll_);
  return rows;
}

QRectF LocationList::testButtonRect() const {
  return layoutFor(width()).testButton.translated(0, -scroll_);
}

std::vector<PaintedElement> LocationList::accessibleElements() const {
  const Geometry g = layoutFor(width());
  const auto shifted = [this](QRectF r) { return r.translated(0, -scroll_); };
  std::vector<PaintedElement> out;
  out.push_back({L10n::tr("Locations"), QAccessible::StaticText, shifted(g.heading)});
  PaintedElement test{L10n::tr("Test latency"), QAccessible::Button, shifted(g.testButton)};
  test.disabled = !content_.testEnabled;
  test.action = [this] { model_.testLatency(); };
  out.push_back(std::move(test));
  if (content_.body == LocationListContent::Body::empty) {
    out.push_back({content_.emptyTitle + ", " + content_.emptyText, QAccessible::StaticText,
                   shifted(g.empty)});
  } else {
    // A row reads as its texts; the middle dot is left out.
    for (size_t i = 0; i < g.rows.size(); ++i) {
      PaintedElement e;
      e.rect = shifted(g.rows[i]);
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
  const double maxScroll = std::max(0.0, layoutFor(width()).total - height());
  scroll_ = std::clamp(scroll_ - e->angleDelta().y() / 4.0, 0.0, maxScroll);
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
  const auto rows = rowRects();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].contains(at)) continue;
    if (i == 0)
      model_.chooseAuto();
    else
      model_.chooseLocation(content_.rows[i - 1].first.id);
    return;
  }
}

void LocationList::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Scheme sc = Appearance::scheme();
  const QRectF bounds = rect();
  Glass::paintBackground(p, bounds);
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
  const double t = referenceSeconds();
  const bool reduce = Appearance::reduceMotion();
  if (content_.body == LocationListContent::Body::empty) {
    EmptyState{"globe", content_.emptyTitle, content_.emptyText}.paint(p, g.empty);
  } else {
    for (size_t i = 0; i < g.rows.size(); ++i) {
      const QRectF r = g.rows[i];
      const bool isAuto = i == 0;
      const bool selected = isAuto ? content_.autoSelected : content_.rows[i - 1].second.selected;
      const double opacity = isAuto ? content_.autoOpacity : content_.rows[i - 1].second.opacity;
      p.save();
      p.setOpacity(opacity);
      paintFrame(p, r, selected, sc);
      const QRectF in = r.adjusted(kRowPadX, kRowPadY, -kRowPadX, -kRowPadY);
      const double textLeft = in.left() + 30 + kRowGap;
      const double textWidthAvail = std::max(0.0, in.width() - 30 - 2 * kRowGap - 18);
      const double nh = std::ceil(lineHeight(nameFont()));
      QRectF nameRect(textLeft, in.top(), textWidthAvail, nh);
      QRectF detailRect(textLeft, in.top() + nh + 3, textWidthAvail,
                        std::ceil(lineHeight(detailFont())));
      p.setFont(nameFont());
      p.setPen(Palette::text().q(sc));
      if (isAuto) {
        Symbols::draw(p, "bolt.fill", QRectF(in.left() + 6, in.center().y() - 8.5, 17, 17),
                      Palette::brandText().q(sc));
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromStdString(L10n::tr("Auto")));
        if (content_.autoDetail) {
          p.setFont(detailFont());
          p.setPen(Palette::text2().q(sc));
          p.drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(*content_.autoDetail));
        }
      } else {
        const auto& [loc, v] = content_.rows[i - 1];
        p.setFont(emojiFont(24));
        p.drawText(QRectF(in.left(), in.top(), 30, in.height()), Qt::AlignCenter,
                   QString::fromStdString(kit::Formatting::flag(loc.country)));
        p.setFont(nameFont());
        p.setPen(Palette::text().q(sc));
        // Rows keep one height: a name too long for it ends in an ellipsis.
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(nameFont())
                       .elidedText(QString::fromStdString(loc.displayName()), Qt::ElideRight,
                                   nameRect.width()));
        double x = detailRect.left();
        p.fillPath(circle(QPointF(x + 3.5, detailRect.center().y()), 3.5),
                   loc.available ? Palette::successDot().q(sc) : Palette::text3().q(sc));
        x += 7 + 5;
        const std::string word = L10n::tr(loc.available ? "Available" : "Unavailable");
        p.setFont(detailFont());
        p.setPen(Palette::text2().q(sc));
        p.drawText(QRectF(x, detailRect.top(), textWidthAvail, detailRect.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(word));
        x += textWidth(detailFont(), word) + 5;
        if (v.showsLatency) {
          p.setPen(Palette::text3().q(sc));
          p.drawText(QRectF(x, detailRect.top(), 10, detailRect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8("\u00b7"));
          x += textWidth(detailFont(), "\u00b7") + 5;
          const LatencyLabel l{v.latency, v.measurable, 11, v.measuring, true};
          const QSizeF ls = l.sizeThatFits();
          l.paint(p, QPointF(x, detailRect.center().y() - ls.height() / 2), t, reduce);
        }
      }
      paintCheck(p, r, selected, sc);
      p.restore();
    }
  }
  if (content_.hint)
    drawWrapped(p, ui::font(TextStyle::footnote), Palette::text3().q(sc), g.hint,
                L10n::tr("Choose another location to move your connection to it."));
  p.restore();
  Glass::paintEdge(p, bounds);
}

}  // namespace tivane::ui

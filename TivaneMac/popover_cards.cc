/*
 * Draws the cards of the popover's location grid and the check mark over the selected one. The
 * base button paints fill and border, then hands the padded rectangle to the subclass, which also
 * reports its content's height for a width; both sides must use the same measures or text gets
 * cut. A press sets an animated scale, and the shared frame clock drives repaints while that scale
 * or a placeholder bar moves. The check mark belongs to the window, not to the card, so the card
 * places, hides and deletes it itself.
 */
#include "TivaneMac/popover_cards.h"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/latency_label.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QColor blue() { return Palette::tivaneBlue().q(Scheme::dark); }

// checkmark.circle.fill in two styles, white check on a tivaneBlue disc, on
// the popover's ground reaching 2 points past the symbol.
class CheckBadge : public QWidget {
 public:
  static constexpr int kSide = 14 + 2 * 2;
  explicit CheckBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSide, kSide);
    // The badge overlaps the card's corner and would otherwise take the clicks meant for the card.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("check");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(13, 15, 22));
    p.drawEllipse(QRectF(0, 0, kSide, kSide));
    p.setBrush(blue());
    p.drawEllipse(QRectF(2, 2, 14, 14));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(5.8, 9.2), QPointF(8, 11.4), QPointF(12.4, 6.8)}));
  }
};

}  // namespace

PopoverCardButton::PopoverCardButton(bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setMinimumWidth(10);
  // A click flips a checkable button, and the toggled handler below flips it back. On an
  // unselected card the click sets true, the handler sets false, and the second toggled finds
  // false already in place, where setChecked does nothing and the recursion ends.
  setCheckable(true);
  setChecked(selected);
  setAttribute(Qt::WA_Hover);
  QObject::connect(this, &QAbstractButton::pressed, this, [this] { pressChanged(); });
  QObject::connect(this, &QAbstractButton::released, this, [this] { pressChanged(); });
  // The popover rebuilds the grid on every change; the mark stays selected.
  QObject::connect(this, &QAbstractButton::toggled, this, [this] { setChecked(selected_); });
  if (selected_ && parent) {
    check_ = new CheckBadge(parent->window());
    check_->hide();
    // A card gets move events only for shifts within its direct parent. Its ancestors below the
    // window are watched too, since a shift of one of them also moves the card's corner in the
    // window.
    for (QWidget* w = parent; w && w != parent->window(); w = w->parentWidget())
      w->installEventFilter(this);
  }
  // While this constructor runs, a call to shimmering() would reach the base version, which
  // returns false. The reevaluate in showEvent asks again once the subclass is complete.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        return (scale_.animating(now) || (shimmering() && !Appearance::reduceMotion())) &&
               widgetOnScreen(this);
      },
      [this](double) { update(); });
}

// The clock's callbacks capture this, so they must go first. The badge is the window's child and
// would outlive the card; if the window has already destroyed it, the QPointer is null and delete
// does nothing.
PopoverCardButton::~PopoverCardButton() {
  FrameClock::shared().unsubscribe(clockSub_);
  delete check_.data();
}

double PopoverCardButton::scale() const { return scale_.at(FrameClock::shared().now()); }

QColor PopoverCardButton::fill() const {
  if (selected_) {
    QColor c = blue();
    c.setAlphaF(0.2f);
    return c;
  }
  return PopoverColor::white(hover_ && isEnabled() ? 0.1 : 0.055);
}

QColor PopoverCardButton::border() const { return selected_ ? blue() : PopoverColor::white(0.08); }

int PopoverCardButton::heightForWidth(int width) const {
  // Padding counts on both sides: a 96-point card leaves 76 for the content. Rounded up so that a
  // fractional text height isn't cut.
  return static_cast<int>(std::ceil(2 * kPadding + contentHeight(width - 2 * kPadding)));
}

QSize PopoverCardButton::sizeHint() const { return {96, heightForWidth(96)}; }

void PopoverCardButton::pressChanged() {
  const double now = FrameClock::shared().now();
  // The new target must be set before reevaluate, because the clock's condition reads scale_. The
  // plain update covers the case where reduced motion leaves nothing to animate.
  scale_.set(PressScaleStyle::target(isDown()), now,
             Motion::unlessReduced(PressScaleStyle::animation(), Appearance::reduceMotion()));
  FrameClock::shared().reevaluate();
  update();
}

void PopoverCardButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  const QRectF r(rect());
  const double s = scale();
  // Scales about the centre: at 0.97 a 100-point-wide card draws in by 1.5 points on each side,
  // while the widget's geometry and hit area stay the same.
  if (s != 1) {
    p.translate(r.center());
    p.scale(s, s);
    p.translate(-r.center());
  }
  const double bw = borderWidth();
  QPainterPath shape;
  shape.addRoundedRect(r, kRadius, kRadius);
  p.fillPath(shape, fill());
  // Stroked inside the edge.
  p.setPen(QPen(border(), bw));
  p.setBrush(Qt::NoBrush);
  // A pen is centred on its path, so the path moves in by half the width. For a selected card that
  // is 0.75, with the radius reduced from 12 to 11.25 to keep the corners concentric.
  p.drawRoundedRect(r.adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), kRadius - bw / 2,
                    kRadius - bw / 2);
  paintContent(p, r.adjusted(kPadding, kPadding, -kPadding, -kPadding));
}

void PopoverCardButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void PopoverCardButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

// Does nothing for an unselected card, which has no badge.
void PopoverCardButton::placeCheck() {
  if (!check_) return;
  QWidget* top = check_->parentWidget();
  const QPoint corner = mapTo(top, QPoint(width(), 0));
  // With the card's right edge at 200 and its top at 100, the 18-point badge lands at (187, 95)
  // and reaches 205, 5 points past both edges.
  check_->move(corner.x() + static_cast<int>(kCheckShift) - check_->width(),
               corner.y() - static_cast<int>(kCheckShift));
  // isVisibleTo ignores whether the window itself is shown, so the mark is already right when the
  // window opens. Raising it keeps it above sibling widgets created later.
  check_->setVisible(isVisibleTo(top));
  check_->raise();
}

void PopoverCardButton::moveEvent(QMoveEvent* e) {
  QAbstractButton::moveEvent(e);
  placeCheck();
}

void PopoverCardButton::resizeEvent(QResizeEvent* e) {
  QAbstractButton::resizeEvent(e);
  placeCheck();
}

void PopoverCardButton::showEvent(QShowEvent* e) {
  QAbstractButton::showEvent(e);
  placeCheck();
  // The clock's condition includes being on screen, which has just changed.
  FrameClock::shared().reevaluate();
}

void PopoverCardButton::hideEvent(QHideEvent* e) {
  QAbstractButton::hideEvent(e);
  if (check_) check_->hide();
}

bool PopoverCardButton::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show ||
      e->type() == QEvent::Hide)
    placeCheck();
  // The event is only observed; the base result lets it go on to the ancestor.
  return QAbstractButton::eventFilter(watched, e);
}

// The Auto card: a bolt, "Auto" and the place Auto would pick.

namespace {
QFont titleFont() { return systemFont(13, Weight::semibold); }
QFont detailFont() { return systemFont(11); }
}  // namespace

AutoCardButton::AutoCardButton(bool selected, std::optional<std::string> target, QWidget* parent)
    : PopoverCardButton(selected, parent), target_(std::move(target)) {
  setObjectName("auto");
  // The painting doesn't use text(); it is there for lookup by text, as in MenuBarContent::button.
  setText(q(kit::L10n::tr("Auto")));
  setAccessibleName(q(kit::L10n::tr("Auto") + (target_ ? ", " + *target_ : std::string())));
}

// Mirrors paintContent: a 24-point row for the bolt, a gap of 6, one title line and, with a
// target, a gap of 3 and the wrapped place name.
double AutoCardButton::contentHeight(double width) const {
  double h = 24 + 6 + std::ceil(lineHeight(titleFont()));
  if (target_) h += 3 + wrappedHeight(detailFont(), *target_, width);
  return h;
}

void AutoCardButton::paintContent(QPainter& p, const QRectF& r) const {
  Symbols::draw(p, "bolt.fill", QRectF(r.left(), r.top() + 4, 16, 16), PopoverColor::lightBlue());
  double y = r.top() + 24 + 6;
  const double title = std::ceil(lineHeight(titleFont()));
  drawWrapped(p, titleFont(), Qt::white, QRectF(r.left(), y, r.width(), title),
              kit::L10n::tr("Auto"));
  y += title + 3;
  if (target_)
    drawWrapped(p, detailFont(), PopoverColor::white(0.6),
                QRectF(r.left(), y, r.width(), r.bottom() - y), *target_);
}

// A location's card, in its compact arrangement: the flag and the figure
// on top, then the name and the status line.

namespace {
// Measuring, painting and the shimmer test all go through this one setup, so they agree on what
// the figure shows and how large it is.
LatencyLabel figure(const std::optional<kit::Latency>& l, const LocationCard& c) {
  LatencyLabel f;
  f.latency = l;
  f.measurable = c.measurable;
  f.measuring = c.measuring;
  f.size = 11;
  f.showsDash = false;
  return f;
}
double flagHeight() { return std::ceil(lineHeight(emojiFont(22))); }
double statusHeight() { return std::ceil(lineHeight(detailFont())); }
}  // namespace

LocationCardButton::LocationCardButton(const kit::Location& location, const LocationCard& card,
                                       std::optional<kit::Latency> latency, QWidget* parent)
    : PopoverCardButton(card.selected, parent),
      location_(location),
      card_(card),
      latency_(latency) {
  setObjectName(q("location:" + location.id));
  setText(q(location.displayName()));
  setAccessibleName(q(location.displayName() + ", " + card.status));
  setEnabled(card.enabled);
  setToolTip(q(card.tooltip));
  setOpacity(card.opacity);
}

bool LocationCardButton::shimmering() const {
  return figure(latency_, card_).kind() == LatencyLabel::Kind::shimmer;
}

double LocationCardButton::contentHeight(double width) const {
  // The flag and the figure share the top row, so the taller one sets its height. Only the name
  // wraps; the status keeps to one line.
  const double top = std::max(flagHeight(), figure(latency_, card_).sizeThatFits().height());
  return top + 6 + wrappedHeight(titleFont(), location_.displayName(), width) + 3 + statusHeight();
}

void LocationCardButton::paintContent(QPainter& p, const QRectF& r) const {
  const LatencyLabel fig = figure(latency_, card_);
  const double top = std::max(flagHeight(), fig.sizeThatFits().height());
  p.setFont(emojiFont(22));
  p.setPen(Qt::white);
  p.drawText(QRectF(r.left(), r.top(), r.width(), top), Qt::AlignLeft | Qt::AlignVCenter,
             q(kit::Formatting::flag(location_.country)));
  // The popover is always dark: the figure takes the dark colours.
  const QSizeF fs = fig.sizeThatFits();
  // Flush right and centred in the top row: a figure 14 high in a row of 30 starts 8 points down.
  const QPointF at(r.right() - fs.width(), r.top() + (top - fs.height()) / 2);
  switch (fig.kind()) {
    case LatencyLabel::Kind::nothing:
      break;
    case LatencyLabel::Kind::shimmer:
      ShimmerBlock{3, Rgba::hex(0xffffff, 0.08)}.paint(p, QRectF(at, fs), referenceSeconds(),
                                                       Appearance::reduceMotion());
      break;
    case LatencyLabel::Kind::text:
      p.setFont(systemFont(11, Weight::semibold, true));
      p.setPen(fig.color().q(Scheme::dark));
      p.drawText(QRectF(at, fs), Qt::AlignLeft | Qt::AlignVCenter, q(fig.text()));
      break;
  }
  double y = r.top() + top + 6;
  // The same measure as in contentHeight, so the status line ends where the reserved height does.
  const double city = wrappedHeight(titleFont(), location_.displayName(), r.width());
  drawWrapped(p, titleFont(), Qt::white, QRectF(r.left(), y, r.width(), city),
              location_.displayName());
  y += city + 3;
  const double sh = statusHeight();
  p.setPen(Qt::NoPen);
  p.setBrush(card_.dot);
  p.drawEllipse(QRectF(r.left(), y + (sh - 6) / 2, 6, 6));
  // One line: the word shrinks to 0.85 of its size before it is cut.
  const double room = std::max(0.0, r.width() - 6 - 5);
  // On a 96-point card the room is 76 - 11 = 65. A status 70 wide gets 11 * 65/70, floored to 10
  // pixels; one 100 wide stops at the 0.85 limit, 9.35 floored to 9, and is elided if still too
  // wide.
  QFont f = detailFont();
  const double natural = textWidth(f, card_.status);
  if (natural > room && natural > 0)
    f.setPixelSize(std::max(1, static_cast<int>(std::floor(11 * std::max(0.85, room / natural)))));
  p.setFont(f);
  p.setPen(PopoverColor::white(0.6));
  p.drawText(QRectF(r.left() + 11, y, room, sh), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(f).elidedText(q(card_.status), Qt::ElideRight, room));
}

}  // namespace tivane::ui

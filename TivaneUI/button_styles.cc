/*
 * Paints the brand, header and bordered buttons and runs the widgets that carry them. The styles
 * hold no widget state: they turn a rectangle, a label and the pressed and enabled state into
 * metrics and painting, and all of them draw their text through paintButtonLabel. StyledButton
 * adds time to this, with animated values for the press and the entrance that are read at the
 * current clock time in each paint. Whatever changes those values or the label must call
 * reevaluate() on the frame clock afterwards, and the glow needs its own repaint when the parent
 * draws it.
 */
#include "TivaneUI/button_styles.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

constexpr double kLabelSpacing = 6;

// A ring with a gap, one turn a second; its angle follows the wall clock.
void paintSpinner(QPainter& p, const QRectF& box, const QColor& color) {
  // The fraction of the current second, from 0 up to 1, is the part of the turn completed.
  const double turn = referenceSeconds() - std::floor(referenceSeconds());
  p.save();
  QPen pen(color, 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The arc
  // starts at the top and its start falls as time passes, which turns it clockwise: at a quarter
  // second it stands at three o'clock. The span of 270 degrees leaves a quarter open.
  p.drawArc(box.adjusted(1, 1, -1, -1), static_cast<int>(90 * 16 - turn * 360 * 16), -270 * 16);
  p.restore();
}

}  // namespace

void paintButtonLabel(QPainter& p, const QRectF& r, const ButtonLabel& label, const QFont& font,
                      const QColor& color) {
  // Points to pixels at 96 per inch, so 11.25 points give 15. The icon is a square of this side.
  const double fs = font.pointSizeF() * 96.0 / 72.0;
  const double icon = label.symbol || label.spinner ? fs : 0;
  const double tw = textWidth(font, label.text);
  // Symbol or spinner and text are centred as one group. With a 15 pixel font and text 60 wide, a
  // symbol makes the total 15 + 6 + 60 = 81, and a spinner 83 because its gap is 2 wider.
  const double total = tw + (icon > 0 ? icon + kLabelSpacing + (label.spinner ? 2 : 0) : 0);
  double x = r.center().x() - total / 2;
  const double cy = r.center().y();
  // A spinner takes the symbol's place when the label has both.
  if (label.spinner) {
    paintSpinner(p, QRectF(x, cy - icon / 2, icon, icon), color);
    x += icon + kLabelSpacing + 2;
  } else if (label.symbol) {
    Symbols::draw(p, *label.symbol, QRectF(x, cy - icon / 2, icon, icon), color);
    x += icon + kLabelSpacing;
  }
  p.save();
  p.setFont(font);
  p.setPen(color);
  // The box is at least the measured text width plus 1, even when the label is wider than r.
  p.drawText(QRectF(x, r.top(), std::max(tw, r.right() - x) + 1, r.height()),
             Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(label.text));
  p.restore();
}

double BrandButtonStyle::opacity(bool enabled, bool dimmed) {
  if (!enabled) return 0.45;
  return dimmed ? 0.72 : 1;
}

double BrandButtonStyle::shadowOpacity(bool enabled, bool dimmed) {
  return enabled && !dimmed ? 0.38 : 0;
}

void paintBrandFace(QPainter& q, const QRectF& r, const QPainterPath& shape,
                    const QPainterPath& edgePath, Scheme sc) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, Palette::buttonTop().q(sc));
  g.setColorAt(1, Palette::buttonBottom().q(sc));
  q.fillPath(shape, g);
  QLinearGradient edge(r.topLeft(), r.bottomLeft());
  QColor top(255, 255, 255), bottom(255, 255, 255);
  top.setAlphaF(0.22f);
  bottom.setAlphaF(0.03f);
  edge.setColorAt(0, top);
  edge.setColorAt(1, bottom);
  q.save();
  q.setPen(QPen(QBrush(edge), 1));
  q.setBrush(Qt::NoBrush);
  q.drawPath(edgePath);
  q.restore();
}

namespace {

// The button's rectangle while pressed: shrunk about its centre.
QRectF pressedRect(const QRectF& outer, double pressed) {
  // At full press a 200 wide button becomes 197 wide, 1.5 in from either side. Values between 0
  // and 1 scale in proportion.
  const double scale = 1 + (BrandButtonStyle::pressedScale - 1) * pressed;
  return QRectF(outer.center().x() - outer.width() * scale / 2,
                outer.center().y() - outer.height() * scale / 2, outer.width() * scale,
                outer.height() * scale);
}

// Used both for drawing the glow and for its margins, so that the area a parent repaints follows
// the glow's real reach.
constexpr double kGlowRadius = 8, kGlowY = 6;

}  // namespace

QMarginsF BrandButtonStyle::glowMargins() {
  // Left, top, right, bottom. The downward offset takes 6 from the top and adds it to the bottom,
  // giving 8, 2, 8 and 14.
  return {kGlowRadius, kGlowRadius - kGlowY, kGlowRadius, kGlowRadius + kGlowY};
}

void BrandButtonStyle::paint(QPainter& p, const QRectF& outer, const ButtonLabel& label,
                             double pressed, bool enabled) const {
  // The glow goes first so that the face covers the part of it beneath the button.
  paintGlow(p, outer, pressed, enabled);
  paintFace(p, outer, label, pressed, enabled);
}

void BrandButtonStyle::paintGlow(QPainter& p, const QRectF& outer, double pressed,
                                 bool enabled) const {
  const double opacity = shadowOpacity(enabled, dimmed);
  // Disabled and dimmed buttons end here, as their shadow opacity is 0.
  if (opacity <= 0) return;
  const double scale = 1 + (pressedScale - 1) * pressed;
  const QRectF r = pressedRect(outer, pressed);
  QColor sh = Palette::brand().q(Appearance::scheme());
  // The glow is painted outside the face's layer, so it has to apply the button's opacity itself.
  // For an enabled, undimmed button that factor is 1 and the alpha stays 0.38.
  sh.setAlphaF(static_cast<float>(opacity * this->opacity(enabled, dimmed)));
  drawShadow(p, continuousRect(r, radius * scale), Shadow{sh, kGlowRadius, 0, kGlowY});
}

void BrandButtonStyle::paintFace(QPainter& p, const QRectF& outer, const ButtonLabel& label,
                                 double pressed, bool enabled) const {
  const Scheme sc = Appearance::scheme();
  const double scale = 1 + (pressedScale - 1) * pressed;
  const QRectF r = pressedRect(outer, pressed);
  const QPainterPath shape = continuousRect(r, radius * scale);
  const double alpha = opacity(enabled, dimmed);
  paintLayer(
      p, r.adjusted(-1, -1, 1, 1), alpha,
      [&](QPainter& q) {
        // The edge is stroked 1 wide, centred on its path. Insetting the path by half keeps the
        // stroke within r, and taking the same half off the radius keeps the corners parallel to
        // the shape.
        paintBrandFace(q, r, shape,
                       continuousRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius * scale - 0.5), sc);
        // The font shrinks with the face, so the label keeps its proportion to the button during a
        // press.
        paintButtonLabel(q, r, label, systemFont(fontSize * scale, Weight::semibold), Qt::white);
      },
      pressedBrightness * pressed);
}

// Compact fixes all four values and ignores the style's own radius and height. The full form has
// no padding because it takes the whole width offered instead of measuring its label.
HeaderButtonStyle::Metrics HeaderButtonStyle::metrics() const {
  if (compact) return {10, 13, 14, 32};
  return {radius, 15, 0, height};
}

QSizeF HeaderButtonStyle::size(const ButtonLabel& label, double width) const {
  const Metrics m = metrics();
  if (!compact) return {width, m.minHeight};
  const QFont f = systemFont(m.fontSize, Weight::semibold);
  double w = textWidth(f, label.text) + 2 * m.padding;
  if (label.symbol || label.spinner) w += m.fontSize + kLabelSpacing;
  // A long label is capped at the offered width, while a tall font can raise the height above the
  // minimum.
  return {std::min(w, width), std::max(m.minHeight, lineHeight(f))};
}

void HeaderButtonStyle::paint(QPainter& p, const QRectF& r, const ButtonLabel& label, bool pressed,
                              bool enabled) const {
  const Scheme sc = Appearance::scheme();
  const Metrics m = metrics();
  const QPainterPath shape = continuousRect(r, m.radius);
  // Shadow, brightness and opacity act on the whole button.
  paintLayer(
      p, r.adjusted(-4, -4, 4, 4), opacity(enabled),
      [&](QPainter& q) {
        // Drawn inside the layer, whose margin of 4 leaves room for a shadow of radius 1 moved
        // down by 1.
        drawShadow(q, shape, Shadow{Palette::cardShadow().q(sc), 1, 0, 1});
        q.fillPath(shape, fill.q(sc));
        strokeInside(q, r, m.radius, Palette::headerButtonEdge().q(sc), 1);
        paintButtonLabel(q, r.adjusted(m.padding, 0, -m.padding, 0), label,
                         systemFont(m.fontSize, Weight::semibold), tone.q(sc));
      },
      pressed ? pressedBrightness : 0);
}

BorderedButtonStyle::Metrics BorderedButtonStyle::metrics() const {
  if (controlSize == ControlSize::large) return {32, 15, 14, 8};
  return {24, 13, 10, 6};
}

Color BorderedButtonStyle::labelColor() const {
  return destructive ? Palette::danger() : Palette::text();
}

QSizeF BorderedButtonStyle::size(const ButtonLabel& label) const {
  const Metrics m = metrics();
  const QFont f = systemFont(m.fontSize);
  double w = textWidth(f, label.text) + 2 * m.padding;
  if (label.symbol || label.spinner) w += m.fontSize + kLabelSpacing;
  // Rounding up avoids a box a fraction narrower than its text. The height yields to large fonts:
  // a regular button with a line height of 16 stays at 24, as 16 + 4 is less, but a line height of
  // 22 makes it 26.
  return {std::ceil(w), std::max(m.height, std::ceil(lineHeight(f)) + 4)};
}

void BorderedButtonStyle::paint(QPainter& p, const QRectF& r, const ButtonLabel& label,
                                bool pressed, bool enabled) const {
  const Scheme sc = Appearance::scheme();
  const Metrics m = metrics();
  const QPainterPath shape = continuousRect(r, m.radius);
  paintLayer(p, r.adjusted(-1, -1, 1, 1), opacity(enabled), [&](QPainter& q) {
    // A thin wash of the text colour, so the fill changes with the scheme and deepens from 7 to 16
    // % when pressed.
    QColor fill = Palette::text().q(sc);
    fill.setAlphaF(static_cast<float>(fillOpacity(pressed)));
    q.fillPath(shape, fill);
    strokeInside(q, r, m.radius, Palette::borderStrong().q(sc), 1);
    paintButtonLabel(q, r.adjusted(m.padding, 0, -m.padding, 0), label, systemFont(m.fontSize),
                     labelColor().q(sc));
  });
}

BorderedPushButton::BorderedPushButton(BorderedButtonStyle style, const QString& text,
                                       std::optional<std::string> symbol, QWidget* parent)
    : QPushButton(text, parent), style_(style), symbol_(std::move(symbol)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // In a dialog, an auto-default button can become the one that Enter triggers. This one stays out
  // of that.
  setAutoDefault(false);
}

QSize BorderedPushButton::sizeHint() const {
  const QSizeF s = style_.size(label());
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void BorderedPushButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  style_.paint(p, r, label(), isDown(), isEnabled());
}

bool BorderedPushButton::hitButton(const QPoint& pos) const {
  return continuousRect(QRectF(rect()), style_.metrics().radius).contains(QPointF(pos));
}

StyledButton::StyledButton(Style style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  setMouseTracking(false);
  // Tab reaches the button, but clicking it does not take the keyboard focus.
  setFocusPolicy(Qt::TabFocus);
  // The action is looked up at the moment of the click, so setAction may be called later or again,
  // and an empty action does nothing.
  connect(this, &QAbstractButton::clicked, [this] {
    if (action_) action_();
  });
  // The new target must be set before reevaluate(), because the clock's condition asks press_
  // whether it is animating. With reduced motion the animation passes through unlessReduced first.
  auto animatePress = [this](double to) {
    const bool reduce = Appearance::reduceMotion();
    press_.set(to, FrameClock::shared().now(),
               Motion::unlessReduced(Animation::easeOut(BrandButtonStyle::pressDuration), reduce));
    FrameClock::shared().reevaluate();
    update();
    updateGlow();
  };
  connect(this, &QAbstractButton::pressed, [animatePress] { animatePress(1); });
  connect(this, &QAbstractButton::released, [animatePress] { animatePress(0); });
  // The first function tells the clock whether this button needs frames, the second runs on a
  // frame. Both capture this, which is why the destructor has to unsubscribe.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        const bool pressing = press_.animating(now) || entrance_.animating(now);
        // A button off screen asks for no frames. A spinner alone asks for them unless motion is
        // reduced, whereas a running press or entrance does so regardless.
        return widgetOnScreen(this) &&
               (pressing || (label_.spinner && !Appearance::reduceMotion()));
      },
      [this](double) {
        update();
        updateGlow();
      });
}

StyledButton::~StyledButton() { FrameClock::shared().unsubscribe(clockSub_); }

void StyledButton::setStyle(Style s) {
  style_ = std::move(s);
  update();
  updateGlow();
}

void StyledButton::setGlowInParent(bool on) {
  glowInParent_ = on;
  update();
  updateGlow();
}

// The glow lies partly outside this widget, so update() here cannot refresh it. A 200 by 44 button
// at (100, 50) in its parent gives the area (91, 47), 218 by 62: the glow margins plus 1 on each
// side. The last area is kept so that a move also clears the old place.
void StyledButton::updateGlow() {
  if (!glowInParent_ || !parentWidget()) return;
  // Where the glow was and where it is now.
  const QRect around = QRectF(geometry())
                           .marginsAdded(BrandButtonStyle::glowMargins())
                           .toAlignedRect()
                           .adjusted(-1, -1, 1, 1);
  parentWidget()->update(around.united(glowArea_));
  glowArea_ = around;
}

void StyledButton::paintGlowIn(QPainter& p) const {
  const auto* b = std::get_if<BrandButtonStyle>(&style_);
  if (!glowInParent_ || !b || isHidden()) return;
  const double now = FrameClock::shared().now();
  // geometry() is in the parent's coordinates, so the painter must be in them too.
  const QRectF r = QRectF(geometry());
  p.save();
  // The same transform as in paintEvent, about the same centre, keeps glow and face together
  // during the entrance.
  applyEntrance(p, r, now);
  b->paintGlow(p, r, press_.at(now), isEnabled());
  p.restore();
}

// Leaves the painter changed, so a caller that goes on using it must save and restore it. Halfway
// through, the scale is 0.98 and the opacity is half of what it was. Once the value reaches 1
// nothing is altered.
void StyledButton::applyEntrance(QPainter& p, const QRectF& r, double now) const {
  const double e = entrance_.at(now);
  if (e >= 1) return;
  // Insertion: fades in and grows from 96 % about the centre.
  const double scale = 0.96 + 0.04 * std::max(e, 0.0);
  p.setOpacity(p.opacity() * std::clamp(e, 0.0, 1.0));
  p.translate(r.center());
  p.scale(scale, scale);
  p.translate(-r.center());
}

void StyledButton::setLabel(ButtonLabel l) {
  label_ = std::move(l);
  // Comes after the label is stored, since a spinner gained or lost changes whether frames are
  // needed.
  FrameClock::shared().reevaluate();
  setText(QString::fromStdString(label_.text));
  setAccessibleName(text());
  updateGeometry();
  update();
}

QSize StyledButton::sizeHint() const {
  // The width offered is large enough to act as no limit: a compact button reports its label's
  // size, a full one the 10000 itself.
  if (auto* h = std::get_if<HeaderButtonStyle>(&style_)) return h->size(label_, 10000).toSize();
  return QSize(200, static_cast<int>(std::get<BrandButtonStyle>(style_).height));
}

void StyledButton::enter(std::optional<Animation> animation) {
  // A fresh value drops an entrance still running. Without an animation it begins at 1, so the
  // button is fully shown at once.
  entrance_ = AnimatedValue(animation ? 0 : 1);
  entrance_.set(1, FrameClock::shared().now(), animation);
  FrameClock::shared().reevaluate();
  update();
  updateGlow();
}

// Qt delivers Move and Resize after geometry() has changed, so glowArea_ still holds the old place
// for updateGlow to clear. An enabled change matters because a disabled button has no glow.
bool StyledButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::EnabledChange:
      updateGlow();
      break;
    default:
      break;
  }
  return QAbstractButton::event(e);
}

double StyledButton::entrance() const { return entrance_.at(FrameClock::shared().now()); }

void StyledButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF r = rect();
  const double now = FrameClock::shared().now();
  applyEntrance(p, r, now);
  if (auto* b = std::get_if<BrandButtonStyle>(&style_)) {
    if (glowInParent_) {
      // The parent paints the glow in paintGlowIn, and painting it here too would double it.
      b->paintFace(p, r, label_, press_.at(now), isEnabled());
    } else {
      b->paint(p, r, label_, press_.at(now), isEnabled());
    }
  } else {
    // The header style takes the plain down state, so its press changes in one step.
    std::get<HeaderButtonStyle>(style_).paint(p, r, label_, isDown(), isEnabled());
  }
}

// Tests the shape at its unpressed size, so a pointer near the edge stays inside while the face
// shrinks.
bool StyledButton::hitButton(const QPoint& pos) const {
  double radius = 0;
  if (auto* b = std::get_if<BrandButtonStyle>(&style_))
    radius = b->radius;
  else
    radius = std::get<HeaderButtonStyle>(style_).metrics().radius;
  return continuousRect(rect(), radius).contains(QPointF(pos));
}

}  // namespace tivane::ui

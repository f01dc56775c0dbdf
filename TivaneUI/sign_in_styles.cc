/*
 * Paints capsules, links, fields and symbols for a dark background and wraps them in Qt widgets.
 * The style structs hold measures and colours and draw on a painter they are given; the widgets
 * pass them their rectangle, text and current state. SignInButton takes the compact ghost's size
 * from one function for its size hint, painting and hit test, so these have to change together.
 * Setters store a value and then ask for a repaint, and for a new layout where the size hint
 * depends on it. A separate part marks text fields with input-method hints and keeps a faint
 * user-name field for password managers.
 */
#include "TivaneUI/sign_in_styles.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "TivaneUI/button_styles.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

// A symbol in an 11-point semibold font stands about 10 points high.
constexpr double kLeadingSide = 10;

QColor white(double opacity) {
  QColor c(255, 255, 255);
  c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
  return c;
}

void centredText(QPainter& p, const QRectF& r, const std::string& text, const QFont& f,
                 const QColor& c) {
  p.save();
  p.setFont(f);
  p.setPen(c);
  p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, QString::fromStdString(text));
  p.restore();
}

// A pen 1 wide straddles its path, so the path is inset by half: in a 100 × 44 rectangle it
// measures 99 × 43 and the stroke stays inside.
void capsuleEdge(QPainter& p, const QRectF& r, const QBrush& brush) {
  p.save();
  p.setPen(QPen(brush, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
  p.restore();
}

}  // namespace

void PillButtonStyle::paint(QPainter& p, const QRectF& r, const std::string& text, bool pressed,
                            bool enabled) const {
  // The sign-in screen is always dark.
  const Scheme sc = Scheme::dark;
  const QPainterPath shape = capsule(r);
  // One callback draws face and label, while opacity and pressed brightness go to the layer
  // instead of being mixed into each colour.
  paintLayer(
      p, r.adjusted(-1, -1, 1, 1), opacity(enabled),
      [&](QPainter& q) {
        paintBrandFace(q, r, shape, capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)), sc);
        centredText(q, r, text, systemFont(fontSize, Weight::semibold), Qt::white);
      },
      pressed ? pressedBrightness : 0);
}

void PillButtonStyle::paintShadow(QPainter& p, const QRectF& r, bool enabled) {
  if (!enabled) return;
  QColor sh = Palette::brand().q(Scheme::dark);
  sh.setAlphaF(static_cast<float>(shadowOpacity(enabled)));
  drawShadow(p, capsule(r), Shadow{sh, 8, 0, 6});
}

QSizeF GhostButtonStyle::size(const std::string& text, double width) const {
  if (!compact) return {width, height};
  const QFont f = systemFont(labelSize(), Weight::semibold);
  // A label 61.3 wide gives 62 + 24 = 86, or 80 if only 80 is offered.
  return {std::min(width, std::ceil(textWidth(f, text)) + 2 * sidePadding()),
          std::max(30.0, lineHeight(f))};
}

void GhostButtonStyle::paint(QPainter& p, const QRectF& r, const std::string& text, bool pressed,
                             bool enabled) const {
  const QPainterPath shape = capsule(r);
  // Only the fill and the label follow the state, and pressed wins over disabled for the fill; the
  // edge stays at 0.12.
  p.fillPath(shape, white(fillOpacity(pressed, enabled)));
  capsuleEdge(p, r, QBrush(white(0.12)));
  centredText(p, r.adjusted(sidePadding(), 0, -sidePadding(), 0), text,
              systemFont(labelSize(), Weight::semibold), white(textOpacity(enabled)));
}

void TextLinkStyle::paint(QPainter& p, const QRectF& r, const std::string& text,
                          bool pressed) const {
  QColor c = color;
  // Scales the colour's own alpha instead of replacing it: a link at 0.5 is drawn at 0.3 while
  // pressed.
  c.setAlphaF(static_cast<float>(color.alphaF() * textOpacity(pressed)));
  centredText(p, r, text, systemFont(13, Weight::medium), c);
}

QColor DarkField::border(bool focused) {
  return focused ? Palette::tivaneBlue().q(Scheme::dark) : white(0.12);
}

QColor DarkField::fill() { return white(0.07); }

void DarkField::paint(QPainter& p, const QRectF& r, bool focused) const {
  p.fillPath(continuousRect(r, 12), fill());
  strokeInside(p, r, 12, border(focused), borderWidth(focused));
}

Qt::InputMethodHints ContentType::hints(TextContentType type) {
  const Qt::InputMethodHints plain = Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
  switch (type) {
    case TextContentType::username:
      return plain | Qt::ImhEmailCharactersOnly;
    case TextContentType::password:
    case TextContentType::newPassword:
      // Sensitive also while shown: no input method learns it.
      return plain | Qt::ImhSensitiveData | Qt::ImhHiddenText;
    case TextContentType::oneTimeCode:
      return plain | Qt::ImhDigitsOnly | Qt::ImhSensitiveData;
  }
  // Reached only by a value outside the enum; the switch has no default.
  return plain;
}

const char* ContentType::name(TextContentType type) {
  switch (type) {
    case TextContentType::username:
      return "username";
    case TextContentType::password:
      return "password";
    case TextContentType::newPassword:
      return "newPassword";
    case TextContentType::oneTimeCode:
      return "oneTimeCode";
  }
  return "";
}

// QLineEdit::setEchoMode() rewrites some of these hints itself, and switching to Normal drops
// ImhSensitiveData. A field whose password is shown or hidden needs this call again after each
// switch.
void ContentType::apply(QLineEdit& field, TextContentType type) {
  Qt::InputMethodHints h = hints(type);
  // A shown password is typed in the clear: the hidden-text hint would make
  // an input method draw it as dots.
  if ((type == TextContentType::password || type == TextContentType::newPassword) &&
      field.echoMode() == QLineEdit::Normal)
    h &= ~Qt::ImhHiddenText;
  field.setInputMethodHints(h);
  field.setProperty("textContentType", name(type));
}

namespace {

// Assistive tools see the hidden user-name field as an invisible object
// without a role, so they neither announce nor offer it.
class HiddenFromAccessibility : public QAccessibleWidget {
 public:
  explicit HiddenFromAccessibility(QWidget* w) : QAccessibleWidget(w, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    s.focusable = false;
    return s;
  }
  // Every kind of text is answered empty, the value included, so the address is not read out.
  QString text(QAccessible::Text) const override { return {}; }
};

// Qt asks this factory about other objects too; nullptr leaves those to the remaining factories.
// The field's class has no Q_OBJECT, so the name passed in would not tell it from a plain
// QLineEdit, and the cast does. Qt owns the returned interface.
QAccessibleInterface* hiddenFieldFactory(const QString&, QObject* object) {
  if (auto* w = dynamic_cast<UsernameForPasswordManagers*>(object))
    return new HiddenFromAccessibility(w);
  return nullptr;
}

}  // namespace

UsernameForPasswordManagers::UsernameForPasswordManagers(const std::string& email, QWidget* parent)
    : QLineEdit(QString::fromStdString(email), parent) {
  // A static local, so the factory is installed once however many of these fields are created.
  static const bool installed = [] {
    QAccessible::installFactory(hiddenFieldFactory);
    return true;
  }();
  (void)installed;
  // Read-only stops typing but not setText() from code, which the handler below deals with.
  setReadOnly(true);
  setFrame(false);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setContextMenuPolicy(Qt::NoContextMenu);
  setFixedSize(1, 1);
  auto* faint = new QGraphicsOpacityEffect(this);
  faint->setOpacity(0.01);
  setGraphicsEffect(faint);
  ContentType::apply(*this, TextContentType::username);
  // Whatever reaches it anyway goes back to the address.
  QObject::connect(this, &QLineEdit::textChanged, this, [this, email](const QString& t) {
    // setText() emits textChanged again; that round finds the address in place and stops.
    if (t.toStdString() != email) setText(QString::fromStdString(email));
  });
}

void UsernameForPasswordManagers::placeBehind(QWidget& element) {
  // The position is in the coordinates of the element's parent, and stackUnder() needs siblings,
  // so both must share a parent. An element at (20, 100) that is 44 tall puts the field at (20,
  // 122). It does not follow later moves of the element.
  move(element.x(), element.y() + element.height() / 2);
  stackUnder(&element);
}

StatusLine::StatusLine(const std::string& text, const std::string& symbol, const QColor& color,
                       QWidget* parent)
    : QLabel(QString::fromStdString(text), parent), symbol_(symbol), color_(color) {
  setFont(systemFont(13, Weight::medium));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, color);
  setPalette(pal);
  setWordWrap(true);
  // Plain text keeps markup in a message from being interpreted.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The symbol's column at the leading edge, 2 points below.
  setContentsMargins(static_cast<int>(kIcon + kGap), 0, 0, 2);
  setProperty("symbol", QString::fromStdString(symbol));
}

QRectF StatusLine::iconRect() const {
  const double line = lineHeight(font());
  return {0, std::max(0.0, (line - kIcon) / 2), kIcon, kIcon};
}

void StatusLine::paintEvent(QPaintEvent* e) {
  // The text goes first; the symbol then fills the 20-point column that the left margin keeps
  // free.
  QLabel::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  Symbols::draw(p, symbol_, iconRect(), color_);
}

SignInButton::SignInButton(Look look, const QString& text, QWidget* parent)
    : QPushButton(text, parent), look_(look) {
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  setFlat(look == Look::link);
}

void SignInButton::setLook(Look l) {
  look_ = l;
  setFlat(l == Look::link);
  updateGeometry();
  update();
}

void SignInButton::setLeadingSymbol(std::string symbol) {
  leading_ = std::move(symbol);
  updateGeometry();
  update();
}

void SignInButton::setLinkColor(const QColor& c) {
  linkColor_ = c;
  // A colour does not alter the size, so no updateGeometry() is needed here.
  update();
}

QSize SignInButton::sizeHint() const {
  const std::string t = text().toStdString();
  switch (look_) {
    case Look::pill:
    case Look::ghost:
      return {320, static_cast<int>(std::ceil(height_))};
    case Look::compactGhost: {
      // The huge width keeps size() from cutting, so this is the label's natural size.
      const QSizeF s = GhostButtonStyle{true}.size(t, 1e6);
      return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
    }
    case Look::link: {
      const QFont f = systemFont(13, Weight::medium);
      const double symbol = leading_.empty() ? 0 : kLeadingSide + 4;
      // With a symbol, 10 + 4 is added before rounding: text 80.2 wide gives 95 + 4 = 99.
      return {static_cast<int>(std::ceil(textWidth(f, t) + symbol)) + 4,
              static_cast<int>(std::ceil(lineHeight(f))) + 4};
    }
  }
  return QPushButton::sizeHint();
}

QSize SignInButton::minimumSizeHint() const {
  if (look_ != Look::pill && look_ != Look::ghost) return sizeHint();
  const QFont f = systemFont(fontSize_, Weight::semibold);
  const double spinner = spinner_ ? 14 + 8 : 0;
  // The ring and its gap take 22: a label 100.4 wide with a spinner needs 123 + 32 = 155.
  return {static_cast<int>(std::ceil(textWidth(f, text().toStdString()) + spinner)) + 2 * 16,
          static_cast<int>(std::ceil(height_))};
}

void SignInButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  const std::string t = text().toStdString();
  const bool pressed = isDown();
  switch (look_) {
    case Look::pill:
      PillButtonStyle{height_, fontSize_}.paint(p, r, t, pressed, isEnabled());
      break;
    case Look::ghost:
      GhostButtonStyle{false, height_, fontSize_}.paint(p, r, t, pressed, isEnabled());
      break;
    case Look::compactGhost: {
      // The capsule keeps its natural size at the leading edge, centred in height: 86 × 30 in a
      // 200 × 44 button lies at (0, 7). hitButton() repeats this rectangle, so change both
      // together.
      const QSizeF s = GhostButtonStyle{true}.size(t, r.width());
      GhostButtonStyle{true}.paint(
          p, QRectF(r.x(), r.center().y() - s.height() / 2, s.width(), s.height()), t, pressed,
          isEnabled());
      break;
    }
    case Look::link: {
      // No disabled look of its own: the screen picks a dimmer colour
      // where a link waits (the resend countdown).
      if (leading_.empty()) {
        TextLinkStyle{linkColor_}.paint(p, r, t, pressed);
        break;
      }
      QColor c = linkColor_;
      c.setAlphaF(static_cast<float>(c.alphaF() * TextLinkStyle::textOpacity(pressed)));
      // The symbol spans x = 2 to 12 and the text starts at 16.
      const QRectF mark(2, r.center().y() - kLeadingSide / 2, kLeadingSide, kLeadingSide);
      Symbols::draw(p, leading_, mark, c);
      const QFont f = systemFont(13, Weight::medium);
      p.setFont(f);
      p.setPen(c);
      p.drawText(QRectF(mark.right() + 4, r.top(), r.width() - mark.right() - 4, r.height()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
      break;
    }
  }
  if (spinner_) {
    // Measures with the font of the look being drawn, since the ring is placed from the label's
    // width.
    const QFont f = look_ == Look::link           ? systemFont(13, Weight::medium)
                    : look_ == Look::compactGhost ? systemFont(12.5, Weight::semibold)
                                                  : systemFont(fontSize_, Weight::semibold);
    const double tw = QFontMetricsF(f).horizontalAdvance(text());
    const double side = 14;
    // The ring ends 8 before a centred label: 320 wide with text of 100 gives x = 160 - 50 - 8 -
    // 14 = 88. Long labels would push it off the edge, so x is at least 4.
    const QRectF box(std::max(4.0, r.center().x() - tw / 2 - 8 - side), r.center().y() - side / 2,
                     side, side);
    const double turn = referenceSeconds() - std::floor(referenceSeconds());
    QPen pen(look_ == Look::link ? linkColor_ : QColor(255, 255, 255, 220), 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
    // starts at the top and moves clockwise as `turn` grows: at 0.25 the start is 1440 - 1440 = 0.
    // It spans 270 degrees, leaving a quarter open.
    p.drawArc(box.adjusted(1, 1, -1, -1), static_cast<int>(90 * 16 - turn * 360 * 16), -270 * 16);
  }
}

void SignInButton::setMetrics(double height, double fontSize) {
  height_ = height;
  fontSize_ = fontSize;
  setMinimumHeight(static_cast<int>(std::ceil(height)));
  updateGeometry();
  update();
}

void SignInButton::setSpinner(bool on) {
  // The timer's pointer is itself the on/off state, so a repeated call must not create a second
  // timer, and switching off has to clear the pointer.
  if (on == spinner()) return;
  if (!on) {
    delete spinner_;
    spinner_ = nullptr;
  } else {
    spinner_ = new QTimer(this);
    spinner_->setInterval(33);
    QObject::connect(spinner_, &QTimer::timeout, this, [this] {
      // The timer keeps running while the button is hidden, but asks for no repaint then.
      if (isVisible()) update();
    });
    spinner_->start();
  }
  update();
}

bool SignInButton::hitButton(const QPoint& pos) const {
  if (look_ == Look::link) return rect().contains(pos);
  QRectF r = QRectF(rect());
  if (look_ == Look::compactGhost) {
    const QSizeF s = GhostButtonStyle{true}.size(text().toStdString(), r.width());
    r = QRectF(r.x(), r.center().y() - s.height() / 2, s.width(), s.height());
  }
  // Corners outside the curve do not count: in a capsule 44 tall, the point (1, 1) is about 30
  // from the end's centre, beyond its radius of 22.
  return capsule(r).contains(QPointF(pos));
}

SymbolButton::SymbolButton(const std::string& symbol, const QColor& color, const QString& name,
                           QWidget* parent)
    : QPushButton(parent), symbol_(symbol), color_(color) {
  setFlat(true);
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
  // Reachable by Tab only, so a click leaves the keyboard focus in the text field.
  setFocusPolicy(Qt::TabFocus);
  setToolTip(name);
  setAccessibleName(name);
  setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  Symbols::draw(p, symbol_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                color_);
}

void DarkLineEdit::setTrailing(QWidget* w) {
  trailing_ = w;
  w->setParent(this);
  // setParent() hides a widget, so it has to be shown again.
  w->show();
  // The text stops short of the control: one 18 wide makes the right margin 16 + 18 + 8 = 42.
  setTextMargins(16, 0, 16 + w->sizeHint().width() + 8, 0);
  placeTrailing();
}

void DarkLineEdit::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  placeTrailing();
}

void DarkLineEdit::placeTrailing() {
  // Resize events also come to fields that have no trailing control.
  if (!trailing_) return;
  const QSize s = trailing_->sizeHint();
  // In a 300 × 44 field, an 18 × 18 control lands at (266, 13).
  trailing_->setGeometry(width() - 16 - s.width(), (height() - s.height()) / 2, s.width(),
                         s.height());
}

DarkLineEdit::DarkLineEdit(double height, QWidget* parent) : QLineEdit(parent), field_{height} {
  setFrame(false);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(static_cast<int>(height));
  setTextMargins(16, 0, 16, 0);
  setFont(systemFont(14));
  QPalette pal = palette();
  // A transparent base keeps QLineEdit's own painting from covering the frame drawn beneath it.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, Qt::white);
  pal.setColor(QPalette::PlaceholderText, white(0.45));
  setPalette(pal);
}

void DarkLineEdit::paintEvent(QPaintEvent* e) {
  {
    // This painter has to end before QLineEdit::paintEvent() opens its own on the same widget,
    // hence the inner block. The frame comes first so that text and cursor lie on top.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    field_.paint(p, QRectF(rect()), hasFocus());
  }
  QLineEdit::paintEvent(e);
}

void DarkLineEdit::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  // The border's colour and width depend on hasFocus(), so the whole frame is repainted here and
  // when focus leaves.
  update();
}

void DarkLineEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  update();
}

}  // namespace tivane::ui

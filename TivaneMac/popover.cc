/*
 * Builds the small always-on-top panel with the connection's status, the locations, the data
 * allowance and the account. The constructor makes the lasting frame (header, empty area_,
 * footer); refresh() empties area_ and fills it with new cards from the model's present state, on
 * showing and on each announced change while visible. Clicks go to the connect service, the model
 * or openMain(), and the cards themselves keep no state. What must outlive a rebuild, such as the
 * counting amount and the meter's value, is held by the panel and moved by the frame clock.
 * Showing and hiding report to the model in pairs.
 */
#include "TivaneMac/popover.h"

#include <cmath>

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "TivaneKit/l10n.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/helper_prompts.h"
#include "TivaneMac/popover_cards.h"
#include "TivaneUI/avatar.h"
#include "TivaneUI/header_sky.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/default_action.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/latency_label.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/mark.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/sign_in_styles.h"
#include "TivaneUI/update_banner.h"

namespace tivane::ui {

using kit::L10n;
using Phase = kit::ConnectionStatus::Phase;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Writes a colour for a style sheet with its alpha as a fraction, so opaque white becomes
// rgba(255,255,255,1).
QString rgba(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

QLabel* text(const std::string& t, double size, int weight, const QColor& color, QWidget* parent,
             bool wrap = false) {
  auto* l = new QLabel(q(t), parent);
  QFont f = l->font();
  f.setPixelSize(static_cast<int>(size + 0.5));
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(rgba(color)));
  l->setWordWrap(wrap);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The popover's buttons in the sign-in screen's looks: the pill (primary)
// and the ghost capsule (secondary), at the card's height and label size.
SignInButton* makeButton(const std::string& label, SignInButton::Look look, double height,
                         double fontSize, QWidget* parent) {
  auto* b = new SignInButton(look, q(label), parent);
  b->setMetrics(height, fontSize);
  return b;
}

// The status card's shield: a tinted disc with a shield drawn in the
// phase's colour, slashed when disconnected, half filled while moving, with
// a check when connected.
class ShieldBadge : public QWidget {
 public:
  ShieldBadge(std::string symbol, QColor color, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), color_(color) {
    setFixedSize(46, 46);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    fill.setAlphaF(0.16f);
    QColor ring = color_;
    ring.setAlphaF(0.3f);
    p.setBrush(fill);
    p.setPen(QPen(ring, 1));
    // Half a pixel in from each side, so the one-pixel ring stays whole inside the 46 pixel
    // square.
    p.drawEllipse(QRectF(0.5, 0.5, 45, 45));
    QPainterPath shield;
    shield.moveTo(23, 12);
    shield.lineTo(32, 15.5);
    shield.cubicTo(32, 25, 29, 31, 23, 34);
    shield.cubicTo(17, 31, 14, 25, 14, 15.5);
    shield.closeSubpath();
    p.setPen(QPen(color_, 2));
    p.setBrush(Qt::NoBrush);
    // The symbol's name only picks one of three drawings. Any name other than these two gets the
    // half filled shield.
    if (symbol_ == "lock.shield.fill") {
      p.setBrush(color_);
      p.drawPath(shield);
      // The same dark tone as the panel's background, so the check looks cut out of the filled
      // shield.
      p.setPen(QPen(QColor(13, 15, 22), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(18.5, 22.5), QPointF(22, 26), QPointF(27.5, 19)}));
    } else if (symbol_ == "shield.slash.fill") {
      p.drawPath(shield);
      p.drawLine(QPointF(13, 12), QPointF(33, 34));
    } else {
      p.drawPath(shield);
      // The outline is already drawn in full; the clip keeps the second, filled pass to the left
      // 23 of the 46 pixels.
      p.setClipRect(QRectF(0, 0, 23, 46));
      p.setBrush(color_);
      p.drawPath(shield);
    }
  }

 private:
  std::string symbol_;
  QColor color_;
};

// The server's latency after the connected state: the figure coloured by
// its quality, its tooltip the label's description.
class LatencyFigure : public QWidget {
 public:
  // The size is measured once, rounded up so that no part of a digit is cut off. The label never
  // changes afterwards: a new measurement comes with a new figure when the card is rebuilt.
  LatencyFigure(LatencyLabel label, QWidget* parent) : QWidget(parent), label_(std::move(label)) {
    const QSizeF s = label_.sizeThatFits();
    setFixedSize(static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height())));
    setAccessibleName(QString::fromStdString(label_.text()));
    setToolTip(QString::fromStdString(label_.description()));
  }
  std::string text() const { return label_.text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    label_.paint(p, QPointF(0, 0), referenceSeconds(), Appearance::reduceMotion());
  }

 private:
  LatencyLabel label_;
};

// The logo or a symbol, centred in a fixed square.
class Glyph : public QWidget {
 public:
  // No symbol: the logo.
  Glyph(int side, std::optional<std::string> symbol, QColor color, QWidget* parent)
      : QWidget(parent), side_(side), symbol_(std::move(symbol)), color_(color) {
    setFixedSize(side, side);
  }
  const std::optional<std::string>& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (symbol_) {
      Symbols::draw(p, *symbol_, QRectF(0, 0, side_, side_), color_);
    } else {
      paintLogoMark(p, QPointF(0, 0), side_);
    }
  }

 private:
  int side_;
  std::optional<std::string> symbol_;
  QColor color_;
};

// A loading placeholder: shimmering bars on a panel, one element "Loading".
class ShimmerPanel : public PopoverPanel {
 public:
  struct Bar {
    double width;  // 0: the full width
    double height, radius;
  };
  // The minimum height is both insets, the bars and the gaps between them, or minHeight if that is
  // more. The state area's placeholder has bars of 13, 40 and 34, gaps of 10 and insets of 14: 28
  // + 87 + 20 = 135, which beats its minimum of 120.
  ShimmerPanel(std::vector<Bar> bars, double spacing, double inset, int minHeight, QWidget* parent)
      : PopoverPanel(std::nullopt, parent),
        bars_(std::move(bars)),
        spacing_(spacing),
        inset_(inset) {
    double h = 2 * inset;
    for (size_t i = 0; i < bars_.size(); ++i) h += bars_[i].height + (i ? spacing : 0);
    setMinimumHeight(std::max(minHeight, static_cast<int>(std::ceil(h))));
    setAccessibleName(q(L10n::tr("Loading")));
    // Frames are wanted only while the panel is on screen and motion is allowed. The callback
    // captures this, so the destructor has to take the subscription back.
    clockSub_ = FrameClock::shared().subscribe(
        [this] { return !Appearance::reduceMotion() && widgetOnScreen(this); },
        [this](double) { update(); });
  }
  ~ShimmerPanel() override { FrameClock::shared().unsubscribe(clockSub_); }
  size_t bars() const { return bars_.size(); }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // The panel's own background comes first, since the bars are translucent white laid over it.
    PopoverPanel::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF in = QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_);
    double y = in.top();
    const double t = referenceSeconds();
    for (const auto& b : bars_) {
      // A fixed width is still cut to the room inside the insets, so a bar never runs over the
      // panel's edge.
      const double w = b.width > 0 ? std::min(b.width, in.width()) : in.width();
      ShimmerBlock{b.radius, Rgba::hex(0xffffff, 0.08)}.paint(p, QRectF(in.left(), y, w, b.height),
                                                              t, Appearance::reduceMotion());
      y += b.height + spacing_;
    }
  }
  // Becoming visible changes the answer of the clock's condition, so the clock is asked again
  // here.
  void showEvent(QShowEvent*) override { FrameClock::shared().reevaluate(); }

 private:
  std::vector<Bar> bars_;
  double spacing_, inset_;
  int clockSub_ = 0;
};

QIcon logoIcon(int size) {
  // Drawn at twice the size for sharp edges on dense screens. With the ratio set, the painter
  // still counts in logical units: an icon of 18 is a pixmap of 36 by 36 pixels, painted as if it
  // were 18 wide.
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  paintLogoMark(p, QPointF(0, 0), size);
  return QIcon(pm);
}

// Both the label's maximum width and the width the address is shortened to. The two must agree, or
// the label would cut off an address that was already shortened to fit.
constexpr int kEmailWidth = 200;

// The header's account button: the user's monogram, or a person on a faint
// ringed circle while nobody is known.
class AccountButton : public QAbstractButton {
 public:
  explicit AccountButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(30, 30);
    setCursor(Qt::PointingHandCursor);
  }
  // Called on every refresh, so an unchanged name returns early and costs no repaint. No name
  // brings back the person symbol.
  void setName(std::optional<std::string> name) {
    if (name == name_) return;
    name_ = std::move(name);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown()) p.setOpacity(0.8);
    if (name_) {
      Avatar::paint(p, QPointF(0, 0), *name_, 30);
      return;
    }
    p.setBrush(PopoverColor::white(0.08));
    p.setPen(QPen(PopoverColor::white(0.12), 1));
    p.drawEllipse(QRectF(0.5, 0.5, 29, 29));
    // person.fill at 13 points: a head over rounded shoulders.
    p.setPen(Qt::NoPen);
    p.setBrush(PopoverColor::white(0.8));
    p.drawEllipse(QRectF(11.75, 8, 6.5, 6.5));
    QPainterPath body;
    body.moveTo(9, 22);
    body.cubicTo(9, 17.5, 11.5, 15.8, 15, 15.8);
    body.cubicTo(18.5, 15.8, 21, 17.5, 21, 22);
    body.closeSubpath();
    p.drawPath(body);
  }

 private:
  std::optional<std::string> name_;
};

}  // namespace

// Paints from the bottom up: the optional glow, strongest at the top edge and gone by the middle,
// then the translucent fill, the border, and last the shadows of the pills. Child widgets paint
// after their parent, so the pills themselves land on top of their shadows.
void PopoverPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, 16, 16);
  if (glow_) {
    QLinearGradient g(r.center().x(), r.top(), r.center().x(), r.center().y());
    QColor top = *glow_;
    top.setAlphaF(0.14f);
    QColor clear = *glow_;
    clear.setAlphaF(0);
    g.setColorAt(0, top);
    g.setColorAt(1, clear);
    p.fillPath(path, g);
  }
  p.fillPath(path, PopoverColor::white(0.055));
  p.setPen(QPen(PopoverColor::white(0.08), 1));
  p.drawPath(path);
  // A pill's brand shadow falls past its edge: the card paints it beneath.
  for (auto* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    // Only direct children are looked at, so a pill placed inside a nested widget would get no
    // shadow from this panel. Its geometry is in the panel's coordinates for the same reason.
    auto* pill = dynamic_cast<SignInButton*>(b);
    if (pill && pill->look() == SignInButton::Look::pill && !pill->isHidden())
      PillButtonStyle::paintShadow(p, QRectF(pill->geometry()), pill->isEnabled());
  }
}

// Builds the parts that last as long as the panel. Their words are left to retranslate() and the
// cards to refresh(), both called at the end, once everything they touch exists.
MenuBarContent::MenuBarContent(ShellServices& s, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), s_(s) {
  setObjectName("popover");
  setWindowTitle("Tivane VPN");
  setFixedWidth(kWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 12);
  col->setSpacing(14);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* chip = new QPushButton(this);
  chip_ = chip;
  chip->setObjectName("chip");
  chip->setFixedHeight(30);
  chip->setIcon(logoIcon(18));
  chip->setIconSize(QSize(18, 18));
  QFont chipFont = chip->font();
  chipFont.setPixelSize(13);
  chipFont.setWeight(QFont::DemiBold);
  chip->setFont(chipFont);
  chip->setStyleSheet(
      "QPushButton{color:white;background:rgba(255,255,255,0.08);"
      "border:1px solid rgba(255,255,255,0.12);border-radius:15px;padding:0 12px 0 7px;}"
      "QPushButton:pressed{background:rgba(255,255,255,0.15);}");
  QObject::connect(chip, &QPushButton::clicked, this, [this] { openMain(std::nullopt); });
  header->addWidget(chip);
  header->addStretch(1);
  auto* accountButton = new AccountButton(this);
  account_ = accountButton;
  accountButton->setObjectName("accountButton");
  QObject::connect(accountButton, &QAbstractButton::clicked, this, [this] {
    // The phase is read at the click, not when the button is built, because the button outlives
    // sign-in and sign-out.
    if (s_.model.phase() == kit::AppPhase::signedIn) {
      openMain(MainWindowRouter::Request::section(Section::account));
    } else {
      openMain(MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::signIn));
    }
  });
  header->addWidget(accountButton);
  col->addLayout(header);

  // The only part of the panel that refresh() takes down and builds again.
  area_ = new QVBoxLayout;
  area_->setSpacing(14);
  col->addLayout(area_);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(4, 8, 4, 0);
  auto* quitButton = new QPushButton(this);
  quit_ = quitButton;
  quitButton->setFlat(true);
  QFont footerFont = quitButton->font();
  footerFont.setPixelSize(12);
  footerFont.setWeight(QFont::Normal);
  quitButton->setFont(footerFont);
  quitButton->setStyleSheet(
      "QPushButton{color:rgba(255,255,255,0.55);border:none;background:transparent;}"
      "QPushButton:pressed{color:rgba(255,255,255,0.9);}");
  QObject::connect(quitButton, &QPushButton::clicked, this, [this] {
    // The owner may not have set a handler; the button then does nothing.
    if (quit) quit();
  });
  footer->addWidget(quitButton);
  footer->addStretch(1);
  email_ = text("", 11.5, QFont::Normal, PopoverColor::white(0.4), this);
  email_->setMaximumWidth(kEmailWidth);
  footer->addWidget(email_);
  col->addLayout(footer);

  // In Qt's key sequences Ctrl stands for the Command key on macOS.
  auto* openShortcut = new QShortcut(QKeySequence("Ctrl+O"), this);
  QObject::connect(openShortcut, &QShortcut::activated, this, [this] { openMain(std::nullopt); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  QObject::connect(escape, &QShortcut::activated, this, [this] { closeByItself(); });
  auto* quitShortcut = new QShortcut(QKeySequence("Ctrl+Q"), this);
  QObject::connect(quitShortcut, &QShortcut::activated, this, [this] {
    if (quit) quit();
  });

  // Tells the model when the account is being looked at; showEvent() and hideEvent() drive it
  // through setOnScreen().
  live_ = std::make_unique<LiveAccountUpdates>(
      false, [this] { s_.model.accountPart().accountViewAppeared(); },
      [this] { s_.model.accountPart().accountViewDisappeared(); });
  // Retries a refresh that was put off because a button was held down. It looks again after 30
  // milliseconds, and refresh() starts it anew if the button is still down.
  heldRefresh_ = new QTimer(this);
  heldRefresh_->setSingleShot(true);
  heldRefresh_->setInterval(30);
  QObject::connect(heldRefresh_, &QTimer::timeout, this, [this] {
    if (isVisible()) refresh();
  });
  // Changes are passed over while the panel is hidden; showEvent() refreshes and so catches up
  // with all of them at once.
  s_.changes.add(this, [this] {
    if (isVisible()) refresh();
  });
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        // allowanceSettling_ asks for one frame more after the animations have ended. Without it
        // the condition could turn false just before the last step, and the label would stop short
        // of the final amount.
        return widgetOnScreen(this) &&
               (allowanceSettling_ || (amount_ && amount_->animating(now)) ||
                meter_.animating(now));
      },
      [this](double now) {
        // Frames change the existing label and bar in place. Going through refresh() instead would
        // rebuild every card on every frame.
        if (amountLabel_ && amount_) amountLabel_->setText(q(amount_->textAt(now)));
        if (meterBar_) meterBar_->update();
        allowanceSettling_ = (amount_ && amount_->animating(now)) || meter_.animating(now);
      });
  // Comes before refresh(): it records the language, so refresh() does not translate a second
  // time, and it gives the buttons their words before the panel is measured.
  retranslate();
  refresh();
}

// Covers only the lasting parts, since the cards fetch their words whenever they are rebuilt. The
// language used is kept for refresh() to compare with; an empty string stands for no choice made.
void MenuBarContent::retranslate() {
  chip_->setText(q(L10n::tr("Open Tivane VPN")));
  account_->setToolTip(q(L10n::tr("Account")));
  account_->setAccessibleName(q(L10n::tr("Account")));
  quit_->setText(q(L10n::tr("Quit Tivane VPN")));
  language_ = s_.model.languageChoice().value_or("");
}

// For closings the user did not ask for through a button: Escape and the loss of focus. Only these
// leave a time for closedWithin(); openMain() hides the panel directly and leaves none.
void MenuBarContent::closeByItself() {
  if (!isVisible()) return;
  closedAt_ = QDateTime::currentMSecsSinceEpoch();
  hide();
}

// True for a short while after the panel closed by itself. With a limit of 300 ms, a closing 200
// ms ago counts and one exactly 300 ms ago does not. A negative closedAt_ means there is no such
// closing to measure from.
bool MenuBarContent::closedWithin(int ms) const {
  return closedAt_ >= 0 && QDateTime::currentMSecsSinceEpoch() - closedAt_ < ms;
}

void MenuBarContent::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    closeByItself();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Closes the panel when it loses the focus. hadFocus_ makes sure it had the focus since it was
// last shown, so a panel that has not yet become active is not closed by another window's
// activation.
void MenuBarContent::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() != QEvent::ActivationChange || !isVisible()) return;
  // Tool windows hear every change of the active window: only losing the
  // focus it had closes the panel.
  if (isActiveWindow()) {
    hadFocus_ = true;
    return;
  }
  if (!hadFocus_) return;
  // Decided on the next turn: hiding the panel ourselves also takes its
  // focus, and that is no closing by itself.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // All conditions are tested again, because the panel may have been hidden or focused
        // between the event and this turn. hideEvent() clears hadFocus_, so a panel hidden and
        // shown again in the meantime is not closed by the old loss of focus.
        if (!isVisible() || isActiveWindow() || !hadFocus_) return;
        // A window of our own over the panel keeps it open: one of its own,
        // or a modal alert it brought up (the helper prompt after Connect
        // has no parent).
        if (QApplication::activeModalWidget()) return;
        // Climbs from the active window through its parents; reaching this panel means the window
        // belongs to it. When another application is active there is no active window here, the
        // loop does not run, and the panel closes.
        for (QWidget* w = QApplication::activeWindow(); w; w = w->parentWidget())
          if (w == this) return;
        closeByItself();
      },
      Qt::QueuedConnection);
}

// The clock's callbacks capture this, so they go first. A view still counted as on screen is
// signed off here, to match the latencyViewAppeared() of showEvent(). live_ is released while the
// members its callbacks reach through are still there.
MenuBarContent::~MenuBarContent() {
  FrameClock::shared().unsubscribe(clockSub_);
  if (onScreen_) s_.model.watchPart().latencyViewDisappeared();
  live_.reset();
}

// Finds a button by its visible label, in the language now shown, and returns the first match or
// null.
QAbstractButton* MenuBarContent::button(const std::string& label) const {
  // Skips the buttons of cards a rebuild hid, which wait to be deleted.
  const auto leaving = [this](const QWidget* w) {
    for (; w && w != this; w = w->parentWidget()) {
      // Being hidden is not enough: a widget that has not been shown yet is hidden too. The
      // attribute tells that show or hide was called on it, so the two together mean it was hidden
      // on purpose. The walk stops at the panel, so buttons are found while the panel itself is
      // closed.
      if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return true;
    }
    return false;
  };
  for (auto* b : findChildren<QAbstractButton*>()) {
    if (!leaving(b) && b->text().toStdString() == label) return b;
  }
  return nullptr;
}

QString MenuBarContent::allText() const {
  QStringList parts;
  for (auto* l : findChildren<QLabel*>()) {
    // isHidden() asks about the label's own state, so the text can be read even while the panel is
    // not on screen.
    if (!l->text().isEmpty() && !l->isHidden()) parts << l->text();
  }
  return parts.join(" | ");
}

bool MenuBarContent::buttonHeld() const {
  for (auto* b : findChildren<QAbstractButton*>()) {
    // The visibility test leaves out buttons in hidden cards, so one that was hidden while down
    // cannot hold up refreshes.
    if (b->isDown() && b->isVisible()) return true;
  }
  return false;
}

// Rebuilds the cards from the model, then brings the header and footer up to date, then fits the
// panel to its new content. The order matters: the size is right only once all texts are set and
// the new cards count in the layout.
void MenuBarContent::refresh() {
  // The model keeps announcing while the panel is open (latency rounds,
  // account reloads, the connection's own steps). A rebuild between a button's press
  // and its release would take the pressed button away, and the click with
  // it, so it waits for the release.
  if (buttonHeld()) {
    // A timer that is already running is left alone; restarting it at each announcement would push
    // the retry further and further away.
    if (!heldRefresh_->isActive()) heldRefresh_->start();
    return;
  }
  heldRefresh_->stop();
  // The layout gives up each item, which is deleted here, but deleting an item does not delete its
  // widget. The widget is hidden at once, so old and new cards are not seen together, and deleted
  // later, because this refresh may have been set off by a click on one of its own buttons.
  while (QLayoutItem* item = area_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto& m = s_.model;
  // Decides which one of the four areas is shown and whether the allowance goes below it. The
  // cards for an unavailable account and for the allowance read optional values without a test,
  // relying on this choice to name them only when the value is there.
  layout_ = popoverLayout(m.phase(), m.account().has_value(), m.accountPart().accountUnavailable());
  switch (layout_.area) {
    case PopoverArea::loading:
      area_->addWidget(shimmer(true));
      break;
    case PopoverArea::signedOut:
      area_->addWidget(signedOutCard());
      break;
    case PopoverArea::unavailable:
      if (UpdateBanner::shows(s_.update)) area_->addWidget(new UpdateBanner(s_.update, true, this));
      area_->addWidget(unavailableCard(*m.accountPart().accountUnavailable()));
      break;
    case PopoverArea::status:
      if (UpdateBanner::shows(s_.update)) area_->addWidget(new UpdateBanner(s_.update, true, this));
      area_->addWidget(statusCard());
      area_->addWidget(locations());
      break;
  }
  if (layout_.allowance) area_->addWidget(allowance(*m.account()));
  // Shown now, not on the next turn, so that the size below counts them
  // (a connecting note, a wrapped reason) and the footer stays inside.
  for (int i = 0; i < area_->count(); ++i)
    if (QWidget* w = area_->itemAt(i)->widget()) w->show();
  // The language may have changed since the last time. This has to come before the size is worked
  // out, since other words have other widths.
  if (language_ != s_.model.languageChoice().value_or("")) retranslate();
  auto u = s_.model.accountPart().user();
  // A long address keeps its start and its end.
  email_->setText(u ? email_->fontMetrics().elidedText(q(u->email), Qt::ElideMiddle, kEmailWidth)
                    : QString());
  email_->setToolTip(u ? q(u->email) : QString());
  email_->setVisible(u.has_value());
  // The cast holds because the constructor puts nothing but an AccountButton in account_.
  static_cast<AccountButton*>(account_)->setName(u ? std::optional<std::string>(u->name)
                                                   : std::nullopt);
  // Makes the layout take in the new cards now, so that adjustSize() works with their sizes and
  // not the old ones.
  if (QLayout* l = QWidget::layout()) l->activate();
  adjustSize();
}

QWidget* MenuBarContent::shimmer(bool area) {
  // The state area's placeholder, or the location grid's.
  auto* panel = area ? new ShimmerPanel({{120, 13, 6}, {0, 40, 10}, {0, 34, 10}}, 10, 14, 120, this)
                     : new ShimmerPanel({{0, 26, 8}, {0, 26, 8}}, 8, 10, 64, this);
  panel->setObjectName("loading");
  return panel;
}

// Gathers the facts from the model and lets StatusCard::of() decide what they mean; the rest only
// turns its answer into widgets. A new rule for texts, colours or the action therefore belongs
// there and not here.
QWidget* MenuBarContent::statusCard() {
  auto& m = s_.model;
  StatusFacts f;
  f.connection = m.connection();
  f.connectedLocation = m.connectionPart().connectedLocation();
  f.selectedLocation = m.connectionPart().selectedLocation();
  f.locationsEmpty = m.connectionPart().locations().empty();
  f.locationChosen = m.locationChosen();
  f.serverLatency = m.serverLatency;
  f.showsSwitchToAuto = m.connectionPart().showsSwitchToAuto();
  const StatusCard c = StatusCard::of(f);

  auto* panel =
      new PopoverPanel(c.glow ? std::optional<QColor>(PopoverColor::green()) : std::nullopt, this);
  panel->setObjectName("statusCard");
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(14);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addWidget(new ShieldBadge(c.symbol, c.color, panel));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // A caption that should not be seen is drawn with an alpha of 0, not left out. It keeps its
  // line, so the name and the state below do not move when it comes or goes.
  auto* caption =
      text(c.caption, 11, QFont::DemiBold, PopoverColor::white(c.captionVisible ? 0.55 : 0), panel);
  caption->setObjectName("caption");
  texts->addWidget(caption);
  auto* name = text((c.flag ? *c.flag + " " : std::string()) + c.locationName, 17, QFont::DemiBold,
                    Qt::white, panel, true);
  name->setObjectName("locationName");
  texts->addWidget(name);
  auto* state = text(c.text, 13, QFont::DemiBold, c.color, panel);
  state->setObjectName("state");
  // The line keeps the state's height whether or not a figure follows, so
  // the card does not shift as measurements come and go.
  auto* stateRow = new QWidget(panel);
  stateRow->setFixedHeight(state->sizeHint().height());
  state->setParent(stateRow);
  auto* stateLine = new QHBoxLayout(stateRow);
  stateLine->setContentsMargins(0, 0, 0, 0);
  stateLine->setSpacing(5);
  stateLine->addWidget(state);
  if (c.latencyShown) {
    auto* dot = text("\u00b7", 13, QFont::Normal, PopoverColor::white(0.4), stateRow);
    dot->setObjectName("latencyDot");
    stateLine->addWidget(dot);
    auto* figure = new LatencyFigure(LatencyLabel{m.serverLatency, true, 13, true, true}, stateRow);
    figure->setObjectName("latency");
    stateLine->addWidget(figure, 0, Qt::AlignVCenter);
  }
  stateLine->addStretch(1);
  texts->addWidget(stateRow);
  if (c.routingLine)
    texts->addWidget(text(*c.routingLine, 11.5, QFont::Medium, PopoverColor::lightBlue(), panel));
  row->addLayout(texts, 1);
  col->addLayout(row);

  auto* action = makeButton(c.actionLabel,
                            c.action == StatusCard::Action::connect ? SignInButton::Look::pill
                                                                    : SignInButton::Look::ghost,
                            38, 14, panel);
  action->setObjectName("action");
  action->setEnabled(c.actionEnabled);
  // Connecting and disconnecting: the ring turns for as long as the phase lasts.
  action->setSpinner(c.spinner);
  // Only connecting becomes the default action, so the default key cannot cancel or end a
  // connection.
  if (c.action == StatusCard::Action::connect) DefaultAction::set(action);
  // Copied for the click handler, because c is gone by the time the button is pressed. The click
  // does what the label promised when the card was built.
  const auto kind = c.action;
  QObject::connect(action, &QPushButton::clicked, this, [this, kind] {
    switch (kind) {
      case StatusCard::Action::connect:
        s_.connect.connect();
        break;
      case StatusCard::Action::cancel:
      // Cancelling an attempt and ending a connection are the same call to the service; only the
      // label differs.
      case StatusCard::Action::disconnect:
        s_.connect.disconnect();
        break;
      case StatusCard::Action::none:
        break;
    }
  });
  col->addWidget(action);
  if (c.note) {
    const bool error = c.note->isError;
    auto* note = new QWidget(panel);
    note->setObjectName(error ? "errorNote" : "infoNote");
    auto* line = new QHBoxLayout(note);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* words = text(c.note->text, 12, QFont::Normal,
                       error ? PopoverColor::red() : PopoverColor::white(0.65), note, true);
    // The symbol stands on the text's first line, however many lines follow.
    constexpr int kMark = 11;
    auto* mark = new Glyph(kMark, error ? "exclamationmark.triangle.fill" : "info.circle.fill",
                           error ? PopoverColor::red() : PopoverColor::lightBlue(), note);
    mark->setObjectName("noteSymbol");
    auto* markColumn = new QVBoxLayout;
    // Centres the mark on the first line: with a line height of 15 and a mark of 11, the column
    // starts (15 - 11) / 2 = 2 pixels down. The stretch below keeps it there when the text wraps.
    markColumn->setContentsMargins(0, (QFontMetrics(words->font()).height() - kMark) / 2, 0, 0);
    markColumn->addWidget(mark);
    markColumn->addStretch(1);
    line->addLayout(markColumn);
    line->addWidget(words, 1);
    col->addWidget(note);
  }
  if (c.switchOffer) {
    auto* sw =
        makeButton(L10n::tr("Switch to Auto"), SignInButton::Look::compactGhost, 44, 15, panel);
    QObject::connect(sw, &QPushButton::clicked, this, [this] { s_.connect.switchToAuto(); });
    col->addWidget(sw);
  }
  return panel;
}

// A heading with the latency test, and beneath it one of three bodies: a placeholder, a panel with
// an explanation, or the grid. The choice rests on whether there is an account, whether it is
// being refreshed, and how many locations there are.
QWidget* MenuBarContent::locations() {
  auto& m = s_.model;
  auto* box = new QWidget(this);
  box->setObjectName("locations");
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(4, 0, 4, 0);
  head->addWidget(text(L10n::tr("Locations"), 12.5, QFont::Medium, PopoverColor::white(0.55), box));
  head->addStretch(1);
  auto* test = new QPushButton(q(L10n::tr("Test latency")), box);
  test->setObjectName("testLatency");
  test->setAccessibleName(q(L10n::tr("Test latency")));
  test->setFlat(true);
  test->setEnabled(m.watchPart().canTestLatency());
  // The icon is a drawn picture that the style sheet's colour does not reach, so both get the same
  // tone explicitly. It is dimmed by the same test that disables the button.
  const QColor testTone =
      m.watchPart().canTestLatency() ? PopoverColor::lightBlue() : PopoverColor::white(0.3);
  {
    QFont f = test->font();
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    test->setFont(f);
    constexpr int kSide = 12;
    test->setIcon(Symbols::icon("arrow.clockwise", testTone, kSide));
    test->setIconSize(QSize(kSide, kSide));
  }
  test->setStyleSheet(
      QString("QPushButton{border:none;background:transparent;color:%1;}").arg(rgba(testTone)));
  QObject::connect(test, &QPushButton::clicked, this,
                   [this] { s_.model.watchPart().testLatency(); });
  head->addWidget(test);
  col->addLayout(head);

  const auto all = m.connectionPart().locations();
  switch (locationsBody(m.account().has_value(), m.accountPart().isRefreshing(), all.size())) {
    case LocationsBody::loading:
      col->addWidget(shimmer(false));
      break;
    case LocationsBody::empty: {
      auto* panel = new PopoverPanel(std::nullopt, box);
      auto* l = new QVBoxLayout(panel);
      l->setContentsMargins(12, 12, 12, 12);
      l->addWidget(text(emptyLocationsText(m.account()), 12, QFont::Normal,
                        PopoverColor::white(0.6), panel, true));
      col->addWidget(panel);
      break;
    }
    case LocationsBody::grid: {
      auto* grid = new QGridLayout;
      grid->setSpacing(8);
      const int columns = locationColumns(all.size());
      // Equal stretch gives all columns the same share of the width, whatever the length of the
      // names in them.
      for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
      const auto phase = m.connection().phase;
      auto* autoCard =
          new AutoCardButton(!m.locationChosen(), m.connectionPart().autoDetail(), box);
      autoCard->setEnabled(autoCardEnabled(phase));
      QObject::connect(autoCard, &QAbstractButton::clicked, this,
                       [this] { s_.connect.chooseAuto(); });
      grid->addWidget(autoCard, 0, 0);
      // Facts common to all the cards, gathered once before the loop. selectedId stays unset when
      // no location is selected; each card's own latency is passed separately.
      LocationFacts lf;
      lf.phase = phase;
      lf.current = m.connection().locationId;
      lf.locationChosen = m.locationChosen();
      lf.latencyTesting = m.watchPart().latencyTest().testing;
      if (auto sel = m.connectionPart().selectedLocation()) lf.selectedId = sel->id;
      // Cell 0 belongs to the Auto card, so the locations start at 1. With two columns, cell 1 is
      // row 0, column 1, and cell 2 is row 1, column 0.
      int cell = 1;
      for (const auto& loc : all) {
        auto* b = new LocationCardButton(loc, LocationCard::of(loc, lf),
                                         m.watchPart().rowLatency(loc), box);
        // The handler needs its own copy of the id: loc refers into a list that ends with this
        // method, long before a click.
        const std::string id = loc.id;
        QObject::connect(b, &QAbstractButton::clicked, this,
                         [this, id] { s_.connect.chooseLocation(id); });
        grid->addWidget(b, cell / columns, cell % columns);
        ++cell;
      }
      col->addLayout(grid);
      break;
    }
  }
  return box;
}

namespace {

// The thin meter: the track, and a bar as wide as the fraction shown now;
// its colour follows the account's own fraction, not the one on its way.
class Meter : public QWidget {
 public:
  // Holds a reference to the panel's animated value, not a copy, so a frame needs only a repaint
  // to show progress. That value must therefore outlive the paintings of this bar. The target is
  // copied, as it is fixed for the card's lifetime.
  Meter(const AnimatedValue& shown, double target, QWidget* parent)
      : QWidget(parent), shown_(shown), target_(target) {
    setFixedHeight(4);
    setObjectName("meter");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(PopoverColor::white(0.1));
    p.drawRoundedRect(QRectF(rect()), 2, 2);
    const double w = ThinMeter::barWidth(shown_.at(FrameClock::shared().now()), width());
    // At zero the track stands alone, with no sliver of colour at its left end.
    if (w <= 0) return;
    p.setBrush(ThinMeter::color(target_));
    p.drawRoundedRect(QRectF(0, 0, w, height()), 2, 2);
  }

 private:
  const AnimatedValue& shown_;
  double target_;
};

// "Free trial" on a faint blue capsule.
class TrialBadge : public QLabel {
 public:
  explicit TrialBadge(QWidget* parent) : QLabel(q(L10n::tr("Free trial")), parent) {
    setObjectName("trialBadge");
    setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setContentsMargins(8, 3, 8, 3);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(
        QString("color: %1; background: transparent;").arg(rgba(PopoverColor::lightBlue())));
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = Palette::tivaneBlue().q();
    fill.setAlphaF(0.28f);
    p.setBrush(fill);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A radius of half the height makes the ends full half circles at any height.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // Qt allows only one active painter on a widget, so this one has to end before QLabel paints
    // the words over the capsule.
    p.end();
    QLabel::paintEvent(e);
  }
};

}  // namespace

// The amount as it reads at this moment, midway through a count too; empty until an allowance has
// been drawn.
std::string MenuBarContent::allowanceText() const {
  return amount_ ? amount_->textAt(FrameClock::shared().now()) : std::string();
}

double MenuBarContent::allowanceFraction() const {
  return ThinMeter::shown(meter_.at(FrameClock::shared().now()));
}

// Builds the allowance row anew while amount_ and meter_ carry on from the row before. That is why
// a figure can count smoothly from its old value to the new one across a rebuild.
QWidget* MenuBarContent::allowance(const kit::Account& a) {
  const Allowance al = Allowance::of(a);
  const double now = FrameClock::shared().now();
  const bool reduce = Appearance::reduceMotion();
  const double used = static_cast<double>(a.usage.usedBytes);
  // Set before any text is made, because the formatter given to amount_ reads it at each call. A
  // changed quota thus shows at once, while the used amount counts towards its new value.
  amountQuota_ = a.subscription.quotaBytes;
  if (!amount_) {
    // The first drawing shows the figures as they are.
    amount_.emplace(used, [this](double v) { return Allowance::amount(v, amountQuota_); });
    meter_.set(ThinMeter::shown(al.usedFraction), now, std::nullopt);
  } else {
    // Compared with the target, not with the figure now shown. A refresh in the middle of a count
    // with unchanged usage therefore lets it run on: counting from 100 to 200 and now at 150, a
    // used value of 200 starts nothing new.
    if (amount_->target() != used) {
      amount_->set(used, now, reduce);
      allowanceSettling_ = true;
    }
    // The meter has a test of its own, since a new quota can move the fraction while the used
    // bytes stay the same.
    if (meter_.target() != ThinMeter::shown(al.usedFraction)) {
      meter_.set(ThinMeter::shown(al.usedFraction), now,
                 Motion::unlessReduced(Motion::count(), reduce));
      allowanceSettling_ = true;
    }
  }
  auto* box = new QWidget(this);
  box->setObjectName("allowance");
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(4, 0, 4, 0);
  col->setSpacing(7);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  if (al.trial) {
    head->addWidget(new TrialBadge(box), 0, Qt::AlignVCenter);
  } else {
    head->addWidget(
        text(L10n::tr("Data allowance"), 12.5, QFont::Medium, PopoverColor::white(0.55), box));
  }
  head->addStretch(1);
  // Starts with the text for this moment, so a rebuild during a count shows no jump to the final
  // amount.
  auto* amount = text(amount_->textAt(now), 12.5, QFont::DemiBold, Qt::white, box);
  amount->setObjectName("allowanceAmount");
  // Figures of one width: the amount does not jitter while it counts.
  amount->setFont(systemFont(12.5, Weight::semibold, true));
  // From here on the clock's frames write to this label and repaint the new bar, not those of the
  // replaced row.
  amountLabel_ = amount;
  head->addWidget(amount);
  col->addLayout(head);
  auto* meter = new Meter(meter_, al.usedFraction, box);
  meterBar_ = meter;
  col->addWidget(meter);
  if (al.dateLine)
    col->addWidget(text(*al.dateLine, 11.5, QFont::Normal, PopoverColor::white(0.45), box));
  // Has the clock ask its condition again, now that a count may have been started above.
  FrameClock::shared().reevaluate();
  return box;
}

// Invites to sign in or to create an account; both buttons open the main window with the matching
// request. Signing in is the default action. The line under the title depends on the model's
// reason for being signed out.
QWidget* MenuBarContent::signedOutCard() {
  auto* panel = new PopoverPanel(std::nullopt, this);
  panel->setObjectName("signedOut");
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(14);
  auto* logo = new Glyph(40, std::nullopt, Qt::white, panel);
  logo->setObjectName("logo");
  logo->setAccessibleName("Tivane VPN");
  col->addWidget(logo, 0, Qt::AlignHCenter);
  auto* title = text(L10n::tr("Sign in to Tivane VPN"), 16, QFont::DemiBold, Qt::white, panel);
  title->setAlignment(Qt::AlignCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(5);
  texts->addWidget(title);
  auto* note = text(signedOutLine(s_.model.accountPart().signedOutReason()), 12.5, QFont::Normal,
                    PopoverColor::white(0.6), panel, true);
  note->setAlignment(Qt::AlignCenter);
  texts->addWidget(note);
  col->addLayout(texts);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* signIn = makeButton(L10n::tr("Sign in"), SignInButton::Look::pill, 36, 13.5, panel);
  DefaultAction::set(signIn);
  QObject::connect(signIn, &QPushButton::clicked, this, [this] {
    openMain(MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::signIn));
  });
  auto* create = makeButton(L10n::tr("Create account"), SignInButton::Look::ghost, 36, 13.5, panel);
  QObject::connect(create, &QPushButton::clicked, this, [this] {
    openMain(MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::create));
  });
  // Equal halves, but never narrower than a label on one line.
  for (auto* b : {signIn, create}) {
    // The equal stretch alone could squeeze the longer label in some languages; the minimum width
    // lets its button take more than half instead.
    b->setMinimumWidth(b->minimumSizeHint().width());
    row->addWidget(b, 1);
  }
  col->addLayout(row);
  return panel;
}

QWidget* MenuBarContent::unavailableCard(const std::string& reason) {
  auto* panel = new PopoverPanel(std::nullopt, this);
  panel->setObjectName("unavailable");
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(12);
  // Decoration only: the reason says it all.
  auto* symbol = new Glyph(24, "wifi.exclamationmark", PopoverColor::white(0.6), panel);
  symbol->setObjectName("symbol");
  col->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* r = text(reason, 13, QFont::Normal, Qt::white, panel, true);
  r->setAlignment(Qt::AlignCenter);
  col->addWidget(r);
  auto* retry = makeButton(L10n::tr("Try again"), SignInButton::Look::pill, 36, 13.5, panel);
  // Disabled while a refresh is under way, so that repeated clicks do not ask for another on top
  // of it.
  retry->setEnabled(!s_.model.accountPart().isRefreshing());
  QObject::connect(retry, &QPushButton::clicked, this, [this] { s_.connect.refresh(); });
  col->addWidget(retry);
  return panel;
}

// Leaves the panel for the main window. The request is stored before the window is opened, so it
// is already there when the window comes up; without one, whatever the router holds stays as it
// is. The panel is hidden directly, so this does not count as closing by itself.
void MenuBarContent::openMain(std::optional<MainWindowRouter::Request> request) {
  if (request) MainWindowRouter::shared().setRequest(request);
  if (isVisible()) hide();
  if (openMainWindow) openMainWindow();
}

// Refreshes first, because changes announced while the panel was hidden were passed over. Then it
// reports to the model that the latencies are being watched; onScreen_ keeps this to one report
// per showing, even if several show events arrive.
void MenuBarContent::showEvent(QShowEvent*) {
  refresh();
  if (!onScreen_) {
    onScreen_ = true;
    s_.model.watchPart().latencyViewAppeared();
  }
  if (prompts) prompts->watch(s_.model);
  live_->setOnScreen(true);
}

void MenuBarContent::hideEvent(QHideEvent*) {
  // Forgotten with each hiding, which also cancels a closing still waiting from changeEvent(). The
  // next showing must gain the focus before it can lose it.
  hadFocus_ = false;
  if (onScreen_) {
    onScreen_ = false;
    s_.model.watchPart().latencyViewDisappeared();
  }
  live_->setOnScreen(false);
}

// Paints an opaque dark ground, then a blue light from the middle of the top edge, then the
// planet's rim over both.
void MenuBarContent::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgbF(13 / 255.f, 15 / 255.f, 22 / 255.f));
  // The light reaches down 0.6 of the height: 300 pixels in a panel 500 high. The lower bound of 1
  // keeps the radius above zero when the panel has no height yet.
  QRadialGradient g(QPointF(width() / 2.0, 0), std::max(1.0, 0.6 * height()));
  QColor blue = Palette::tivaneBlue().q();
  blue.setAlphaF(0.13f);
  g.setColorAt(0, blue);
  g.setColorAt(1, Qt::transparent);
  p.fillRect(rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  paintPlanetRim(p, QRectF(rect()), kRimRise, kRimRadius);
}

}  // namespace tivane::ui

/*
 * Builds the sign-in screen's widgets from the state of a SignInScreen and limits which addresses
 * the sign-in flow may open in a browser. A change of the screen or typing in a field leads to
 * refresh(), which compares a key of the shown state with the last one built. When they match it
 * only updates enabled buttons and the resend countdown; otherwise rebuild() replaces the column's
 * widgets and place() lays them out. Buttons and fields write back to the screen, which keeps the
 * texts across rebuilds. The horizon's rise and the fade between steps are driven by the shared
 * FrameClock.
 */
#include "TivaneUI/sign_in_view.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include "TivaneKit/l10n.h"
#include "TivaneUI/horizon_background.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/default_action.h"
#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/mark.h"
#include "TivaneUI/recovery_code_editor.h"
#include "TivaneUI/sign_in_styles.h"

namespace tivane::ui {
namespace {

// Scheme, lower-case host and port of an https URL; empty for anything else.
std::string httpsOrigin(const std::string& text) {
  // Spaces and control characters are refused before parsing. The unsigned type matters: as a
  // signed char, a UTF-8 byte of 0x80 or above would be negative, fall below 0x20 and be refused
  // as well.
  if (text.empty() ||
      std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return {};
  // Strict mode makes QUrl report a malformed address as invalid instead of repairing it.
  const QUrl u(QString::fromStdString(text), QUrl::StrictMode);
  if (!u.isValid() || u.isRelative() || u.scheme().toLower() != "https") return {};
  // In an address with user information the real host follows the @ sign, so the part that reads
  // like the host may be only a name. Such addresses give no origin at all.
  if (!u.userInfo().isEmpty() || u.host().isEmpty()) return {};
  // The port is always written out, so that origins can be compared as plain strings: HOST without
  // a port and host:443 both end in host:443.
  return "https://" + u.host().toLower().toStdString() + ":" + std::to_string(u.port(443));
}

}  // namespace

// The one origin derived from the configured base, in exactly the form httpsOrigin() produces,
// since allowed() compares the two as text. A base without a host gives an empty list, and with it
// nothing can be opened.
std::vector<std::string> BrowserOpener::serviceOrigins(const kit::ServiceConfiguration& c) {
  QUrl u(QString::fromStdString(c.base));
  if (u.host().isEmpty()) return {};
  u.setScheme("https");
  // The scheme has just become https, so an explicit port 80 no longer fits; -1 removes it and
  // port(443) then yields 443. Another explicit port stays: 8080 remains 8080.
  if (u.port() == 80) u.setPort(-1);
  return {"https://" + u.host().toLower().toStdString() + ":" + std::to_string(u.port(443))};
}

// Scheme, host and port must match as a whole, so a subdomain or another port of an allowed host
// is refused. Path and query play no part.
bool BrowserOpener::allowed(const std::string& url, const std::vector<std::string>& origins) {
  const std::string o = httpsOrigin(url);
  if (o.empty()) return false;
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& allowed) { return allowed == o; });
}

kit::SignInFlow::Opener BrowserOpener::make(std::vector<std::string> origins) {
  // The opener owns its list, so it may outlive the caller. It returns false for a refused address
  // without reaching DesktopOpen, and otherwise passes on the result of the opening.
  return [origins = std::move(origins)](const std::string& url) {
    return allowed(url, origins) && DesktopOpen::open(url);
  };
}

}  // namespace tivane::ui

// The sign-in screen.

namespace tivane::ui {
namespace {

using kit::L10n;
using Step = SignInScreen::Step;
using Mode = SignInScreen::Mode;
using Kind = SignInScreen::Message::Kind;
// The form is at most kFormWidth wide and keeps kSide free at both edges: a window 300 wide leaves
// 300 - 48 = 252 for it.
constexpr double kFormWidth = 320, kSide = 24;

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(const std::string& s) {
  return QString::fromStdString(s).trimmed().toStdString();
}

}  // namespace

// A header without a subtitle makes rebuild() leave that label out. The mode matters only on the
// email step; on the code step newAccount is tested before reset and wins if both are set.
SignInView::Header SignInView::header(Step step, Mode mode, bool newAccount, bool reset) {
  switch (step) {
    case Step::welcome:
      return {L10n::tr("Welcome"),
              L10n::tr("Sign in to your account, or create one and try 1 GB free for 7 days.")};
    case Step::email:
      if (mode == Mode::create)
        return {L10n::tr("Create account"), L10n::tr("Try 1 GB free for 7 days.")};
      return {L10n::tr("Sign in"), L10n::tr("Enter the email of your account.")};
    case Step::password:
      return {L10n::tr("Sign in"), std::nullopt};
    case Step::code:
      if (newAccount) return {L10n::tr("Create account"), std::nullopt};
      if (reset) return {L10n::tr("Reset password"), std::nullopt};
      return {L10n::tr("Sign in"), std::nullopt};
    case Step::browser:
      return {L10n::tr("Sign in with browser"), std::nullopt};
  }
  return {};
}

// How far the horizon rises in a view of height area above which content must fit. It is a fifth
// of the height, at most 150, and gives way to tall content: 700 high with 560 of content allows
// min(700 - 560 - 48, 140) = 92, and with 680 of content it is 0. Without a positive height there
// is no answer, and place() falls back to the usual rise.
std::optional<double> SignInView::planetRise(double area, double content) {
  if (!(area > 0)) return std::nullopt;
  double rise = std::min(0.2 * area, 150.0);
  if (content > 0) {
    // place() keeps one 24 free between content and horizon. The other is shared out by its
    // centring, so when this limit applies 12 remain above the content.
    rise = std::min(area - content - 24 - 24, rise);
    if (!(rise >= 0)) rise = 0;
  }
  return rise;
}

QColor SignInView::messageColor(Kind kind) {
  switch (kind) {
    case Kind::error:
      return QColor(255, 122, 122);
    case Kind::info:
      return QColor(168, 191, 255);
    case Kind::confirmation:
      return QColor(128, 219, 158);
  }
  return Qt::white;
}

std::string SignInView::messageSymbol(Kind kind) {
  switch (kind) {
    case Kind::error:
      return "exclamationmark.circle.fill";
    case Kind::info:
      return "info.circle.fill";
    case Kind::confirmation:
      return "checkmark.circle.fill";
  }
  return {};
}

namespace {

// The scrolling column: transparent over the horizon, it draws the logo
// and the pills' shadows beneath its own children.
class Column : public QWidget {
 public:
  using QWidget::QWidget;
  // Set by SignInView, which knows the items. A parent paints before its children, so whatever
  // this draws lies beneath them.
  std::function<void(QPainter&)> paint;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!paint) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
  }
};

// The scroller draws the horizon on its viewport, fixed to the window
// while the column moves over it.
class HorizonScroll : public QScrollArea {
 public:
  HorizonScroll(const SignInView* view, QWidget* parent) : QScrollArea(parent), view_(view) {
    // The horizon stays put while the column moves, so the whole viewport is drawn again at each
    // scroll position, not just the part the movement uncovers.
    QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(),
                     [this] { viewport()->update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // A scroll area receives the paint events of its viewport here, so the painter has to open on
    // the viewport and not on the scroll area.
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(viewport()->rect());
    if (r.width() < 1 || r.height() < 1) return;
    // The rise is read afresh at each paint, so a frame of the animation needs no more than an
    // update of the viewport.
    HorizonBackground{view_->shownRise()}.paint(p, r);
  }

 private:
  const SignInView* view_;
};

// The old step's picture over the new one, at the fade's opacity.
class FadeCover : public QWidget {
 public:
  // The cover keeps a reference to the view's own fade, so restarting the animation there is
  // enough to change the opacity here. Mouse events pass through, and the new step can be used
  // while the old picture still fades.
  FadeCover(QWidget* parent, const AnimatedValue& fade) : QWidget(parent), fade_(fade) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  // Filled by refresh() before the old widgets go, and emptied when the fade is over so that a
  // picture of the whole view isn't kept in memory.
  QPixmap picture;

 protected:
  void paintEvent(QPaintEvent*) override {
    const double a = fade_.at(FrameClock::shared().now());
    if (a <= 0 || picture.isNull()) return;
    QPainter p(this);
    p.setOpacity(std::min(a, 1.0));
    p.drawPixmap(0, 0, picture);
  }

 private:
  const AnimatedValue& fade_;
};

// The chosen address with its "Change" button on a faint capsule of its
// own, the hidden user-name field behind it.
class EmailLine : public QWidget {
 public:
  EmailLine(const std::string& address, QWidget* parent)
      : QWidget(parent),
        address_(address),
        username_(new UsernameForPasswordManagers(address, this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(44);
    setAccessibleName(QString::fromStdString(address));
    username_->move(0, 22);
    // Puts the field beneath its siblings, so the button that setButton() brings later lies above
    // it.
    username_->lower();
  }
  const std::string& address() const { return address_; }
  UsernameForPasswordManagers* username() const { return username_; }
  QPushButton* button() const { return button_; }
  // The button must already be a child of this line, because place() positions it in the line's
  // coordinates. Qt hides a widget when its parent changes, hence the show().
  void setButton(QPushButton* b) {
    button_ = b;
    b->show();
    place();
  }
  QSize sizeHint() const override { return {static_cast<int>(kFormWidth), 44}; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    p.fillPath(continuousRect(r, 12), QColor(255, 255, 255, 10));
    const QFont icon = systemFont(13);
    const double iconSize = lineHeight(icon) - 2;
    Symbols::draw(p, "envelope", QRectF(16, (44 - iconSize) / 2, iconSize, iconSize),
                  QColor(255, 255, 255, 128));
    // One line, shortened in the middle.
    const QFont f = systemFont(14, Weight::medium);
    const double x = 16 + iconSize + 10;
    const double right = button_ ? button_->x() - 10 : width() - 7;
    // A line too narrow for any text would give a negative width, so it stops at zero.
    const double w = std::max(0.0, right - x);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(x, 0, w, 44), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetricsF(f).elidedText(QString::fromStdString(address_), Qt::ElideMiddle, w));
  }

 private:
  void place() {
    if (!button_) return;
    const QSize s = button_->sizeHint();
    // The compact capsule centres itself in the line's height.
    button_->setGeometry(width() - 7 - s.width(), 0, s.width(), 44);
  }
  std::string address_;
  UsernameForPasswordManagers* username_;
  QPushButton* button_ = nullptr;
};

// The new-password label with its length hint at the trailing edge.
class LabelRow : public QWidget {
 public:
  // Both texts are painted rather than held in child labels, so they are handed to accessibility
  // here and read by visibleTexts() through title() and hint().
  LabelRow(const std::string& title, const std::string& hint, QWidget* parent)
      : QWidget(parent),
        title_(QString::fromStdString(title)),
        hint_(QString::fromStdString(hint)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(title_);
    setAccessibleDescription(hint_);
  }
  QSize sizeHint() const override {
    return {static_cast<int>(kFormWidth),
            static_cast<int>(std::ceil(lineHeight(systemFont(12.5, Weight::medium))))};
  }
  QString title() const { return title_; }
  QString hint() const { return hint_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QFont tf = systemFont(12.5, Weight::medium), hf = systemFont(12);
    const QFontMetricsF tm(tf), hm(hf);
    // Both texts stand on the baseline of the larger font; with each on its own ascent the smaller
    // hint would sit slightly higher.
    const double base = tm.ascent();
    p.setFont(tf);
    p.setPen(QColor(255, 255, 255, 191));
    p.drawText(QPointF(0, base), title_);
    p.setFont(hf);
    p.setPen(QColor(255, 255, 255, 128));
    p.drawText(QPointF(width() - hm.horizontalAdvance(hint_), base), hint_);
  }

 private:
  QString title_, hint_;
};

}  // namespace

SignInView::SignInView(SignInScreen& screen, QWidget* parent) : QWidget(parent), screen_(screen) {
  setAutoFillBackground(false);
  // A column taller than the window scrolls; its indicators never show.
  scroll_ = new HorizonScroll(this, this);
  scroll_->setObjectName("signInScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // The keyboard goes from field to button, never to the scroller itself.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The column's size is set by place(), which may make it taller than the window; a resizable
  // widget would be fitted to the viewport by the scroll area instead.
  scroll_->setWidgetResizable(false);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  auto* column = new Column;
  // The closure goes through items_ at paint time, so it follows each rebuild without being set
  // again.
  column->paint = [this](QPainter& p) {
    // The pills' shadows, beneath the buttons.
    for (auto* w : items_)
      if (auto* b = dynamic_cast<SignInButton*>(w);
          b && b->isVisible() && b->look() == SignInButton::Look::pill)
        PillButtonStyle::paintShadow(p, QRectF(b->geometry()), b->isEnabled());
    // The logo over the product name.
    for (auto* w : items_) {
      // The logo is placed by finding the label with this exact, untranslated text, which
      // rebuild() adds. Changing the text in one place alone makes the logo disappear.
      if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == "Tivane VPN") {
        // The mark is 58 wide, so 29 left of the middle centres it. It starts 68 above the label,
        // which leaves 10 beneath it; rebuild() reserves the same 68 as the label's gap.
        paintLogoMark(p, QPointF(column_->width() / 2.0 - 29, l->y() - 68), 58);
        break;
      }
    }
  };
  column_ = column;
  scroll_->setWidget(column_);
  // The horizon shows through: setWidget had the column fill its background.
  column_->setAutoFillBackground(false);
  // The field that takes the keyboard scrolls into view.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && column_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 0, 24);
  });
  screen_.onChange(this, [this] { refresh(); });
  // The first function says whether frames are needed, the second draws one. Both capture this, so
  // the subscription must not outlive the view; the destructor ends it.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        // A visible cover counts as work even when its fade has ended: one more frame has to
        // arrive for the second function to hide it and release the picture. Off screen, nothing
        // asks for frames.
        return widgetOnScreen(this) && (rise_.animating(now) || fade_.animating(now) ||
                                        (fadeCover_ && fadeCover_->isVisible()));
      },
      [this](double now) {
        scroll_->viewport()->update();
        if (!fadeCover_ || !fadeCover_->isVisible()) return;
        if (fade_.animating(now)) {
          fadeCover_->update();
        } else {
          fadeCover_->hide();
          static_cast<FadeCover*>(fadeCover_)->picture = QPixmap();
        }
      });
  // The first build comes last because it needs the scroller, the column and the clock
  // subscription. No key or step has been built yet, so it creates the widgets without a fade.
  refresh();
}

// Takes over w, which must not be null: as a child it is deleted with the view. The change of
// parent hides it, so it is shown again before place() moves it to the upper right corner.
void SignInView::setCorner(QWidget* w) {
  corner_ = w;
  w->setParent(this);
  w->show();
  place();
}

void SignInView::requestSignIn(bool create) {
  const Step s = screen_.step();
  // From the password, code and browser steps the request is ignored, so a sign-in already under
  // way isn't thrown back to the start.
  if (s == Step::welcome || s == Step::email) screen_.choose(create ? Mode::create : Mode::signIn);
}

QLabel* SignInView::label(const std::string& text, double size, int weight, QColor color) {
  auto* l = new QLabel(qs(text), column_);
  // Texts from the service (a sign-out reason, a browser code) are never markup.
  l->setTextFormat(Qt::PlainText);
  // The numeric weight is rounded down to the nearest step offered: 650 gives semibold, and
  // anything below 500 is regular.
  QFont f = systemFont(size, weight >= 700   ? Weight::bold
                             : weight >= 600 ? Weight::semibold
                             : weight >= 500 ? Weight::medium
                                             : Weight::regular);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  // Word wrap also gives the label a height that depends on its width, which place() asks for;
  // long translations then get as many lines as they need.
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// Returns a SignInButton under its base type, which is what the static casts in asLink() and
// rebuild() rely on. A primary button also becomes the default action.
QPushButton* SignInView::pill(const std::string& text, bool primary, std::function<void()> action) {
  auto* b = new SignInButton(primary ? SignInButton::Look::pill : SignInButton::Look::ghost,
                             qs(text), column_);
  b->setFixedHeight(44);
  DefaultAction::set(b, primary);
  b->setProperty("primary", primary);
  QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  return b;
}

namespace {
// The screen is always dark: links carry their own colour, never the
// desktop palette's.
void asLink(QPushButton* b, const QColor& color) {
  static_cast<SignInButton*>(b)->setLook(SignInButton::Look::link);
  static_cast<SignInButton*>(b)->setLinkColor(color);
  b->setFixedHeight(b->sizeHint().height());
}
}  // namespace

// Creates the input for one field of the screen, filled with the text the screen already holds, so
// what was typed survives a rebuild. The submit function runs on Return.
QLineEdit* SignInView::lineEdit(Field f, const std::string& prompt, bool secret,
                                std::function<void()> submit) {
  auto* e = new DarkLineEdit(f == code ? 56 : 44, column_);
  // field() finds the input by this name, so the two formats must agree.
  e->setObjectName(QString("field%1").arg(f));
  e->setPlaceholderText(qs(prompt));
  e->setAccessibleName(qs(prompt));

  e->setEchoMode(secret ? QLineEdit::Password : QLineEdit::Normal);
  switch (f) {
    case email:
      ContentType::apply(*e, TextContentType::username);
      break;
    case password:
      ContentType::apply(*e, TextContentType::password);
      break;
    case code: {
      ContentType::apply(*e, TextContentType::oneTimeCode);
      // Six large figures of one width, centred, over a faint "000000".
      QFont big = systemFont(26, Weight::semibold);
      big.setFamilies({"monospace"});
      big.setStyleHint(QFont::Monospace);
      e->setFont(big);
      e->setAlignment(Qt::AlignCenter);
      QPalette pal = e->palette();
      pal.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 56));
      e->setPalette(pal);
      e->setAccessibleName(qs(L10n::tr("Code from the email")));
      e->setToolTip(qs(L10n::tr("Code from the email")));
      break;
    }
    case newPassword:
      NewPasswordContentType::apply(*e);
      break;
  }
  e->setText(qs(screen_.text(f)));
  // textEdited is sent for the user's edits only. The setText() calls in this class therefore
  // don't come back here and can't start a loop.
  QObject::connect(e, &QLineEdit::textEdited, this, [this, f, e](const QString& t) {
    std::string v = t.toStdString();
    if (f == code) {
      const std::string d = cleanedCode(v);
      // The old text must be compared before setText() replaces it. Going from five digits to six
      // completes the code, while an edit that leaves the same six digits does not and so doesn't
      // move the keyboard away.
      const bool completed = d.size() == 6 && d != cleanedCode(screen_.text(code));
      screen_.setText(f, v);
      // The field shows what was typed for one turn, then only the digits.
      if (v != d) {
        QMetaObject::invokeMethod(
            this,
            [this, v, d] {
              // Further input may arrive before this queued call runs; then the stored text is no
              // longer v, and the newer edit wins. The field is looked up again because a rebuild
              // may have replaced it meanwhile.
              if (screen_.text(code) == v) {
                screen_.setText(code, d);
                if (auto* field = this->field(code)) field->setText(qs(d));
                refresh();
              }
            },
            Qt::QueuedConnection);
      }
      if (completed) {
        // The keyboard moves on after this handler has returned. With np as the context, the call
        // is dropped if that field is deleted first.
        if (auto* np = field(newPassword))
          QMetaObject::invokeMethod(
              np, [np] { np->setFocus(); }, Qt::QueuedConnection);
      }
      (void)e;
      refresh();
      return;
    }
    screen_.setText(f, v);
    refresh();
  });
  QObject::connect(e, &QLineEdit::returnPressed, this, [submit = std::move(submit)] { submit(); });
  if (f == password || f == newPassword) {
    // One switch for both password fields.
    const bool shown = screen_.showPassword();
    auto* eye = new SymbolButton(shown ? "eye.slash" : "eye", QColor(255, 255, 255, 140),
                                 qs(shown ? L10n::tr("Hide password") : L10n::tr("Show password")));
    // Nothing changes in the field itself. The screen's showPassword() is part of the key in
    // refresh(), so the switch leads to a rebuild with the other echo mode and symbol.
    QObject::connect(eye, &QPushButton::clicked, this, [this] { screen_.toggleShowPassword(); });
    e->setTrailing(eye);
  }
  return e;
}

// Null when the current step lacks the field. Outgoing fields are still children until the event
// loop deletes them, but rebuild() has cleared their names, so they are not found here.
QLineEdit* SignInView::field(Field f) const {
  return findChild<QLineEdit*>(QString("field%1").arg(f));
}

QLineEdit* SignInView::usernameField() const { return username_; }

QWidget* SignInView::emailLine() const {
  for (auto* w : items_)
    if (dynamic_cast<EmailLine*>(w)) return w;
  return nullptr;
}

QPushButton* SignInView::button(const std::string& text) const {
  for (auto* b : findChildren<QPushButton*>()) {
    // An image button answers to its accessible name.
    const QString name = b->text().isEmpty() ? b->accessibleName() : b->text();
    // Buttons of the previous step can still exist while they wait for deletion, so those marked
    // as gone are passed over. The parent is checked too: "Change" sits inside the email line, and
    // only the line carries the mark.
    if (name.toStdString() == text && !b->property("gone").toBool() &&
        !(b->parentWidget() && b->parentWidget()->property("gone").toBool()))
      return b;
  }
  return nullptr;
}

// Texts in the order of the column, with the corner widget's accessible name at the end. What the
// input fields contain is not included.
std::vector<std::string> SignInView::visibleTexts() const {
  std::vector<std::string> out;
  for (auto* w : items_) {
    if (auto* line = dynamic_cast<EmailLine*>(w)) {
      out.push_back(line->address());
      if (line->button()) out.push_back(line->button()->text().toStdString());
    }
    if (auto* l = qobject_cast<QLabel*>(w)) out.push_back(l->text().toStdString());
    if (auto* r = dynamic_cast<LabelRow*>(w)) {
      out.push_back(r->title().toStdString());
      out.push_back(r->hint().toStdString());
    }
    if (auto* b = qobject_cast<QPushButton*>(w)) out.push_back(b->text().toStdString());
  }
  if (corner_ && corner_->isVisible()) out.push_back(corner_->accessibleName().toStdString());
  return out;
}

// Brings the widgets in line with the screen, as cheaply as the change allows. It may be called at
// any time, even when nothing has changed.
void SignInView::refresh() {
  // Which field has the keyboard survives the rebuild.
  std::optional<int> focused;
  for (int f = email; f <= newPassword; ++f)
    if (auto* e = field(static_cast<Field>(f)); e && e->hasFocus()) focused = f;
  int cursor = -1;
  // Read before rebuild(), which discards the field that knows the position.
  if (focused) cursor = field(static_cast<Field>(*focused))->cursorPosition();
  // Typing changes only which buttons are enabled; anything else rebuilds.
  const auto m = screen_.message();
  // The key holds the state that decides which widgets exist and what they say. Anything new that
  // rebuild() reads belongs here too, or the old widgets stay on show. Field texts and the
  // countdown are left out on purpose: the branch below handles them, and with them in the key
  // each keystroke would rebuild the step.
  const std::string key =
      std::to_string(static_cast<int>(screen_.step())) + "/" +
      std::to_string(static_cast<int>(screen_.mode())) + "/" +
      std::to_string(screen_.newAccount()) + std::to_string(screen_.reset()) +
      std::to_string(screen_.busy()) + std::to_string(screen_.sendingReset()) +
      std::to_string(screen_.resending()) + std::to_string(screen_.showPassword()) +
      std::to_string(screen_.browserFailed()) + "/" +
      (m ? std::to_string(static_cast<int>(m->kind)) + m->text : "-") + "/" +
      screen_.signedOutReason().value_or("-") + "/" + screen_.developmentBase().value_or("-") +
      "/" + screen_.browserCode().value_or("-") + "/" + screen_.chosenEmail() + "/" +
      std::to_string(screen_.serviceUnreachable()) + "/" + L10n::language();
  if (key == builtKey_ && builtStep_ == screen_.step()) {
    // The countdown and typing change a few controls, never the step's
    // widgets: a selection or the cursor in a field stays.
    for (auto& [b, on] : enablers_) b->setEnabled(on());
    updateResend();
    afterOperations();
    return;
  }
  builtKey_ = key;
  // builtStep_ is empty before the first build, which therefore shows no fade. A rebuild within
  // one step, for a new message for instance, doesn't fade either.
  const bool stepChanged = builtStep_ && builtStep_ != screen_.step();
  if (stepChanged && !Appearance::reduceMotion() && isVisible() && width() > 0 && height() > 0) {
    if (!fadeCover_) fadeCover_ = new FadeCover(this, fade_);
    // Must come before rebuild(), while the old step is still there. If an earlier fade is
    // running, its cover is a child and is caught in the picture as it looks now, so the new fade
    // begins without a jump.
    static_cast<FadeCover*>(fadeCover_)->picture = grab();
    const double now = FrameClock::shared().now();
    // Without a motion the value jumps to 1 at once; the next call lets it run from there to 0.
    fade_.set(1, now, std::nullopt);
    fade_.set(0, now, Motion::gentle());
    fadeCover_->setGeometry(rect());
    fadeCover_->show();
    fadeCover_->raise();
    FrameClock::shared().reevaluate();
  }
  rebuild();
  // place() has just raised the corner widget, so the order is restored here: the cover above the
  // column, then the corner above the cover, where the fade doesn't veil it.
  if (fadeCover_ && fadeCover_->isVisible()) fadeCover_->raise();
  if (corner_) corner_->raise();
  // A field the new step no longer has hands the keyboard on.
  QLineEdit* kept = focused ? field(static_cast<Field>(*focused)) : nullptr;
  if (kept) {
    kept->setFocus();
    // The text may have become shorter, for example a code that was emptied, so the position is
    // limited to its length.
    if (cursor >= 0)
      kept->setCursorPosition(std::min(cursor, static_cast<int>(kept->text().size())));
  } else if (builtStep_ != screen_.step()) {
    // On entering a step the keyboard goes to its first input; the welcome and browser steps have
    // none. A rebuild within the same step doesn't move it.
    const std::optional<Field> first = screen_.step() == Step::email ? std::optional<Field>(email)
                                       : screen_.step() == Step::password
                                           ? std::optional<Field>(password)
                                       : screen_.step() == Step::code ? std::optional<Field>(code)
                                                                      : std::nullopt;
    if (first)
      if (auto* e = field(*first))
        QMetaObject::invokeMethod(
            e, [e] { e->setFocus(); }, Qt::QueuedConnection);
  }
  // Stored only now, because the choices above still compare with the step that was shown before.
  builtStep_ = screen_.step();
  afterOperations();
}

// The field is looked up when the call runs, not when it is queued, so a rebuild in between leads
// to the new field.
void SignInView::focusSoon(Field f) {
  QMetaObject::invokeMethod(
      this,
      [this, f] {
        if (auto* e = field(f)) e->setFocus();
      },
      Qt::QueuedConnection);
}

void SignInView::verify() {
  // Noted before the call, because verifyCode() may already report a change that reaches
  // afterOperations(). The second value records whether the work has been seen running.
  verifying_ = {true, screen_.busy()};
  screen_.verifyCode();
  afterOperations();
}

void SignInView::resend() {
  resending_ = {true, screen_.resending()};
  screen_.resendCode();
  afterOperations();
}

// Decides from the screen's flags when a check or a resend has ended, since neither call returns
// its outcome here. After verify() the state is pending; once busy() is true it is seen; when
// busy() turns false again it is over. Without the seen flag, a call made before the work starts
// would count as its end. Leaving the code step ends the wait too, without moving the keyboard.
void SignInView::afterOperations() {
  const bool onCode = screen_.step() == Step::code;
  if (verifying_.pending) {
    if (screen_.busy()) {
      verifying_.seen = true;
    } else if (verifying_.seen || !onCode) {
      verifying_ = {};
      // A rejected or expired code was emptied: type it again.
      if (onCode && screen_.text(code).empty()) focusSoon(code);
    }
  }
  if (resending_.pending) {
    if (screen_.resending()) {
      resending_.seen = true;
    } else if (resending_.seen || !onCode) {
      resending_ = {};
      // The click took the keyboard to the resend link; the new code is to be typed, so it goes
      // back to the code field.
      if (onCode) focusSoon(code);
    }
  }
}

// Called by rebuild() and by each refresh() that doesn't rebuild, so the seconds count down
// without new widgets. With 42 seconds left the link names that number, is pale and disabled; at 0
// it takes the link colour and can be pressed unless the screen is busy.
void SignInView::updateResend() {
  if (!resend_ || screen_.step() != Step::code) return;
  const int64_t wait = screen_.secondsUntilResend();
  const QString text =
      qs(wait > 0 ? L10n::tr("Send a new code in %d s", std::vector<kit::FormatArg>{wait})
                  : L10n::tr("Send a new code"));
  // The height is fixed, so it has to be measured again with the text; an unchanged text skips
  // both.
  if (resend_->text() != text) {
    resend_->setText(text);
    resend_->setFixedHeight(resend_->sizeHint().height());
  }
  static_cast<SignInButton*>(resend_.data())
      ->setLinkColor(wait > 0 ? QColor(255, 255, 255, 115) : messageColor(Kind::info));
  resend_->setEnabled(!screen_.busy() && !screen_.resending() && wait == 0);
}

// The clock is shared and lives on, and its callbacks hold a pointer to this view.
SignInView::~SignInView() { FrameClock::shared().unsubscribe(clockSub_); }

double SignInView::shownRise() const { return rise_.at(FrameClock::shared().now()); }

bool SignInView::crossFading() const {
  return fade_.at(FrameClock::shared().now()) > 0 && fadeCover_ && fadeCover_->isVisible();
}

void SignInView::enterRecoveryCode() {
  RecoveryCodeTarget* target = screen_.recoveryCodes();
  if (!target) return;
  // A sheet whose code is still being added stays; its answer comes to it.
  if (recovery_ && recovery_->adding()) {
    recovery_->open();
    return;
  }
  // A sheet that isn't adding a code is discarded with its text. Deleting null is allowed, so the
  // first use needs no test.
  delete recovery_;
  // A new presentation starts again from an empty text.
  recovery_ = new RecoveryCodeEditor(
      *target, "", std::nullopt, [this] { screen_.recoveryCodeAdded(); }, this);
  recovery_->setWindowModality(Qt::WindowModal);
  recovery_->open();
}

// Replaces the widgets of the column with those for the current state, from top to bottom. Each
// goes through add(), which keeps items_ and gaps_ the same length; place() relies on that.
void SignInView::rebuild() {
  for (auto* w : items_) {
    w->hide();
    // Deletion happens later, so until then the mark and the cleared name keep button() and
    // field() from finding the old widgets.
    w->setProperty("gone", true);
    w->setObjectName(QString());
    // Not deleted at once, because this can run inside a signal of one of these very widgets: a
    // field's textEdited handler calls refresh().
    w->deleteLater();
  }
  items_.clear();
  gaps_.clear();
  // It went with its e-mail line.
  username_ = nullptr;
  resend_ = nullptr;
  // The list points to buttons that are about to be deleted, so it must be emptied before the next
  // refresh() goes through it.
  enablers_.clear();
  const QColor white = Qt::white, dim(255, 255, 255, 153), info = messageColor(Kind::info);
  const Step step = screen_.step();
  const Mode mode = screen_.mode();
  const bool busy = screen_.busy();
  // The gap is the space above the widget. A widget added to a parent that is already visible
  // stays hidden until it is shown.
  auto add = [&](QWidget* w, double gap) {
    items_.push_back(w);
    gaps_.push_back(gap);
    w->show();
  };
  auto messageLine = [&] {
    if (const auto m = screen_.message()) {
      add(new StatusLine(m->text, messageSymbol(m->kind), messageColor(m->kind), column_), 12);
      // The link to the recovery code appears only beneath an error, when the service can't be
      // reached and the screen has a place to put such a code.
      if (m->kind == Kind::error && screen_.serviceUnreachable() && screen_.recoveryCodes()) {
        auto* link = pill(L10n::tr("Recovery code"), false, [this] { enterRecoveryCode(); });
        asLink(link, messageColor(Kind::info));
        link->setObjectName("recoveryLink");
        add(link, 4);
      }
    }
  };

  if (step == Step::email) {
    auto* back = pill(L10n::tr("Back"), false, [this] { screen_.stepBack(); });
    asLink(back, QColor(255, 255, 255, 179));
    static_cast<SignInButton*>(back)->setLeadingSymbol("chevron.left");
    // place() reads this property and gives the button only the width of its label; otherwise it
    // would stretch across the form.
    back->setProperty("leading", true);
    // Escape belongs to one button in a step: Back here, "Change" on the password and code steps,
    // "Cancel" on the browser step. Qt treats a key shared by two shown buttons as ambiguous and
    // clicks neither.
    back->setShortcut(Qt::Key_Escape);
    back->setEnabled(!busy);
    add(back, 0);
  }
  // The 68 is room for the logo painted above the name. On the email step 14 more separate it from
  // the Back link, 82 in all.
  add(label("Tivane VPN", 19, 600, white), step == Step::email ? 14 + 68 : 68);
  const Header h = header(step, mode, screen_.newAccount(), screen_.reset());
  add(label(h.title, 30, 700, white), step == Step::code ? 24 : 30);
  if (h.subtitle) add(label(*h.subtitle, 14, 400, dim), 8);
  if (step == Step::welcome) {
    if (const auto r = screen_.signedOutReason()) {
      add(new StatusLine(*r, "info.circle.fill", info, column_), 16);
    }
  }
  const double formGap = step == Step::code ? 22 : 28;
  // Remembers where the form begins. Whichever widget comes first there, a message or an input,
  // gets the larger form gap at the end in place of its own.
  const size_t formStart = items_.size();
  auto emailLine = [&] {
    auto* line = new EmailLine(screen_.chosenEmail(), column_);
    auto* change = pill(L10n::tr("Change"), false, [this] { screen_.stepBack(); });
    // pill() creates its buttons in the column. This one moves into the line, which then owns it,
    // so it is not in items_ and goes when the line is deleted.
    change->setParent(line);
    static_cast<SignInButton*>(change)->setLook(SignInButton::Look::compactGhost);
    change->setShortcut(Qt::Key_Escape);
    change->setEnabled(!busy && !screen_.resending());
    line->setButton(change);
    username_ = line->username();
    add(line, 12);
  };
  switch (step) {
    case Step::welcome:
      add(pill(L10n::tr("Sign in"), true, [this] { screen_.choose(Mode::signIn); }), 12);
      add(pill(L10n::tr("Create account"), false, [this] { screen_.choose(Mode::create); }), 12);
      break;
    case Step::email: {
      messageLine();
      add(lineEdit(email, L10n::tr("Email address"), false,
                   [this] { screen_.continueWithEmail(); }),
          12);
      const std::string title = busy                   ? L10n::tr("Checking…")
                                : mode == Mode::create ? L10n::tr("Send code")
                                                       : L10n::tr("Continue");
      auto* go = pill(title, true, [this] { screen_.continueWithEmail(); });
      static_cast<SignInButton*>(go)->setSpinner(busy);
      // The condition is asked again at each refresh(), so it reads the screen instead of
      // capturing values that would be out of date after the next keystroke.
      enablers_.emplace_back(
          go, [this] { return !screen_.busy() && !trimmed(screen_.text(email)).empty(); });
      add(go, 18);
      if (mode == Mode::signIn) {
        auto* browser =
            pill(L10n::tr("Sign in with browser"), false, [this] { screen_.signInWithBrowser(); });
        browser->setEnabled(!busy);
        add(browser, 12);
      }
      auto* link = pill(mode == Mode::create ? L10n::tr("Already have an account? Sign in")
                                             : L10n::tr("New here? Create an account"),
                        false, [this, mode] {
                          screen_.choose(mode == Mode::create ? Mode::signIn : Mode::create);
                        });
      asLink(link, info);
      link->setEnabled(!busy);
      add(link, 18);
      break;
    }
    case Step::password: {
      emailLine();
      messageLine();
      add(lineEdit(password, L10n::tr("Password"), !screen_.showPassword(),
                   [this] { screen_.signInWithPassword(); }),
          12);
      // The screen is also busy while it sends a password reset. The spinner then stays off here,
      // and the "Forgot password?" link shows the progress instead.
      const bool spinning = busy && !screen_.sendingReset();
      auto* go = pill(spinning ? L10n::tr("Signing in…") : L10n::tr("Sign in"), true,
                      [this] { screen_.signInWithPassword(); });
      static_cast<SignInButton*>(go)->setSpinner(spinning);
      enablers_.emplace_back(go,
                             [this] { return !screen_.busy() && !screen_.text(password).empty(); });
      add(go, 18);
      auto* forgot =
          pill(screen_.sendingReset() ? L10n::tr("Sending…") : L10n::tr("Forgot password?"), false,
               [this] { screen_.forgotPassword(); });
      asLink(forgot, info);
      forgot->setEnabled(!busy);
      add(forgot, 18);
      break;
    }
    case Step::code: {
      emailLine();
      {
        auto* sent =
            label(L10n::tr("We sent a 6-digit code to this email. It is valid for 10 minutes."), 13,
                  400, QColor(255, 255, 255, 179));
        sent->setObjectName("codeSent");
        add(sent, 12);
      }
      messageLine();
      add(lineEdit(code, "000000", false,
                   [this] {
                     // Return does nothing before six digits are there. With everything filled in
                     // it starts the check; otherwise it moves on to the new password.
                     if (cleanedCode(screen_.text(code)).size() != 6) return;
                     if (screen_.canVerify())
                       verify();
                     else if (auto* np = field(newPassword))
                       np->setFocus();
                   }),
          12);
      add(new LabelRow(screen_.reset() ? L10n::tr("New password") : L10n::tr("Create a password"),
                       L10n::tr("At least 12 characters"), column_),
          12);
      add(lineEdit(newPassword, "", !screen_.showPassword(), [this] { verify(); }), 4);
      const bool spinning = busy && !screen_.sendingReset();
      const std::string title = spinning               ? L10n::tr("Signing in…")
                                : screen_.newAccount() ? L10n::tr("Create account")
                                : screen_.reset()      ? L10n::tr("Save and sign in")
                                                       : L10n::tr("Sign in");
      auto* go = pill(title, true, [this] { verify(); });
      static_cast<SignInButton*>(go)->setSpinner(spinning);
      enablers_.emplace_back(go, [this] { return !screen_.busy() && screen_.canVerify(); });
      add(go, 18);
      auto* resend = pill(L10n::tr("Send a new code"), false, [this] { this->resend(); });
      asLink(resend, info);
      resend->setObjectName("resend");
      static_cast<SignInButton*>(resend)->setSpinner(screen_.resending());
      resend_ = resend;
      // Needs resend_ to be set, as it returns at once on null. It runs before the layout, so the
      // countdown text is the one that gets measured.
      updateResend();
      add(resend, 12);
      add(label(L10n::tr("No email? Check your spam or junk folder."), 12.5, 400,
                QColor(255, 255, 255, 140)),
          10);
      break;
    }
    case Step::browser: {
      messageLine();
      const auto codeText = screen_.browserCode();
      // The step has three forms: a failure offers another try, no code yet means the browser is
      // being opened, and a code is shown for comparison while the answer is awaited.
      if (codeText && !screen_.browserFailed()) {
        add(label(*codeText, 28, 700, white), 12);
        add(label(L10n::tr("Check the browser shows this code"), 13, 400,
                  QColor(255, 255, 255, 179)),
            6);
      }
      if (screen_.browserFailed()) {
        add(pill(L10n::tr("Try again"), true, [this] { screen_.signInWithBrowser(); }), 18);
      } else {
        add(label(codeText ? L10n::tr("Waiting for you to confirm in the browser…")
                           : L10n::tr("Opening the browser…"),
                  13, 400, QColor(255, 255, 255, 179)),
            16);
        if (codeText) {
          auto* again = pill(L10n::tr("Open the browser again"), false,
                             [this] { screen_.openBrowserAgain(); });
          asLink(again, info);
          add(again, 14);
        }
      }
      auto* cancel = pill(L10n::tr("Cancel"), false, [this] { screen_.cancelBrowserSignIn(); });
      cancel->setShortcut(Qt::Key_Escape);
      add(cancel, screen_.browserFailed() ? 12 : 18);
      break;
    }
  }
  // For example, the email line on the password step asks for 12 and gets 28. If a message opens
  // the email step's form, the message gets the 28 and the input below keeps its 12.
  if (items_.size() > formStart) gaps_[formStart] = formGap;
  for (auto& [b, on] : enablers_) b->setEnabled(on());
  if (const auto base = screen_.developmentBase()) {
    add(label(L10n::tr("Development service: %@", std::vector<kit::FormatArg>{*base}), 11, 400,
              QColor(255, 165, 0)),
        14);
  }
  place();
  scroll_->viewport()->update();
}

void SignInView::resizeEvent(QResizeEvent*) {
  place();
  if (fadeCover_) fadeCover_->setGeometry(rect());
}

// Works in two passes: the first adds up gaps and heights to find the size of the content, on
// which the horizon's rise depends; the second sets the positions, shifted so that the content is
// centred above the horizon. Runs after each rebuild, on resizing and when the corner widget is
// set.
void SignInView::place() {
  scroll_->setGeometry(rect());
  if (corner_) {
    const QSize s = corner_->sizeHint();
    corner_->setGeometry(width() - 16 - s.width(), 12, s.width(), s.height());
    corner_->raise();
  }
  const double w = std::min(kFormWidth, std::max(0.0, width() - 2 * kSide));
  double y = 0;
  std::vector<double> tops;
  for (size_t i = 0; i < items_.size(); ++i) {
    y += gaps_[i];
    tops.push_back(y);
    // Wrapped labels give their height for the form's width; the size hint of a label assumes a
    // width of its own and could be too low.
    const int h = items_[i]->hasHeightForWidth() ? items_[i]->heightForWidth(static_cast<int>(w))
                                                 : items_[i]->sizeHint().height();
    // A fixed height sets the minimum height but not the size hint, so the larger of the two
    // counts.
    y += std::max(h, items_[i]->minimumHeight());
  }
  contentHeight_ = y;
  const double rise =
      planetRise(height(), contentHeight_).value_or(HorizonBackground::usualRise(height()));
  // The horizon starts at its usual rise and moves gently to the measured one.
  const double now = FrameClock::shared().now();
  // While the view has no height yet, the start value is set again on each call; the first real
  // height settles it.
  if (!riseMeasured_) {
    rise_.set(HorizonBackground::usualRise(height()), now, std::nullopt);
    riseMeasured_ = height() > 0;
  }
  // Only a new target starts the motion. Otherwise each resize or rebuild would begin it again,
  // even with the horizon already in place.
  if (rise != rise_.target()) {
    rise_.set(rise, now, Motion::unlessReduced(Motion::gentle(), Appearance::reduceMotion()));
    FrameClock::shared().reevaluate();
    // Frames stop once the rise is over, and the last may fall short of its
    // end: the horizon is drawn once more where it came to rest.
    QTimer::singleShot(static_cast<int>(Motion::gentleDuration * 1000) + 30, scroll_->viewport(),
                       [vp = scroll_->viewport()] { vp->update(); });
  }
  // At least as tall as the window, and room for the rise below the content.
  const int columnHeight =
      std::max(height(), static_cast<int>(std::ceil(contentHeight_ + rise + 24)));
  column_->resize(width(), columnHeight);
  // Half of the free space goes above the content. At a height of 700 with 500 of content and a
  // rise of 140, that is (700 - 140 - 24 - 500) / 2 = 18. With 800 of content the rise is 0, the
  // column becomes 824 tall, and the content starts at 0 and scrolls.
  const double top = std::max(0.0, (columnHeight - rise - 24 - contentHeight_) / 2);
  for (size_t i = 0; i < items_.size(); ++i) {
    // The bottom of this item: the next item's top less the gap above it. With tops at 68 and 122
    // and a gap of 30, it is 92, and the item is 24 high.
    const double next = i + 1 < items_.size() ? tops[i + 1] - gaps_[i + 1] : contentHeight_;
    // A leading link (the back button) is only as wide as its label.
    const double iw = items_[i]->property("leading").toBool()
                          ? std::min(w, static_cast<double>(items_[i]->sizeHint().width()))
                          : w;
    items_[i]->setGeometry(static_cast<int>((width() - w) / 2), static_cast<int>(top + tops[i]),
                           static_cast<int>(iw), static_cast<int>(next - tops[i]));
  }
  // The logo and the shadows are painted by the column at the positions of its items, so they have
  // to be drawn again once those have moved.
  column_->update();
}

void SignInView::paintEvent(QPaintEvent*) {
  // The scroller covers the view and draws the horizon itself.
}

}  // namespace tivane::ui

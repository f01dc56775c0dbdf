/*
 * Draws the account page and runs the two dialogs that change the account's name and password.
 * AccountView::refresh() rebuilds the buttons from the model, place() positions them, and
 * paintEvent() draws the cards and texts around them, so the two must use the same offsets. Each
 * dialog derives the state of its controls from a few flags in its own refresh(), sends its
 * request through the model and stays open when that fails. While a save is running a dialog
 * cannot be dismissed, and a reply that arrives after the dialog is gone is dropped through the
 * life_ token.
 */
#include "TivaneUI/account_view.h"

#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "TivaneKit/error_messages.h"
#include "TivaneKit/feedback_report.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_account.h"
#include "TivaneKit/model/sign_in_flow.h"
#include "TivaneUI/avatar.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/sign_in_styles.h"

namespace tivane::ui {
namespace {

using kit::L10n;
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string trimmed(const std::string& s) {
  return QString::fromStdString(s).trimmed().toStdString();
}
// The page margin, the height of the profile card and the space between cards. Both place() and
// paintEvent() count from these, so the buttons move together with the painted cards.
constexpr double kPad = 24, kProfile = 170, kGap = 20;

}  // namespace

// Turns an account into the texts that both paintEvent() and texts() use, so what is painted and
// what is reported agree. Without a plan id no status is set, and then no badge is drawn.
AccountTexts AccountTexts::of(const kit::Account& a) {
  AccountTexts t;
  const auto& s = a.subscription;
  t.plan = kit::Formatting::planLabel(s);
  if (s.planId) {
    t.status = kit::Formatting::statusLabel(s.status);
    // Compares the raw status, not the label made for display, so the badge's colour does not
    // depend on the wording shown.
    t.statusActive = s.status == "active";
  }
  t.access =
      L10n::tr("Access until %@",
               std::vector<kit::FormatArg>{kit::Formatting::date(s.expiresAt, L10n::locale())});
  // The trial text speaks of the date above, so access has to stay above lead wherever both are
  // shown.
  t.lead = s.isTrial() ? L10n::tr(
                             "The trial ends on the date above or when the allowance runs out. "
                             "Contact us to choose a plan.")
                       : L10n::tr("Want to change your plan? Contact us.");
  return t;
}

// Starts with the current name in the field. Typing, a new problem and the start or end of a save
// all lead to refresh(), which alone decides what is enabled and shown.
NameEditor::NameEditor(AccountModel& model, const std::string& current, QWidget* parent)
    : QDialog(parent), model_(model), problem_(std::nullopt), saving_(false) {
  setFixedWidth(380);
  setWindowTitle(q(L10n::tr("Change name")));
  auto* v = new QVBoxLayout(this);
  v->setSpacing(14);
  v->setContentsMargins(20, 20, 20, 20);
  auto* title = new QLabel(q(L10n::tr("Change name")), this);
  title->setFont(ui::font(TextStyle::headline));
  v->addWidget(title);
  field_ = new QLineEdit(q(current), this);
  field_->setPlaceholderText(q(L10n::tr("Name")));
  field_->setAccessibleName(q(L10n::tr("Name")));
  v->addWidget(field_);
  const ProblemLine problemLine = makeProblemLine(this, false);
  problemRow_ = problemLine.row;
  problemLabel_ = problemLine.text;
  problemRow_->hide();
  v->addWidget(problemRow_);
  auto* row = new QHBoxLayout();
  row->addStretch();
  cancel_ = new QPushButton(q(L10n::tr("Cancel")), this);
  // Cancel must not become the button that Return presses when it has the focus; Save is the
  // default.
  cancel_->setAutoDefault(false);
  save_ = new QPushButton(q(L10n::tr("Save")), this);
  save_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(save_);
  v->addLayout(row);
  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(save_, &QPushButton::clicked, this, [this] { save(); });
  QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { save(); });
  QObject::connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
  // The refresh is queued on the dialog, so it runs after the code that set the problem has
  // finished, and Qt drops it if the dialog is destroyed first.
  problem_.observe([this] {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  });
  refresh();
}

std::optional<std::string> NameEditor::problem() const { return problem_.value(); }

void NameEditor::refresh() {
  const bool busy = saving_.value();
  field_->setEnabled(!busy);
  cancel_->setEnabled(!busy);
  save_->setText(q(busy ? L10n::tr("Saving…") : L10n::tr("Save")));
  // A name of blanks counts as empty: three spaces trim to nothing and Save stays disabled. save()
  // checks the same, since Return in the field reaches it without the button.
  save_->setEnabled(!busy && !trimmed(field_->text().toStdString()).empty());
  problemRow_->setVisible(problem_.value().has_value());
  problemLabel_->setText(q(problem_.value().value_or("")));
}

// Sends the name and waits for the answer with the controls disabled. Success closes the dialog; a
// failure shows its text and leaves the typed name in place for another try.
void NameEditor::save() {
  // Return and the Save button both lead here, so a second trigger while a request is out ends at
  // this check.
  if (saving_.value()) return;
  // Trimming only decides whether there is a name at all. The model gets the text as typed, with
  // any blanks at its ends.
  const std::string typed = field_->text().toStdString();
  if (trimmed(typed).empty()) return;
  saving_.set(true);
  problem_.set(std::nullopt);
  refresh();
  // AccountView deletes an old editor when the pencil is clicked again, perhaps with a request
  // still out. The callback holds only a weak reference, so it can notice this before it touches a
  // member.
  std::weak_ptr<int> life = life_;
  model_.changeName(typed, [this, life](std::optional<std::string> error) {
    if (life.expired()) return;
    // Cleared on success and failure alike and before refresh(), which would otherwise keep the
    // fields disabled.
    saving_.set(false);
    if (!error) {
      refresh();
      accept();
      return;
    }
    problem_.set(std::move(error));
    refresh();
  });
}

// Cancel, Escape and the window's close button all pass through here, so this one check covers
// every way to dismiss the dialog by hand. accept() does not pass through it.
void NameEditor::reject() {
  // Escape while saving does nothing: Cancel is disabled then.
  if (saving_.value()) return;
  QDialog::reject();
}

// The answer is a reference, so the empty value is static and outlives the call. With this answer
// AccountView keeps pending_ hidden and paints loading cards for as long as there is no account.
const std::optional<std::string>& AccountModel::accountUnavailable() const {
  static const std::optional<std::string> none;
  return none;
}

// Builds the parts that live as long as the page: the pending card and the sign-out question. The
// buttons are not among them, because refresh() makes those anew each time.
AccountView::AccountView(AccountModel& model, QWidget* parent)
    : QWidget(parent), model_(model), wechatCopied_(false) {
  // The card gets functions instead of values, so it asks the model for the current state whenever
  // it needs it.
  pending_ =
      new AccountPending({[this] { return model_.accountUnavailable(); },
                          [this] { return model_.isRefreshing(); }, [this] { model_.refresh(); }},
                         this);
  // The button actions look up copy and openUrl at the moment of the click, so a function put in
  // their place later takes effect without a rebuild.
  copy = [](const std::string& s) { QGuiApplication::clipboard()->setText(q(s)); };
  openUrl = [](const std::string& u) { DesktopOpen::open(u); };
  confirm_ = new QMessageBox(this);
  confirm_->setText(q(L10n::tr("Sign out of Tivane VPN?")));
  confirm_->setInformativeText(q(L10n::tr(
      "The VPN disconnects. This device stays registered, so you can sign in again later.")));
  auto* out = confirm_->addButton(q(L10n::tr("Sign out")), QMessageBox::DestructiveRole);
  out->setObjectName("confirmSignOut");
  auto* stay = confirm_->addButton(q(L10n::tr("Cancel")), QMessageBox::RejectRole);
  stay->setObjectName("cancelSignOut");
  // Return takes the safe way, wherever the focus is.
  out->setAutoDefault(false);
  confirm_->setDefaultButton(stay);
  confirm_->setEscapeButton(stay);
  // The question is opened without blocking, so its answer arrives here. The clicked button is
  // compared directly because the result code of a button added with its own text is not a
  // standard one. Cancel and Escape leave the account signed in.
  QObject::connect(confirm_, &QMessageBox::finished, this, [this, out] {
    if (confirm_->clickedButton() == out) model_.signOut();
  });
  // Queued, so the click on the copy button is over before refresh() replaces that very button.
  wechatCopied_.observe([this] {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  });
  model_.onChange(this, [this] { refresh(); });
  refresh();
}

// Finds a button by its shown text, or by its accessible name when it shows none, as the pencil
// does: "Change name" finds it in English. Gives null when nothing matches. The pointer is good
// only until the next refresh(), which replaces the buttons.
QPushButton* AccountView::button(const std::string& text) const {
  for (auto* b : buttons_)
    if (b->text().toStdString() == text ||
        (b->text().isEmpty() && b->accessibleName().toStdString() == text))
      return b;
  return nullptr;
}

// Lists the page's texts: the account's first, then the development line, then the button titles.
// Without an account the first group is missing. The pencil adds an empty string, because its
// title is only an accessible name.
std::vector<std::string> AccountView::texts() const {
  std::vector<std::string> out;
  if (const auto& a = model_.account()) {
    const auto t = AccountTexts::of(*a);
    out = {a->user.name, a->user.email, t.plan};
    if (t.status) out.push_back(*t.status);
    out.push_back(t.access);
    out.push_back(t.lead);
  }
  if (const auto base = model_.developmentBase())
    out.push_back(L10n::tr("Development service: %@", std::vector<kit::FormatArg>{*base}));
  for (auto* b : buttons_) out.push_back(b->text().toStdString());
  return out;
}

namespace {

// A push button drawn with the header button look (text tone, header fill,
// compact, height 44, radius 12).
class HeaderPushButton : public QPushButton {
 public:
  HeaderPushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAttribute(Qt::WA_TranslucentBackground);
  }
  // The width is rounded up so that a fraction of a pixel does not cut the label: 101.2 becomes
  // 102. place() relies on this size through adjustSize().
  QSize sizeHint() const override {
    const QSizeF s = style().size(label(), 1e6);
    return {static_cast<int>(std::ceil(s.width())), 44};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    style().paint(p, QRectF(rect()), label(), isDown(), isEnabled());
  }

 private:
  // Built at each call, so the colours are asked of Palette for each size and paint instead of
  // being kept from construction.
  static HeaderButtonStyle style() {
    return HeaderButtonStyle{Palette::text(), Palette::headerButton(), true, 44, 12};
  }
  ButtonLabel label() const {
    return ButtonLabel{text().toStdString(), std::string("rectangle.portrait.and.arrow.right")};
  }
};

}  // namespace

// Rebuilds the whole set of buttons from the model, then places them. Their order in buttons_
// matters: place() stacks the contact buttons in the order they were added, and paintEvent() draws
// the captions beside them in that same order.
void AccountView::refresh() {
  // The card shows only when there is no account and a reason is known. place() and paintEvent()
  // read this hidden state to choose between the card and the loading cards, so it is set before
  // either runs.
  pending_->setVisible(!model_.account() && model_.accountUnavailable().has_value());
  pending_->refresh();
  // A model change may lead here from inside a button's own click, so the old buttons are deleted
  // later, not now. Clearing the list at once keeps place() and button() from seeing them.
  for (auto* b : buttons_) b->deleteLater();
  buttons_.clear();
  auto make = [this](const std::string& title, std::function<void()> action) {
    auto* b = new QPushButton(q(title), this);
    QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    b->show();
    buttons_.push_back(b);
    return b;
  };
  // The contact rows' buttons: the toolkit's bordered look.
  auto bordered = [this](const std::string& title, BorderedButtonStyle style,
                         std::optional<std::string> symbol, std::function<void()> action) {
    auto* b = new BorderedPushButton(style, q(title), std::move(symbol), this);
    QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    b->show();
    buttons_.push_back(b);
    return b;
  };
  if (!model_.account()) {
    // Without an account: the large destructive button with its symbol.
    bordered(L10n::tr("Sign out"), {BorderedButtonStyle::ControlSize::large, true},
             std::string("rectangle.portrait.and.arrow.right"), [this] { confirm_->open(); });
  } else {
    // The header's sign-out: the compact header button with its symbol.
    auto* b = new HeaderPushButton(q(L10n::tr("Sign out")), this);
    QObject::connect(b, &QPushButton::clicked, this, [this] { confirm_->open(); });
    b->show();
    buttons_.push_back(b);
  }
  if (const auto& a = model_.account()) {
    auto* edit = make(L10n::tr("Change name"), [this] {
      // The name is read at the click, not when the button was made. If the account has gone by
      // then, the signed-in user's name is used, and failing that an empty one.
      const auto& acc = model_.account();
      const std::string current = acc             ? acc->user.name
                                  : model_.user() ? model_.user()->name
                                                  : std::string();
      // At most one editor exists. Deleting the former one also expires its life_, so a late reply
      // to it does nothing.
      delete editor_;
      editor_ = new NameEditor(model_, current, this);
      editor_->open();
    });
    // A borderless pencil after the name.
    edit->setText(QString());
    edit->setFlat(true);
    edit->setAccessibleName(q(L10n::tr("Change name")));
    edit->setToolTip(q(L10n::tr("Change name")));
    // Drawn at 32 pixels and shown at 16, which leaves detail for a display of double density. The
    // 2-pixel inset keeps the strokes off the image's edge.
    QImage pencil(32, 32, QImage::Format_ARGB32_Premultiplied);
    pencil.fill(Qt::transparent);
    {
      QPainter ip(&pencil);
      ip.setRenderHint(QPainter::Antialiasing);
      Symbols::draw(ip, "pencil", QRectF(2, 2, 28, 28), Palette::text2().q());
    }
    edit->setIcon(QIcon(QPixmap::fromImage(pencil)));
    edit->setIconSize(QSize(16, 16));
    // The title follows wechatCopied_. The click sets the flag, its observer queues refresh(), and
    // the rebuilt button carries the new title; the timer brings the old one back the same way.
    bordered(wechatCopied_.value() ? L10n::tr("WeChat ID copied") : L10n::tr("Copy WeChat ID"), {},
             std::nullopt, [this] {
               copy(kit::Contact::kWechatId);
               wechatCopied_.set(true);
               // The first copy of a burst decides when the title goes back.
               QTimer::singleShot(2000, this, [this] { wechatCopied_.set(false); });
             });
    // Copied into the action by value, so the link speaks of the account as it was at the last
    // refresh() and needs no account at the click.
    const bool trial = a->subscription.isTrial();
    const std::string email = a->user.email;
    bordered(L10n::tr("Open WhatsApp"), {}, std::nullopt,
             [this, email, trial] { openUrl(kit::Contact::whatsappURL(email, trial)); });
  }
  place();
  update();
}

void AccountView::resizeEvent(QResizeEvent*) { place(); }

// Makes the card a child of this page, which then owns it. Changing the parent hides a widget, so
// it has to be shown again; place() hides it once more if there is no account.
void AccountView::setPreferences(QWidget* card) {
  preferences_ = card;
  card->setParent(this);
  card->show();
  place();
  update();
}

// The top of the contact card, shared by place() and paintEvent(). Without preferences it is 24 +
// 170 + 20 = 214; a preferences card 120 high moves it to 214 + 120 + 20 = 354.
double AccountView::contactTop() const {
  double y = kPad + kProfile + kGap;
  // The preferences card sits between the profile and the contacts.
  if (preferences_ && model_.account()) y += preferences_->sizeHint().height() + kGap;
  return y;
}

// Sets the position of every child widget and the page's minimum height. It must run after any
// change of the width, the buttons or the preferences card.
void AccountView::place() {
  // Without an account the column holds the placeholder (or the card that
  // says why it cannot load), then the large sign-out button.
  double pendingBottom = kPad;
  if (!model_.account()) {
    // Asks isHidden(), not isVisible(), because the latter is also false while the page itself is
    // not on screen, and the layout would then be wrong.
    if (!pending_->isHidden()) {
      const int h = pending_->heightForWidth(width());
      pending_->setGeometry(0, 0, width(), h);
      pendingBottom = h;
    } else {
      // The loading cards are painted, not widgets, so their height is added here by hand to keep
      // the sign-out button below them.
      pendingBottom = kPad + LoadingCards{3}.height();
    }
  }
  if (preferences_) {
    preferences_->setVisible(model_.account().has_value());
    preferences_->setGeometry(static_cast<int>(kPad), static_cast<int>(kPad + kProfile + kGap),
                              std::max(0, width() - static_cast<int>(2 * kPad)),
                              preferences_->sizeHint().height());
  }
  // The first contact row starts 40 below the card's top. paintEvent() begins its captions at the
  // same height and uses the same step of 46, so each button stays beside its text.
  double y = contactTop() + 40;
  // The buttons' right edge lies 24 + 16 in from the page's: 560 on a page 600 wide, which is 16
  // inside the contact card.
  const int right = width() - static_cast<int>(kPad) - 16;
  for (auto* b : buttons_) {
    b->adjustSize();
    // Buttons are told apart by their text: the sign-out title, no text for the pencil, and
    // anything else is a contact button that takes the next row.
    const std::string t = b->text().toStdString();
    if (t == L10n::tr("Sign out") && !model_.account()) {
      // The page's column, leading, below the placeholder.
      b->move(static_cast<int>(kPad), static_cast<int>(pendingBottom + kGap));
    } else if (t == L10n::tr("Sign out")) {
      b->move(right - b->width(), static_cast<int>(kPad + 22));
    } else if (t.empty()) {
      // The pencil follows the name.
      const auto& a = model_.account();
      const double nameWidth =
          a ? textWidth(ui::font(TextStyle::title2, Weight::bold), a->user.name) : 0;
      // The furthest left edge the pencil may take, which sets 120 aside for the sign-out button.
      // On a page 600 wide it is 600 - 24 - 22 - 120 - 28 = 406. A name 100 wide puts the pencil
      // at 228; one 400 wide would put it at 528 and is held at 406.
      const double maxX = width() - kPad - 22 - 120 - 28;
      b->setFixedSize(26, 26);
      b->move(static_cast<int>(std::min(kPad + 22 + 76 + nameWidth + 6, maxX)),
              static_cast<int>(kPad + 22 + 2));
    } else {
      b->move(right - b->width(), static_cast<int>(y + 4));
      y += 46;
    }
  }
  // What the column needs; a scroll area shows what lies past the window.
  int bottom = static_cast<int>(y);
  // The last row's end may lie above a tall button or the sign-out button below the placeholder,
  // so the lowest button counts too. With an account, no preferences and buttons of ordinary
  // height, y ends at 214 + 40 + 2 * 46 = 346 and the page needs 370.
  for (auto* b : buttons_) bottom = std::max(bottom, b->geometry().bottom());
  const int need = bottom + static_cast<int>(kPad);
  // Set only on a change. A new minimum can resize the page, which calls place() again; the second
  // pass finds the same need and stops there.
  if (minimumHeight() != need) setMinimumHeight(need);
}

// Paints all that is not a widget, in the places that place() leaves for it. Without an account
// that is the loading cards, unless the pending card covers the same room.
void AccountView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(kPad, kPad, -kPad, -kPad);
  // A page no larger than its own margins leaves nothing to draw in.
  if (r.width() < 1 || r.height() < 1) return;
  const auto& a = model_.account();
  if (!a && pending_->isHidden()) {
    const LoadingCards cards{3};
    // The current time drives the cards' animation, and the user's wish for reduced motion is
    // passed along with it.
    cards.paint(p, QRectF(r.left(), r.top(), r.width(), cards.height()), referenceSeconds(),
                Appearance::reduceMotion());
  }
  if (a) {
    const auto t = AccountTexts::of(*a);
    const QRectF profile(r.left(), r.top(), r.width(), kProfile);
    HeaderCard{22, 18}.paintBackground(p, profile);
    const QRectF c = HeaderCard{22, 18}.contentRect(profile);
    GlowAvatar::paint(p, c.topLeft(), a->user.name, 60);
    // The text starts 76 in, past the avatar of 60 and a gap of 16, and leaves 120 at the right
    // for the sign-out button. The floor of 1 keeps the width positive on a narrow page; name and
    // address are elided to it.
    const double tx = c.left() + 76, tw = std::max(1.0, c.width() - 76 - 120);
    const QFont name = ui::font(TextStyle::title2, Weight::bold);
    p.setFont(name);
    p.setPen(Palette::text().q());
    p.drawText(QRectF(tx, c.top() + 4, tw, lineHeight(name)), Qt::TextSingleLine,
               QFontMetricsF(name).elidedText(q(a->user.name), Qt::ElideRight, tw));
    const QFont body = ui::font(TextStyle::body);
    p.setFont(body);
    p.setPen(Palette::text2().q());
    p.drawText(QRectF(tx, c.top() + 8 + lineHeight(name), tw, lineHeight(body)), Qt::TextSingleLine,
               QFontMetricsF(body).elidedText(q(a->user.email), Qt::ElideRight, tw));
    p.fillRect(QRectF(c.left(), c.top() + 76, c.width(), 1), Palette::border().q());
    const QFont plan = ui::font(TextStyle::title3, Weight::semibold);
    p.setFont(plan);
    p.setPen(Palette::text().q());
    p.drawText(QPointF(c.left(), c.top() + 90 + QFontMetricsF(plan).ascent()), q(t.plan));
    if (t.status) {
      // The badge follows the plan's name, so its place is measured with the same font the name
      // was drawn in.
      Badge{*t.status, t.statusActive ? Badge::Tone::success : Badge::Tone::warning, false}.paint(
          p, QPointF(c.left() + textWidth(plan, t.plan) + 8, c.top() + 90));
    }
    p.setFont(ui::font(TextStyle::subheadline));
    p.setPen(Palette::text2().q());
    p.drawText(QRectF(c.left(), c.top() + 90 + lineHeight(plan), c.width(), 20), Qt::TextSingleLine,
               q(t.access));
    // The height of 150 holds the lead's 40 and two rows of 46, 132 in all, with 18 to spare. A
    // third contact would need a taller card here as well as a button in refresh().
    const QRectF contact(r.left(), contactTop(), r.width(), 150);
    p.fillPath(continuousRect(contact, 14), Palette::brandTint().q());
    Symbols::draw(p, "bubble.left.and.bubble.right.fill",
                  QRectF(contact.left() + 16, contact.top() + 16, 18, 18),
                  Palette::brandText().q());
    drawWrapped(p, ui::font(TextStyle::body), Palette::text().q(),
                contact.adjusted(44, 16, -16, -16), t.lead);
    // Caption and value beside each contact's button.
    const std::pair<std::string, std::string> rows[] = {
        {L10n::tr("WeChat ID"), kit::Contact::kWechatId},
        {"WhatsApp", kit::Contact::kWhatsappDisplay}};
    const QFont cap = ui::font(TextStyle::caption),
                val = ui::font(TextStyle::body, Weight::semibold);
    double y = contactTop() + 40;
    // The rows must keep the order in which refresh() adds the copy and WhatsApp buttons, because
    // place() matches them by order alone.
    for (const auto& [caption, value] : rows) {
      p.setFont(cap);
      p.setPen(Palette::text2().q());
      p.drawText(QPointF(contact.left() + 44, y + QFontMetricsF(cap).ascent()), q(caption));
      p.setFont(val);
      p.setPen(Palette::text().q());
      p.drawText(
          QPointF(contact.left() + 44, y + lineHeight(cap) + 2 + QFontMetricsF(val).ascent()),
          q(value));
      y += 46;
    }
  }
  // Drawn with or without an account, along the bottom of the padded area.
  if (const auto base = model_.developmentBase()) {
    p.setFont(ui::font(TextStyle::caption, std::nullopt, true));
    p.setPen(QColor(255, 165, 0));
    p.drawText(QRectF(r.left(), r.bottom() - 16, r.width(), 16), Qt::TextSingleLine,
               q(L10n::tr("Development service: %@", std::vector<kit::FormatArg>{*base})));
  }
}

// The password editor.

PasswordEditor::PasswordEditor(PasswordModel& model, bool hasPassword, std::function<void()> saved,
                               QWidget* parent)
    : QDialog(parent), model_(model), saved_(std::move(saved)), hasPassword_(hasPassword) {
  setFixedWidth(380);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(14);
  auto* title =
      new QLabel(q(hasPassword ? L10n::tr("Change password") : L10n::tr("Create password")), this);
  title->setFont(ui::font(TextStyle::headline));
  v->addWidget(title);
  auto* header = new QHBoxLayout();
  proofLabel_ = new QLabel(this);
  link_ = new QPushButton(this);
  link_->setFlat(true);
  link_->setAutoDefault(false);
  header->addWidget(proofLabel_);
  header->addStretch();
  header->addWidget(link_);
  // Labels and prompts are indexed by the field constants, so their order here has to match those.
  const std::string labels[4] = {L10n::tr("Current password"), L10n::tr("Code from the email"),
                                 L10n::tr("New password"), L10n::tr("Confirm new password")};
  const std::string prompts[4] = {"", "", L10n::tr("At least 12 characters"), ""};
  if (hasPassword) {
    v->addLayout(header);
  } else {
    // No proof to give: the header's row is not laid out at all.
    delete header;
    // Deleting the layout does not delete the widgets in it. Both stay children of the dialog,
    // because refresh() still writes to them, and so they have to be hidden.
    proofLabel_->hide();
    link_->hide();
  }
  for (int f = current; f <= confirm; ++f) {
    auto* row = new QWidget(this);
    auto* col = new QVBoxLayout(row);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    // The two proof fields get no label of their own: proofLabel_ in the header names whichever of
    // them is showing.
    if (f >= fresh) col->addWidget(new QLabel(q(labels[f]), row));
    auto* e = new QLineEdit(row);
    e->setAccessibleName(q(labels[f]));
    e->setPlaceholderText(q(prompts[f]));
    // The code is left readable, since it is copied from an e-mail and used once.
    if (f != code) e->setEchoMode(QLineEdit::Password);
    if (f == current) ContentType::apply(*e, TextContentType::password);
    if (f == code) ContentType::apply(*e, TextContentType::oneTimeCode);
    if (f >= fresh) NewPasswordContentType::apply(*e);
    col->addWidget(e);
    if (f == fresh) {
      // Pairs the new password with the account's address.
      auto* name = new UsernameForPasswordManagers(model_.email(), row);
      // It belongs to no layout, so it is placed by hand, and lowered so that the visible label
      // and field lie above it.
      name->move(0, 0);
      name->lower();
    }
    fields_[f] = e;
    rows_[f] = row;
    v->addWidget(row);
    QObject::connect(e, &QLineEdit::returnPressed, this, [this] { save(); });
    QObject::connect(e, &QLineEdit::textChanged, this, [this] { refresh(); });
    // textEdited reports only the user's typing, not setText(), so the correction below does not
    // set itself off again.
    QObject::connect(e, &QLineEdit::textEdited, this, [this, f, e](const QString& t) {
      if (f == code) {
        const std::string typed = t.toStdString(), clean = kit::SignInFlow::digits(typed);
        // Letters, blanks and dashes vanish on the next turn.
        if (clean != typed)
          QMetaObject::invokeMethod(
              this,
              [e, typed, clean] {
                // Applied only if the field still holds what was checked. After "12-" and a quick
                // "3", the first correction finds "12-3" and does nothing; the one queued for the
                // later text sets "123".
                if (e->text().toStdString() == typed) e->setText(q(clean));
              },
              Qt::QueuedConnection);
      }
    });
  }
  // The line may carry the account's e-mail address or the service's words:
  // a problem in the danger colour behind the warning symbol, the code's
  // status in the secondary text colour without it.
  const ProblemLine messageLine = makeProblemLine(this, true);
  message_ = messageLine.text;
  messageSymbol_ = messageLine.symbol;
  v->addWidget(messageLine.row);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_ = new QPushButton(q(L10n::tr("Cancel")), this);
  cancel_->setAutoDefault(false);
  save_ = new QPushButton(q(L10n::tr("Save")), this);
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  v->addLayout(buttons);
  QObject::connect(link_, &QPushButton::clicked, this, [this] { sendCode(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(save_, &QPushButton::clicked, this, [this] { save(); });
  refresh();
  QLineEdit* first = hasPassword_ ? fields_[current] : fields_[fresh];
  // Queued, so the focus is set from the event loop once the constructor is over, not while the
  // dialog is still being built.
  QMetaObject::invokeMethod(
      first, [first] { first->setFocus(); }, Qt::QueuedConnection);
}

// Tells whether Save may run, both for the button and for save() itself, which Return can reach
// directly. It asks only that the fields are filled; the rules for the new password are checked in
// save().
bool PasswordEditor::canSave() const {
  if (saving_ || sendingCode_) return false;
  if (hasPassword_) {
    // The code counts by its digits, so a field holding only letters is still empty here.
    const std::string proof = codeMode_
                                  ? kit::SignInFlow::digits(fields_[code]->text().toStdString())
                                  : fields_[current]->text().toStdString();
    if (proof.empty()) return false;
  }
  return !fields_[fresh]->text().isEmpty() && !fields_[confirm]->text().isEmpty();
}

// A problem takes precedence over the note about the sent code, which comes back once the problem
// is cleared.
std::optional<std::string> PasswordEditor::messageLine() const {
  if (problem_) return problem_;
  if (codeMode_)
    return L10n::tr("We sent a 6-digit code to %@. It is valid for 10 minutes.",
                    std::vector<kit::FormatArg>{model_.email()});
  return std::nullopt;
}

// Sets every control from hasPassword_, codeMode_, sendingCode_, saving_ and problem_. These are
// plain members without observers, so whoever changes one has to call this afterwards.
void PasswordEditor::refresh() {
  rows_[current]->setVisible(hasPassword_ && !codeMode_);
  rows_[code]->setVisible(hasPassword_ && codeMode_);
  proofLabel_->setText(
      q(codeMode_ ? L10n::tr("Code from the email") : L10n::tr("Current password")));
  link_->setText(q(sendingCode_ ? L10n::tr("Sending…")
                   : codeMode_  ? L10n::tr("Send a new code")
                                : L10n::tr("Forgot password?")));
  link_->setEnabled(!saving_ && !sendingCode_);
  for (auto* f : fields_) f->setEnabled(!saving_);
  cancel_->setEnabled(!saving_);
  save_->setText(q(saving_ ? L10n::tr("Saving…") : L10n::tr("Save")));
  save_->setEnabled(canSave());
  // A single space stands for no message, so the label keeps a line of text to size itself by.
  message_->setText(q(messageLine().value_or(" ")));
  message_->setTone(problem_ ? Palette::danger() : Palette::text2());
  // The status carries the address, whose both ends matter; a problem reads from its start.
  message_->limitLines(2, problem_ ? Qt::ElideRight : Qt::ElideMiddle);
  messageSymbol_->setVisible(problem_.has_value());
  // The symbol's room is kept for a problem to come, but the code's status,
  // which has no symbol, starts at the leading edge.
  QSizePolicy room = messageSymbol_->sizePolicy();
  // Without a problem, the room is kept while the current password is asked for and given up once
  // a code was sent.
  room.setRetainSizeWhenHidden(problem_ || !codeMode_);
  messageSymbol_->setSizePolicy(room);
}

// Asks for a code by e-mail, the first time or again. Only success switches to the code field, so
// after a failure the user can still enter the current password.
void PasswordEditor::sendCode() {
  if (sendingCode_ || saving_) return;
  sendingCode_ = true;
  refresh();
  std::weak_ptr<int> life = life_;
  model_.requestPasswordCode([this, life](std::optional<std::string> problem) {
    if (life.expired()) return;
    sendingCode_ = false;
    if (!problem) {
      codeMode_ = true;
      // A new code was just sent, so digits typed for an earlier one are cleared.
      fields_[code]->clear();
      problem_.reset();
      refresh();
      QLineEdit* c = fields_[code];
      // refresh() has just made the code's row visible; the focus follows on the next turn of the
      // event loop.
      QMetaObject::invokeMethod(
          c, [c] { c->setFocus(); }, Qt::QueuedConnection);
      return;
    }
    problem_ = std::move(problem);
    refresh();
  });
}

// Checks the new password here first, then sends it with the proof. Success calls saved_ and
// closes the dialog; a failure shows its message and puts the focus where the user has to correct
// something.
void PasswordEditor::save() {
  if (!canSave()) return;
  const std::string fresh = fields_[PasswordEditor::fresh]->text().toStdString();
  const std::string again = fields_[confirm]->text().toStdString();
  try {
    // Reports a bad password by throwing. This happens before saving_ is set, so the dialog stays
    // editable and no request is made.
    kit::ModelAccount::checkPasswordChange(fresh, again);
  } catch (...) {
    problem_ = kit::ErrorMessages::message(std::current_exception());
    refresh();
    return;
  }
  // An account without a password is tested first, because codeMode_ means nothing there. The code
  // is sent as digits only, just as canSave() judged it.
  const kit::PasswordProof proof =
      !hasPassword_ ? kit::PasswordProof::none()
      : codeMode_   ? kit::PasswordProof::emailCode(
                          kit::SignInFlow::digits(fields_[code]->text().toStdString()))
                  : kit::PasswordProof::currentPassword(fields_[current]->text().toStdString());
  // Taken before refresh() disables the fields, since a widget that is disabled loses the focus.
  // It may be null.
  QWidget* had = focusWidget();
  saving_ = true;
  problem_.reset();
  refresh();
  std::weak_ptr<int> life = life_;
  model_.changePassword(
      proof, fresh, again, [this, life, proof, had](std::optional<PasswordModel::Failure> f) {
        if (life.expired()) return;
        saving_ = false;
        if (!f) {
          refresh();
          if (saved_) saved_();
          accept();
          return;
        }
        problem_ = f->message;
        refresh();
        // By default the focus returns to where it was. A rejected current password or code sends
        // it to that field instead, but only if that kind of proof was sent.
        QWidget* target = had;
        if (f->code == "INVALID_PASSWORD" &&
            proof.kind == kit::PasswordProof::Kind::currentPassword)
          target = fields_[current];
        if (f->code == "INVALID_CODE" && proof.kind == kit::PasswordProof::Kind::emailCode)
          target = fields_[code];
        if (target) {
          QMetaObject::invokeMethod(
              target,
              [this, target, f] {
                target->setFocus();
                // A rejected code is selected whole, so the next digit typed replaces it.
                if (target == fields_[code] && f->code == "INVALID_CODE")
                  fields_[code]->selectAll();
              },
              Qt::QueuedConnection);
        }
      });
}

// Holds the dialog open during a save, so its result is shown. A code request does not hold it:
// the dialog may be closed then.
void PasswordEditor::reject() {
  if (saving_) return;
  QDialog::reject();
}

}  // namespace tivane::ui

/*
 * Builds the settings card as a form whose controls mirror a model. Handlers pass user input to
 * the model or the login entry, or open a dialog; the model's change callback runs refresh(),
 * which writes the model's values back into the controls. UpdateControl::of() turns the update
 * state into a kind and a text, and both the button's look and its click handler go by it, so the
 * two agree. Text colours are not set up in the constructor but on painting, when the scheme has
 * changed.
 */
#include "TivaneUI/preferences_card.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/saturating.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::L10n;
QString q(const std::string& s) { return QString::fromStdString(s); }

// A switch at the small control size: a capsule track, the brand's colour
// when on, with a white knob that slides to the side it stands for.
class SwitchToggle : public QCheckBox {
 public:
  explicit SwitchToggle(QWidget* parent) : QCheckBox(parent), knob_(0) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The keys reach it by Tab; a click leaves the focus where it was, so
    // its ring only ever shows where the keys act.
    setFocusPolicy(Qt::TabFocus);
    // Slid while on screen; set at once while the card is being filled in.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
      knob_.set(on ? 1 : 0, FrameClock::shared().now(),
                isVisible()
                    ? Motion::unlessReduced(Animation::easeOut(0.15), Appearance::reduceMotion())
                    : std::nullopt);
      // The condition given to subscribe() below depends on knob_, which has just been set.
      FrameClock::shared().reevaluate();
      update();
    });
    // The first function limits frames to the time when the knob moves on screen, so a resting
    // switch asks for none; the second repaints for each frame.
    clockSub_ = FrameClock::shared().subscribe(
        [this] { return widgetOnScreen(this) && knob_.animating(FrameClock::shared().now()); },
        [this](double) { update(); });
  }
  // Both subscribed functions hold this, so they must be gone before the widget is.
  ~SwitchToggle() override { FrameClock::shared().unsubscribe(clockSub_); }
  QSize sizeHint() const override { return {32, 18}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // QCheckBox takes clicks only on the indicator and label that the style lays out; here the whole
  // drawn capsule must react.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    const Scheme sc = Appearance::scheme();
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Colour and position both follow this value, so it is clamped to keep the mix within the two
    // colours and the knob within the track.
    const double at = std::clamp(knob_.at(FrameClock::shared().now()), 0.0, 1.0);
    const QColor off = Palette::borderStrong().q(sc), on = Palette::brand().q(sc);
    QColor fill;
    // A linear mix per channel: at 0.25 each lies a quarter of the way from off to on.
    fill.setRgbF(off.redF() + (on.redF() - off.redF()) * static_cast<float>(at),
                 off.greenF() + (on.greenF() - off.greenF()) * static_cast<float>(at),
                 off.blueF() + (on.blueF() - off.blueF()) * static_cast<float>(at));
    p.fillPath(capsule(track), fill);
    // At 32 by 18 the track is 31 by 17 and starts at 0.5, so d is 13. The centre then runs from
    // 0.5 + 2 + 6.5 = 9 when off to 9 + (31 - 4 - 13) = 23 when on, which leaves 2 pixels at
    // either end.
    const double d = track.height() - 4;
    const QPointF centre(track.left() + 2 + d / 2 + (track.width() - 4 - d) * at,
                         track.center().y());
    p.setPen(Qt::NoPen);
    // A faint disc, slightly larger and half a pixel lower, painted before the knob so that only
    // its rim shows as a shadow.
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(centre + QPointF(0, 0.5), d / 2 + 0.5, d / 2 + 0.5);
    p.setBrush(Qt::white);
    p.drawEllipse(centre, d / 2, d / 2);
    if (hasFocus()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(Palette::brand().opacity(0.5).q(sc), 2));
      // The pen is 2 wide and centred on the path, so an inset of 1 puts its outer edge on the
      // widget's border, where it is not clipped.
      p.drawPath(capsule(QRectF(rect()).adjusted(1, 1, -1, -1)));
    }
  }

 private:
  // 0 is off with the knob at the left, 1 is on with the knob at the right.
  AnimatedValue knob_;
  int clockSub_ = 0;
};

// Only "dot" is drawn here; other names go to Symbols. The pixmap has twice the size and a pixel
// ratio of 2, so size 7 gives 14 by 14 pixels while the painter still works in units of 7.
QIcon symbolIcon(std::string_view name, const QColor& color, int size) {
  if (name != "dot") return Symbols::icon(name, color, size);
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, size, size));
  return QIcon(pm);
}

// A row's content after the spacer that follows its title: at the trailing end.
QWidget* trailing(QWidget* content, QWidget* parent) {
  // The stretch takes the spare width and pushes the content to the end. The box becomes the
  // content's parent, whatever parent it was made with, so a row's controls are never direct
  // children of the card; applyTextColours() relies on that.
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  content->setParent(box);
  row->addWidget(content);
  return box;
}

}  // namespace

// The order of the tests sets the priority: a download hides a running check, and a check hides an
// offer that is already known.
UpdateControl UpdateControl::of(const PreferencesModel& m) {
  if (const auto* d =
          std::get_if<kit::UpdateDownloadState::Downloading>(&m.updateDownload().value)) {
    // std::clamp passes NaN through, so a fraction that is not finite is turned into 0 first. A
    // fraction of 1.2 shows as 100.
    const double percent = std::isfinite(d->fraction) ? std::clamp(d->fraction, 0.0, 1.0) * 100 : 0;
    return {Kind::downloading,
            L10n::tr("Downloading\u2026 %@%%",
                     std::vector<kit::FormatArg>{kit::Formatting::number(
                         static_cast<double>(clampToInt64(percent)), 0, L10n::locale())})};
  }
  if (m.checkingForUpdate()) return {Kind::checking, L10n::tr("Checking\u2026")};
  if (const auto& u = m.newerVersion())
    return {Kind::offer, L10n::tr("Update to %@", std::vector<kit::FormatArg>{u->latest})};
  return {Kind::check, L10n::tr("Check for updates")};
}

PreferencesCard::PreferencesCard(PreferencesModel& model, PasswordModel& passwords,
                                 LoginItem::Place login, QWidget* parent)
    : QWidget(parent), model_(model), passwords_(passwords), place_(std::move(login)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* form = new QFormLayout(this);
  form->setContentsMargins(18, 18, 18, 18);
  form->setLabelAlignment(Qt::AlignLeft);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  language_ = new QComboBox(this);
  // Each language in its own name, in both languages.
  language_->addItem("Bahasa Indonesia", "id");
  // The second argument is the code that setLanguage() receives and that refresh() searches for;
  // the visible name plays no part in either.
  language_->addItem("English", "en");
  language_->setAccessibleName(q(L10n::tr("Language")));
  form->addRow(q(L10n::tr("Language")), trailing(language_, this));
  appearance_ = new AppearancePicker([this](AppearanceChoice c) { model_.setAppearance(c); }, this);
  form->addRow(q(L10n::tr("Appearance")), trailing(appearance_, this));
  blockAds_ = new SwitchToggle(this);
  blockAds_->setAccessibleName(q(L10n::tr("Block ads and trackers")));
  form->addRow(q(L10n::tr("Block ads and trackers")), trailing(blockAds_, this));
  login_ = new SwitchToggle(this);
  login_->setAccessibleName(q(L10n::tr("Open Tivane VPN at login")));
  form->addRow(q(L10n::tr("Open Tivane VPN at login")), trailing(login_, this));
  password_ = new QPushButton(this);
  password_->setFlat(true);
  form->addRow(q(L10n::tr("Password")), trailing(password_, this));
  feedback_ = new QPushButton(q(L10n::tr("Send feedback")), this);
  feedback_->setFlat(true);
  form->addRow(q(L10n::tr("Feedback")), trailing(feedback_, this));
  auto* version = new QWidget(this);
  auto* vrow = new QHBoxLayout(version);
  vrow->setContentsMargins(0, 0, 0, 0);
  vrow->setSpacing(10);
  auto* versionText = new QLabel(q(model_.version()), version);
  versionText->setTextFormat(Qt::PlainText);
  vrow->addWidget(versionText);
  update_ = new QPushButton(version);
  update_->setFlat(true);
  vrow->addWidget(update_);
  form->addRow(q(L10n::tr("Version")), trailing(version, this));
  savedAlert_ = new QMessageBox(this);
  savedAlert_->setText(q(L10n::tr("Password saved")));
  savedAlert_->setInformativeText(
      q(L10n::tr("Other browsers and apps are signed out, except devices that are connected. "
                 "Remove any device you don't recognize on the Devices page.")));
  savedAlert_->addButton(q(L10n::tr("OK")), QMessageBox::AcceptRole);

  // activated, and clicked on the switches below, come from the user only. currentIndexChanged and
  // toggled would also fire when refresh() sets a value, and would send it back to the model.
  QObject::connect(language_, &QComboBox::activated, this, [this](int i) {
    model_.setLanguage(language_->itemData(i).toString().toStdString());
  });
  QObject::connect(blockAds_, &QCheckBox::clicked, this,
                   [this](bool on) { model_.setBlockAds(on); });
  QObject::connect(login_, &QCheckBox::clicked, this, [this](bool on) {
    LoginItem::setEnabled(place_, on);
    // What the desktop really holds: a refused change springs back.
    login_->setChecked(LoginItem::enabled(place_));
  });
  QObject::connect(password_, &QPushButton::clicked, this, [this] {
    // The previous dialog is deleted here, at the next click, and not in its finished handler,
    // where it would be destroyed while still emitting the signal.
    delete editor_;
    editor_ = new PasswordEditor(
        passwords_, model_.hasPassword(), [this] { justSaved_ = true; }, this);
    QObject::connect(editor_, &QDialog::finished, this, [this] {
      // The save callback only sets the flag, so that finished can tell a save from a cancel.
      // Clearing it keeps a later cancel from showing the alert again.
      if (!justSaved_) return;
      justSaved_ = false;
      // The alert comes once the sheet has left the screen.
      QMetaObject::invokeMethod(
          this, [this] { savedAlert_->open(); }, Qt::QueuedConnection);
    });
    editor_->open();
  });
  QObject::connect(feedback_, &QPushButton::clicked, this, [this] {
    // A writeFeedback callback takes the place of the built-in editor. With neither a callback nor
    // a feedback model the click does nothing.
    if (writeFeedback) {
      writeFeedback();
      return;
    }
    if (!feedbackModel_) return;
    delete feedbackEditor_;
    feedbackEditor_ = new FeedbackEditor(
        *feedbackModel_, [this] { showFeedbackSent(); }, this);
    feedbackEditor_->open();
  });
  QObject::connect(update_, &QPushButton::clicked, this, [this] {
    // The state is read again at the click, not remembered from the last refresh(), so the action
    // fits what the model holds now.
    switch (UpdateControl::of(model_).kind) {
      case UpdateControl::Kind::downloading:
        model_.showUpdateDownload();
        break;
      case UpdateControl::Kind::checking:
        break;
      case UpdateControl::Kind::offer:
        model_.installUpdate();
        break;
      case UpdateControl::Kind::check:
        model_.checkForUpdateNow();
        break;
    }
  });
  model_.onChange(this, [this] { refresh(); });
  // refresh() does not touch the login switch, as its state lives outside the model; it is read
  // here and after each click. Without an executable path there is nothing to start at login, so
  // it stays disabled.
  login_->setChecked(LoginItem::enabled(place_));
  login_->setEnabled(place_.executable.has_value());
  refresh();
}

// Shows the confirmation for kFeedbackSentMs. Each call takes a new token, and a timer clears the
// note only if its own token is still current. After two quick sends the first timer finds 2 where
// it holds 1 and returns, so the note lasts its full time from the second send.
void PreferencesCard::showFeedbackSent() {
  const uint64_t token = ++feedbackTokens_;
  feedbackSent_ = token;
  refresh();
  // Precise: a coarse timer may end it up to 5 % early.
  QTimer::singleShot(kFeedbackSentMs, Qt::PreciseTimer, this, [this, token] {
    if (feedbackSent_ != token) return;
    feedbackSent_.reset();
    refresh();
  });
}

void PreferencesCard::refresh() {
  // For a language without an item findData() returns -1, which leaves the picker with nothing
  // selected.
  language_->setCurrentIndex(language_->findData(q(model_.language())));
  appearance_->sync(model_.appearance());
  blockAds_->setChecked(model_.blockAds());
  password_->setText(
      q(model_.hasPassword() ? L10n::tr("Change password") : L10n::tr("Create password")));
  if (feedbackSent_) {
    feedback_->setText(q(L10n::tr("Feedback sent")));
    feedback_->setIcon(symbolIcon("checkmark", Palette::text().q(), 12));
  } else {
    feedback_->setText(q(L10n::tr("Send feedback")));
    feedback_->setIcon(QIcon());
  }
  const auto control = UpdateControl::of(model_);
  update_->setText(q(control.text));
  // The offer carries a small red dot before its title.
  update_->setIcon(control.kind == UpdateControl::Kind::offer
                       ? symbolIcon("dot", QColor(0xFF, 0x3B, 0x30), 7)
                       : QIcon());
  update_->setEnabled(control.kind != UpdateControl::Kind::checking);
}

void PreferencesCard::applyTextColours() {
  const Scheme sc = Appearance::scheme();
  // This runs on every paint, and setPalette() can itself cause a repaint. Without the early
  // return the card could keep repainting itself.
  if (textScheme_ == static_cast<int>(sc)) return;
  textScheme_ = static_cast<int>(sc);
  // Row titles in the secondary text colour, values and links in the text colour.
  // Only what sits on the card: the sheets and the alert are windows of their own.
  for (auto* l : findChildren<QLabel*>()) {
    if (l->window() != window()) continue;
    QPalette pal = l->palette();
    // QFormLayout makes the row titles from the given strings as direct children of the card,
    // while the version text sits deeper, inside its row's box. The parent therefore tells a title
    // from a value.
    pal.setColor(QPalette::WindowText,
                 (l->parentWidget() == this ? Palette::text2() : Palette::text()).q(sc));
    l->setPalette(pal);
  }
  for (auto* b : findChildren<QPushButton*>()) {
    if (b->window() != window()) continue;
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, Palette::brandText().q(sc));
    b->setPalette(pal);
  }
  // The picker's face and list and the boxes in the scheme's field colours,
  // not the desktop's.
  for (auto* c : findChildren<QCheckBox*>()) {
    if (c->window() != window()) continue;
    QPalette pal = c->palette();
    pal.setColor(QPalette::WindowText, Palette::text().q(sc));
    pal.setColor(QPalette::Base, Palette::card2().q(sc));
    pal.setColor(QPalette::Text, Palette::text().q(sc));
    c->setPalette(pal);
  }
  // The cast gives both elements one type, which the braced list needs.
  for (QComboBox* picker : {language_, static_cast<QComboBox*>(appearance_)}) {
    QPalette pal = picker->palette();
    // Which role fills a combo box differs between styles, so all three get the same colour; the
    // text roles below are set alike for the same reason.
    for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window})
      pal.setColor(role, Palette::card2().q(sc));
    for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText})
      pal.setColor(role, Palette::text().q(sc));
    picker->setPalette(pal);
  }
}

void PreferencesCard::paintEvent(QPaintEvent*) {
  // Comes before any drawing; the children paint after the card, so they pick up the new palettes.
  applyTextColours();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (width() < 1 || height() < 1) return;
  Card{18}.paintBackground(p, QRectF(rect()));
}

}  // namespace tivane::ui

/*
 * Shows the settings window as one form made from the model's current state. The controls write to
 * the model or the login item, and the change subscription calls refresh, which compares a short
 * key of the shown values with the one the form was built for. When they differ, build replaces
 * the whole form and fits the window's height to it.
 */
#include "TivaneMac/settings_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "TivaneKit/l10n.h"
#include "TivaneMac/app_shell.h"
#include "TivaneUI/kit/desktop_open.h"

namespace tivane::ui {

using kit::L10n;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(L10n::tr(key)); }
}  // namespace

// openAtLogin_ reads place_ because login has been moved from, so place_ must be initialised
// first. root_ has to exist before build adds the form to it.
SettingsView::SettingsView(ShellServices& s, LoginItem::Place login, QWidget* parent)
    : QWidget(parent), s_(s), place_(std::move(login)), openAtLogin_(LoginItem::enabled(place_)) {
  setObjectName("settings");
  setWindowTitle("Tivane VPN");
  setFixedWidth(kWidth);
  root_ = new QVBoxLayout(this);
  // Blocks until the box closes and returns true only for a click on the sign-out button; Escape
  // counts as Cancel.
  confirmSignOut = [this] {
    QMessageBox box(
        QMessageBox::Warning, t("Sign out of Tivane VPN?"),
        t("The VPN disconnects. This device stays registered, so you can sign in again later."),
        QMessageBox::NoButton, this);
    auto* yes = box.addButton(t("Sign out"), QMessageBox::DestructiveRole);
    auto* stay = box.addButton(t("Cancel"), QMessageBox::RejectRole);
    // Return keeps the user signed in, wherever the focus is.
    yes->setAutoDefault(false);
    box.setDefaultButton(stay);
    box.setEscapeButton(stay);
    box.exec();
    return box.clickedButton() == yes;
  };
  s_.changes.add(this, [this] { refresh(); });
  build();
}

void SettingsView::refresh() {
  // Built anew when what it shows changes (a new language among them),
  // not on every turn of the model.
  const auto u = s_.model.accountPart().user();
  // English, signed out, ads allowed and appearance 1 give "en|-|01". build must compose its key
  // in exactly the same way, or the two would differ each time and every change would rebuild the
  // form.
  const std::string shown = s_.model.languageChoice().value_or("") + "|" + (u ? u->email : "-") +
                            "|" + (s_.model.blockAds() ? "1" : "0") +
                            std::to_string(static_cast<int>(s_.model.appearanceChoice()));
  if (shown != builtFor_) build();
}

void SettingsView::build() {
  const auto who = s_.model.accountPart().user();
  builtFor_ = s_.model.languageChoice().value_or("") + "|" + (who ? who->email : "-") + "|" +
              (s_.model.blockAds() ? "1" : "0") +
              std::to_string(static_cast<int>(s_.model.appearanceChoice()));
  if (form_) {
    root_->removeWidget(form_);
    form_->hide();
    // Deleted later, not at once, so that a signal handler of a control in the old form can still
    // finish.
    form_->deleteLater();
  }
  form_ = new QWidget(this);
  auto* col = new QVBoxLayout(form_);
  col->setContentsMargins(0, 0, 0, 0);
  auto& m = s_.model;

  auto* general = new QGroupBox(form_);
  auto* g = new QFormLayout(general);
  language_ = new QComboBox(general);
  language_->addItem("Bahasa Indonesia", "id");
  language_->addItem("English", "en");
  // Goes by the language in use, not the stored choice, which may be unset. The indices follow the
  // order of the items above, and activated fires only on the user's own choice, so this writes
  // nothing back.
  language_->setCurrentIndex(L10n::language() == "id" ? 0 : 1);
  QObject::connect(language_, &QComboBox::activated, this, [this](int i) {
    s_.model.setLanguage(language_->itemData(i).toString().toStdString());
  });
  g->addRow(t("Language"), language_);
  auto* appearance = new QComboBox(general);
  appearance->addItem(t("System"), 0);
  appearance->addItem(t("Light"), 1);
  appearance->addItem(t("Dark"), 2);
  // The index doubles as the enum's value here and in the handler, so the items must keep the
  // order of AppearanceChoice.
  appearance->setCurrentIndex(static_cast<int>(m.appearanceChoice()));
  QObject::connect(appearance, &QComboBox::activated, this, [this](int i) {
    s_.model.setAppearance(static_cast<kit::AppearanceChoice>(i));
  });
  g->addRow(t("Appearance"), appearance);
  auto* blockAds = new QCheckBox(t("Block ads and trackers"), general);
  // Set before toggled is connected; otherwise each rebuild would start a task that writes the
  // same value.
  blockAds->setChecked(m.blockAds());
  QObject::connect(blockAds, &QCheckBox::toggled, this,
                   [this](bool on) { startTask(s_.executor, s_.model.setBlockAds(on)); });
  g->addRow(blockAds);
  col->addWidget(general);

  auto* startup = new QGroupBox(t("Startup"), form_);
  auto* st = new QVBoxLayout(startup);
  login_ = new QCheckBox(t("Open Tivane VPN at login"), startup);
  login_->setChecked(openAtLogin_);
  // Only an installed app can register itself.
  login_->setEnabled(place_.executable.has_value());
  QObject::connect(login_, &QCheckBox::toggled, this, [this](bool on) {
    LoginItem::setEnabled(place_, on);
    // The state is read back after the write, so the box shows what really took effect. If
    // enabling fails, it returns to unchecked, and the blocker keeps that from running this
    // handler again with false.
    openAtLogin_ = LoginItem::enabled(place_);
    QSignalBlocker block(login_);
    login_->setChecked(openAtLogin_);
  });
  st->addWidget(login_);
  col->addWidget(startup);

  auto* account = new QGroupBox(t("Account"), form_);
  auto* a = new QFormLayout(account);
  // The old button goes with the old form, so the pointer is cleared and stays null while nobody
  // is signed in.
  signOut_ = nullptr;
  if (auto u = m.accountPart().user()) {
    auto* email = new QLabel(q(u->email), account);
    email->setTextFormat(Qt::PlainText);
    a->addRow(t("Signed in as"), email);
    auto* out = new QPushButton(t("Sign out"), account);
    QObject::connect(out, &QPushButton::clicked, this, [this] {
      // An empty confirmSignOut also means no sign-out.
      if (confirmSignOut && confirmSignOut())
        startTask(s_.executor, s_.model.accountPart().signOut());
    });
    a->addRow(out);
    signOut_ = out;
  } else {
    auto* none = new QLabel(t("Not signed in"), account);
    none->setEnabled(false);
    a->addRow(none);
  }
  col->addWidget(account);

  auto* about = new QGroupBox(t("About"), form_);
  auto* ab = new QFormLayout(about);
  // Texts from the bundle and the command line: never markup.
  const auto plain = [about](const std::string& text) {
    auto* l = new QLabel(q(text), about);
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  ab->addRow(t("Version"), plain(m.appVersion.empty() ? m.installedVersion : m.appVersion));
  if (s_.developmentBase) ab->addRow(t("Account service"), plain(*s_.developmentBase));
  if (s_.thirdPartyNotices) {
    auto* notices = new QPushButton(t("Third-party licenses"), about);
    notices->setObjectName("thirdPartyLicenses");
    // The handler keeps its own copy of the path, independent of s_.
    QObject::connect(notices, &QPushButton::clicked, this,
                     [file = s_.thirdPartyNotices->string()] { DesktopOpen::open(file); });
    ab->addRow(notices);
  }
  col->addWidget(about);

  root_->addWidget(form_);
  // Built anew while the window is open, the form would be shown only later,
  // and the height below taken without it.
  form_->show();
  // The height was fixed for the previous form, and the new one may differ: signed in, the account
  // group has two rows instead of one.
  adjustSize();
  setFixedHeight(sizeHint().height());
}

// Gathers label texts first, then group titles; the captions of buttons and checkboxes and the
// choices in the combo boxes are left out.
QString SettingsView::allText() const {
  QStringList parts;
  for (auto* l : findChildren<QLabel*>()) {
    if (!l->isHidden()) parts << l->text();
  }
  for (auto* b : findChildren<QGroupBox*>()) {
    if (!b->isHidden()) parts << b->title();
  }
  return parts.join(" | ");
}

}  // namespace tivane::ui

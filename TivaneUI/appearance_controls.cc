/*
 * Builds the toolkit palette for a colour scheme and provides two controls that pass the user's
 * appearance or language choice on. The picker reports through a callback and is brought back in
 * line with the stored value by sync. The switch keeps no language of its own: it asks L10n
 * whenever it is measured, painted or clicked, so a language change needs retranslate to refresh
 * its size and spoken texts.
 */
#include "TivaneUI/appearance_controls.h"

#include <cmath>

#include <QApplication>
#include <QPainter>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

QPalette AppAppearance::widgetPalette(Scheme s) {
  // Button and window colours first: the bevel shades derive from them.
  QPalette p(Palette::card2().q(s), Palette::page().q(s));
  const QColor text = Palette::text().q(s);
  for (auto role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
    p.setColor(role, text);
  p.setColor(QPalette::Base, Palette::card().q(s));
  p.setColor(QPalette::AlternateBase, Palette::card2().q(s));
  p.setColor(QPalette::ToolTipBase, Palette::card().q(s));
  p.setColor(QPalette::PlaceholderText, Palette::text3().q(s));
  p.setColor(QPalette::Highlight, Palette::brand().q(s));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, Palette::brandText().q(s));
  p.setColor(QPalette::LinkVisited, Palette::brandText().q(s));
  const QColor dim = Palette::text3().q(s);
  // Setting a role without a group writes it for all groups, so the dimmed disabled colours must
  // come after the general ones or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dim);
  return p;
}

void AppAppearance::followInWidgets() {
  static bool following = false;
  // The listener is registered once per process; later calls only reapply the current palette.
  // Without an application object nothing is set until the next scheme change or call.
  if (!following) {
    following = true;
    Appearance::onChange([] {
      if (qApp) QApplication::setPalette(widgetPalette(Appearance::scheme()));
    });
  }
  if (qApp) QApplication::setPalette(widgetPalette(Appearance::scheme()));
}

std::vector<std::pair<AppearanceChoice, std::string>> appearanceOptions() {
  using kit::L10n;
  return {{AppearanceChoice::system, L10n::tr("System")},
          {AppearanceChoice::light, L10n::tr("Light")},
          {AppearanceChoice::dark, L10n::tr("Dark")}};
}

// The callback holds the model by reference, so the model must outlive the picker.
AppearancePicker::AppearancePicker(ConnectModel& model, QWidget* parent)
    : AppearancePicker([&model](AppearanceChoice c) { model.setAppearance(c); }, parent) {}

AppearancePicker::AppearancePicker(std::function<void(AppearanceChoice)> choose, QWidget* parent)
    : QComboBox(parent), choose_(std::move(choose)) {
  setAccessibleName(QString::fromStdString(kit::L10n::tr("Appearance")));
  // Each entry carries its enum value as item data, so reading and syncing do not depend on the
  // entry's position.
  for (const auto& [choice, text] : appearanceOptions())
    addItem(QString::fromStdString(text), static_cast<int>(choice));
  sync(Appearance::choice());
  // Qt emits activated for user picks only, even when the same entry is picked again, so choose_
  // can receive an unchanged value.
  connect(this, &QComboBox::activated, [this](int index) {
    if (syncing_ || index < 0) return;
    choose_(static_cast<AppearanceChoice>(itemData(index).toInt()));
  });
}

void AppearancePicker::sync(AppearanceChoice current) {
  syncing_ = true;
  // A value with no entry gives index -1, which leaves the box with nothing selected.
  setCurrentIndex(findData(static_cast<int>(current)));
  syncing_ = false;
}

LanguageSwitch::LanguageSwitch(ConnectModel& model, QWidget* parent)
    : QAbstractButton(parent), model_(model) {
  setToolTip(QString::fromStdString(kit::L10n::tr("Language")));
  setAccessibleName(QString::fromStdString(accessibleText()));
  hover_.observe([this] { update(); });
  connect(this, &QAbstractButton::clicked,
          [this] { model_.setLanguage(other(kit::L10n::language())); });
}

void LanguageSwitch::retranslate() {
  setToolTip(QString::fromStdString(kit::L10n::tr("Language")));
  setAccessibleName(QString::fromStdString(accessibleText()));
  // The width depends on the language name, so the layout has to ask for sizeHint again.
  updateGeometry();
  update();
}

std::string LanguageSwitch::name(const std::string& language) {
  return language == "en" ? "English" : "Bahasa Indonesia";
}

std::string LanguageSwitch::accessibleText() const {
  return kit::L10n::tr("Language") + ": " + name(kit::L10n::language());
}

QSize LanguageSwitch::sizeHint() const {
  const QFont f = systemFont(12.5, Weight::medium);
  // Padding, globe, gap, text and padding: a name 50 wide gives 90.5, rounded up to 91 so the text
  // is not cut.
  return QSize(
      static_cast<int>(std::ceil(11 + 12.5 + 6 + textWidth(f, name(kit::L10n::language())) + 11)),
      28);
}

void LanguageSwitch::enterEvent(QEnterEvent*) { hover_.set(true); }
void LanguageSwitch::leaveEvent(QEvent*) { hover_.set(false); }

void LanguageSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const bool h = hover_.value();
  // The pill stays 28 high and centred; in a widget 40 high it starts at y 6.
  const QRectF r(0, (height() - 28) / 2.0, width(), 28);
  QColor fill(255, 255, 255), edge(255, 255, 255), fg(255, 255, 255);
  fill.setAlphaF(h ? 0.16f : 0.09f);
  edge.setAlphaF(0.14f);
  fg.setAlphaF(h ? 1.0f : 0.8f);
  p.fillPath(capsule(r), fill);
  p.setPen(QPen(edge, 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel inset keeps the one-pixel outline inside the fill's edge.
  p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
  Symbols::draw(p, "globe", QRectF(11, r.center().y() - 6.25, 12.5, 12.5), fg);
  p.setFont(systemFont(12.5, Weight::medium));
  p.setPen(fg);
  // The text starts at 29.5, the same offset sizeHint reserves for padding, globe and gap; change
  // both together.
  p.drawText(r.adjusted(11 + 12.5 + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(name(kit::L10n::language())));
}

}  // namespace tivane::ui

#pragma once

// Display settings bound to the model: the appearance picker, the pill-shaped
// language switch of the sign-in screen, and applying a stored choice to the
// application.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QPalette>

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/model/connect_model.h"

namespace tivane::ui {

struct AppAppearance {
  // None follows the desktop; light and dark force their pair.
  static void apply(AppearanceChoice c) { Appearance::apply(c); }
  // The toolkit's own widgets (scroll bars, pickers, dialogs, the settings
  // window) drawn in the scheme's colours: from now on, and again at every
  // change of the scheme in force, in every open window at once.
  static void followInWidgets();
  static QPalette widgetPalette(Scheme s);
};

// The options in picker order with their shown texts.
std::vector<std::pair<AppearanceChoice, std::string>> appearanceOptions();

class AppearancePicker : public QComboBox {
 public:
  explicit AppearancePicker(ConnectModel& model, QWidget* parent = nullptr);
  // Picking a choice calls `choose` with it; the model stores it.
  explicit AppearancePicker(std::function<void(AppearanceChoice)> choose,
                            QWidget* parent = nullptr);
  // Shows the model's value again (after the model published).
  void sync(AppearanceChoice current);

 private:
  std::function<void(AppearanceChoice)> choose_;
  bool syncing_ = false;
};

class LanguageSwitch : public QAbstractButton {
 public:
  explicit LanguageSwitch(ConnectModel& model, QWidget* parent = nullptr);
  // "English" for "en", else "Bahasa Indonesia", never translated.
  static std::string name(const std::string& language);
  static std::string other(const std::string& language) { return language == "en" ? "id" : "en"; }
  std::string accessibleText() const;
  // The tooltip, the spoken name and the size after a language change.
  void retranslate();
  bool hovered() const { return hover_.value(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  ConnectModel& model_;
  LocalState<bool> hover_{false};
};

}  // namespace tivane::ui

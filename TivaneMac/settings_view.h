#pragma once

// The settings window: language, appearance, blocking, opening at login,
// the account with sign-out after a confirmation, and the version.

#include <functional>
#include <string>

#include <QWidget>

#include "TivaneUI/login_item.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QVBoxLayout;

namespace tivane::ui {

struct ShellServices;

class SettingsView : public QWidget {
 public:
  static constexpr int kWidth = 460;
  SettingsView(ShellServices& s, LoginItem::Place login, QWidget* parent = nullptr);
  void refresh();
  QComboBox* languagePicker() const { return language_; }
  QCheckBox* loginSwitch() const { return login_; }
  QWidget* signOutButton() const { return signOut_; }
  // Asks "Sign out of Tivane VPN?"; true signs out.
  std::function<bool()> confirmSignOut;
  QString allText() const;

 private:
  void build();
  ShellServices& s_;
  LoginItem::Place place_;
  bool openAtLogin_;
  QVBoxLayout* root_;
  QWidget* form_ = nullptr;
  QComboBox* language_ = nullptr;
  QCheckBox* login_ = nullptr;
  QWidget* signOut_ = nullptr;
  std::string builtFor_;
};

}  // namespace tivane::ui

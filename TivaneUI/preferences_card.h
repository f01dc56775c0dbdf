#pragma once

// The Account page's preferences: language, appearance, blocking, open at
// login, password, feedback, and the version with its update control.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "TivaneKit/update_files.h"
#include "TivaneKit/update_policy.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/login_item.h"

class QCheckBox;
class QComboBox;
class QMessageBox;
class QPushButton;

namespace tivane::ui {

class AppearancePicker;
class FeedbackEditor;
class FeedbackModel;
class PasswordModel;
class PasswordEditor;

class PreferencesModel {
 public:
  virtual ~PreferencesModel() = default;
  virtual std::string language() const = 0;
  virtual void setLanguage(const std::string& code) = 0;
  virtual AppearanceChoice appearance() const = 0;
  virtual void setAppearance(AppearanceChoice choice) = 0;
  virtual bool blockAds() const = 0;
  virtual void setBlockAds(bool on) = 0;
  virtual bool hasPassword() const = 0;
  virtual const kit::UpdateDownloadState& updateDownload() const = 0;
  virtual bool checkingForUpdate() const = 0;
  virtual const std::optional<kit::AvailableUpdate>& newerVersion() const = 0;
  virtual void checkForUpdateNow() = 0;
  virtual void showUpdateDownload() = 0;
  virtual void installUpdate() = 0;  // UpdateActions::update of the app's model
  virtual std::string version() const = 0;
  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

struct UpdateControl {
  enum class Kind { downloading, checking, offer, check };
  Kind kind = Kind::check;
  std::string text;
  static UpdateControl of(const PreferencesModel& m);
};

class PreferencesCard : public QWidget {
 public:
  PreferencesCard(PreferencesModel& model, PasswordModel& passwords, LoginItem::Place login,
                  QWidget* parent = nullptr);
  QComboBox* languagePicker() const { return language_; }
  AppearancePicker* appearancePicker() const { return appearance_; }
  QCheckBox* blockAdsSwitch() const { return blockAds_; }
  QCheckBox* loginSwitch() const { return login_; }
  QPushButton* passwordButton() const { return password_; }
  QPushButton* updateButton() const { return update_; }
  PasswordEditor* passwordEditor() const { return editor_; }
  QMessageBox* passwordSaved() const { return savedAlert_; }
  std::function<void()> writeFeedback;  // opens the feedback editor
  // Where the card's own feedback sheet sends; without one (and without
  // `writeFeedback`) the button does nothing.
  void setFeedback(FeedbackModel* model) { feedbackModel_ = model; }
  FeedbackEditor* feedbackEditor() const { return feedbackEditor_; }
  QPushButton* feedbackButton() const { return feedback_; }
  // The feedback editor's `sent`: "Feedback sent" for 3 seconds after the
  // latest sending.
  void showFeedbackSent();
  bool feedbackSentShown() const { return feedbackSent_.has_value(); }
  static constexpr int kFeedbackSentMs = 3000;
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PreferencesModel& model_;
  PasswordModel& passwords_;
  LoginItem::Place place_;
  QComboBox* language_;
  AppearancePicker* appearance_;
  QCheckBox* blockAds_;
  QCheckBox* login_;
  QPushButton* password_;
  QPushButton* feedback_;
  QPushButton* update_;
  PasswordEditor* editor_ = nullptr;
  FeedbackModel* feedbackModel_ = nullptr;
  FeedbackEditor* feedbackEditor_ = nullptr;
  // The token of the indication on show; an older timer leaves a newer one.
  std::optional<uint64_t> feedbackSent_;
  uint64_t feedbackTokens_ = 0;
  QMessageBox* savedAlert_;
  bool justSaved_ = false;
  // The scheme whose colours the rows' texts carry; none before the first paint.
  std::optional<int> textScheme_;
  void applyTextColours();
};

}  // namespace tivane::ui

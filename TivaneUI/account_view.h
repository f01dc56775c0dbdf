#pragma once

// The Account page: the person, the plan and its access date, the support
// contacts, sign-out behind a confirmation, and the name editor sheet.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QWidget>

#include "TivaneKit/account.h"
#include "TivaneKit/signin.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/local_state.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace tivane::ui {

class AccountPending;
class ToneLabel;

class AccountModel {
 public:
  virtual ~AccountModel() = default;
  virtual const std::optional<kit::Account>& account() const = 0;
  virtual std::optional<kit::User> user() const = 0;
  virtual std::optional<std::string> developmentBase() const = 0;
  // `done` gets none on success, else the text to show under the field.
  virtual void changeName(const std::string& name,
                          std::function<void(std::optional<std::string>)> done) = 0;
  virtual void signOut() = 0;
  // Loading the account: the reason it failed, whether a load runs, and the
  // placeholder's Try again.
  virtual const std::optional<std::string>& accountUnavailable() const;
  virtual bool isRefreshing() const { return false; }
  virtual void refresh() {}
  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

struct AccountTexts {
  std::string plan;
  std::optional<std::string> status;  // the badge, only with a plan id
  bool statusActive = false;
  std::string access;
  std::string lead;
  static AccountTexts of(const kit::Account& a);
};

class NameEditor : public QDialog {
 public:
  NameEditor(AccountModel& model, const std::string& current, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* problemLabel() const { return problemLabel_; }
  std::optional<std::string> problem() const;
  bool saving() const { return saving_.value(); }
  void reject() override;

 private:
  void save();
  void refresh();
  AccountModel& model_;
  LocalState<std::optional<std::string>> problem_;
  LocalState<bool> saving_;
  QLineEdit* field_;
  QLabel* problemLabel_;
  QWidget* problemRow_;
  QPushButton* cancel_;
  QPushButton* save_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

class AccountView : public QWidget {
 public:
  explicit AccountView(AccountModel& model, QWidget* parent = nullptr);
  QPushButton* button(const std::string& text) const;
  QMessageBox* signOutConfirmation() const { return confirm_; }
  NameEditor* nameEditor() const { return editor_; }
  // Without an account: the cannot-load card over the loading placeholder.
  AccountPending& pending() const { return *pending_; }
  std::vector<std::string> texts() const;
  // Pasteboard writes go here in tests; the clipboard otherwise.
  std::function<void(const std::string&)> copy;
  std::function<void(const std::string&)> openUrl;
  // The preferences card, shown between the profile and the contacts.
  void setPreferences(QWidget* card);
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  double contactTop() const;
  AccountModel& model_;
  QWidget* preferences_ = nullptr;
  LocalState<bool> wechatCopied_;
  QMessageBox* confirm_;
  AccountPending* pending_;
  NameEditor* editor_ = nullptr;
  std::vector<QPushButton*> buttons_;
  int copyToken_ = 0;
};

}  // namespace tivane::ui

namespace tivane::ui {

// What the password editor asks of the model.
class PasswordModel {
 public:
  struct Failure {
    std::string message;
    std::optional<std::string> code;  // the service's error code
  };
  virtual ~PasswordModel() = default;
  virtual std::string email() const = 0;
  virtual void changePassword(const kit::PasswordProof& proof, const std::string& newPassword,
                              const std::string& confirmation,
                              std::function<void(std::optional<Failure>)> done) = 0;
  virtual void requestPasswordCode(std::function<void(std::optional<std::string>)> done) = 0;
};

class PasswordEditor : public QDialog {
 public:
  enum Field { current = 0, code = 1, fresh = 2, confirm = 3 };
  PasswordEditor(PasswordModel& model, bool hasPassword, std::function<void()> saved,
                 QWidget* parent = nullptr);
  QLineEdit* field(Field f) const { return fields_[f]; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* proofLink() const { return link_; }
  bool codeMode() const { return codeMode_; }
  bool canSave() const;
  // The problem, else the code mode's status line; none when blank.
  std::optional<std::string> messageLine() const;
  void reject() override;

 private:
  void refresh();
  void sendCode();
  void save();
  PasswordModel& model_;
  std::function<void()> saved_;
  bool hasPassword_, codeMode_ = false, sendingCode_ = false, saving_ = false;
  std::optional<std::string> problem_;
  QLineEdit* fields_[4] = {};
  QWidget* rows_[4] = {};
  QLabel* proofLabel_;
  ToneLabel* message_;
  QWidget* messageSymbol_;
  QPushButton* link_;
  QPushButton* cancel_;
  QPushButton* save_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace tivane::ui

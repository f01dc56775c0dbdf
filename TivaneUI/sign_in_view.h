#pragma once

// Pieces of the sign-in screen. The browser step opens the page the service
// names; xdg-open would also hand file: and custom schemes to whatever
// claims them, so only https pages on the service's own origins are opened.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "TivaneKit/model/sign_in_flow.h"
#include "TivaneKit/service_configuration.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/motion.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace tivane::ui {
class RecoveryCodeEditor;
class UsernameForPasswordManagers;
class RecoveryCodeTarget;
}  // namespace tivane::ui

namespace tivane::ui {

struct BrowserOpener {
  // "https://host[:port]" of the API base; https only, whatever the base.
  static std::vector<std::string> serviceOrigins(const kit::ServiceConfiguration& c);
  // An absolute https URL without user information whose origin (scheme,
  // host, port) is one of `origins`.
  static bool allowed(const std::string& url, const std::vector<std::string>& origins);
  // The opener handed to the flow: refuses what is not allowed (the flow
  // then shows the address for the person to open), else xdg-open.
  static kit::SignInFlow::Opener make(std::vector<std::string> origins);
};

// What the sign-in screen reads of the flow and the model, and the flow's
// operations it starts. The flow decides what repeated or ill-timed
// actions do; the screen only disables what would start one again.
class SignInScreen {
 public:
  using Step = kit::SignInFlow::Step;
  using Mode = kit::SignInFlow::Mode;
  using Message = kit::SignInFlow::Message;
  virtual ~SignInScreen() = default;
  virtual Step step() const = 0;
  virtual Mode mode() const = 0;
  virtual bool newAccount() const = 0;
  virtual bool reset() const = 0;
  virtual bool busy() const = 0;
  virtual bool sendingReset() const = 0;
  virtual bool resending() const = 0;
  virtual std::optional<Message> message() const = 0;
  virtual std::optional<std::string> signedOutReason() const = 0;
  virtual std::optional<std::string> developmentBase() const = 0;  // an override's base
  virtual std::string chosenEmail() const = 0;
  virtual bool showPassword() const = 0;
  virtual std::optional<std::string> browserCode() const = 0;
  virtual bool browserFailed() const = 0;
  virtual int64_t secondsUntilResend() const = 0;
  virtual bool canVerify() const = 0;
  // The typed texts.
  virtual std::string text(int field) const = 0;
  virtual void setText(int field, const std::string& value) = 0;

  virtual void choose(Mode m) = 0;
  virtual void stepBack() = 0;
  virtual void continueWithEmail() = 0;
  virtual void signInWithPassword() = 0;
  virtual void forgotPassword() = 0;
  virtual void verifyCode() = 0;
  virtual void resendCode() = 0;
  virtual void signInWithBrowser() = 0;
  virtual void openBrowserAgain() = 0;
  virtual void cancelBrowserSignIn() = 0;
  virtual void toggleShowPassword() = 0;
  // The service could not be reached at the last request.
  virtual bool serviceUnreachable() const { return false; }
  // Where a recovery code goes; none offers no recovery sheet.
  virtual RecoveryCodeTarget* recoveryCodes() { return nullptr; }
  virtual void recoveryCodeAdded() {}

  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

class SignInView : public QWidget {
 public:
  enum Field { email = 0, password = 1, code = 2, newPassword = 3 };
  struct Header {
    std::string title;
    std::optional<std::string> subtitle;
  };
  static Header header(SignInScreen::Step step, SignInScreen::Mode mode, bool newAccount,
                       bool reset);
  // The horizon's rise from the measured heights; none before the first layout.
  static std::optional<double> planetRise(double area, double content);
  static QColor messageColor(SignInScreen::Message::Kind kind);
  static std::string messageSymbol(SignInScreen::Message::Kind kind);
  // The code field's text after a write: its first six digits.
  static std::string cleanedCode(const std::string& typed) {
    return kit::SignInFlow::digits(typed);
  }

  explicit SignInView(SignInScreen& screen, QWidget* parent = nullptr);
  // The labels and buttons now on screen, for probes.
  std::vector<std::string> visibleTexts() const;
  QPushButton* button(const std::string& text) const;
  QLineEdit* field(Field f) const;
  // The hidden user-name field behind the e-mail line; none on other steps.
  QLineEdit* usernameField() const;
  // The chosen address with its "Change" button; none on other steps.
  QWidget* emailLine() const;
  // A sign-in request from the menu bar; acted on only on the first two steps.
  void requestSignIn(bool create);
  // The recovery-code sheet: offered under an error while the service
  // cannot be reached; a code taken shows "Code added".
  void enterRecoveryCode();
  RecoveryCodeEditor* recoveryEditor() const { return recovery_; }
  // The horizon's rise now, on its way (gentle) to the measured one.
  double shownRise() const;
  // A control at the top trailing corner, 12 from the top and 16 from the
  // edge (the language switch); it outlives every rebuild.
  void setCorner(QWidget* w);
  QWidget* corner() const { return corner_; }
  // The old step's picture fades over the new one after a step change.
  bool crossFading() const;
  // The scrolling column that holds the header texts and the step.
  QScrollArea* scrollArea() const { return scroll_; }
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void rebuild();
  void place();
  // The resend link's text, colour and state for the countdown now.
  void updateResend();
  // Starts a verification or a resend; the keyboard goes back to the code
  // field once it has ended with the code emptied (or, for a resend, always).
  void verify();
  void resend();
  void afterOperations();
  void focusSoon(Field f);
  QLabel* label(const std::string& text, double size, int weight, QColor color);
  QPushButton* pill(const std::string& text, bool primary, std::function<void()> action);
  QLineEdit* lineEdit(Field f, const std::string& prompt, bool secret,
                      std::function<void()> submit);
  SignInScreen& screen_;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QPointer<QPushButton> resend_;
  // An operation started here that has not ended yet, and whether it was
  // seen running (the flow may start it on a later turn).
  struct Awaited {
    bool pending = false, seen = false;
  } verifying_, resending_;
  std::vector<QWidget*> items_;
  std::vector<double> gaps_;
  std::vector<std::pair<QPushButton*, std::function<bool()>>> enablers_;
  std::optional<SignInScreen::Step> builtStep_;
  std::string builtKey_;
  double contentHeight_ = 0;
  RecoveryCodeEditor* recovery_ = nullptr;
  QWidget* corner_ = nullptr;
  UsernameForPasswordManagers* username_ = nullptr;
  AnimatedValue rise_;
  bool riseMeasured_ = false;
  AnimatedValue fade_{0};
  QWidget* fadeCover_ = nullptr;
  int clockSub_ = 0;

 public:
  ~SignInView() override;
};

}  // namespace tivane::ui

#pragma once

// The panel that opens under the menu-bar item: a header (open the app, the
// account), one state area chosen by the model's phase, and a footer (quit,
// the user's e-mail). Always dark. The state area is rebuilt from the
// model's state on every change, so it never shows anything stale; a
// rebuild waits while one of its buttons is held down.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "TivaneMac/shell_model.h"
#include "TivaneUI/counting_text.h"
#include "TivaneUI/kit/motion.h"

class QAbstractButton;
class QLabel;
class QTimer;
class QVBoxLayout;

namespace tivane::ui {

struct ShellServices;
class HelperPrompts;

// The card background: a faint fill, a border inside the edge and, with a
// glow, a tint over the upper half.
class PopoverPanel : public QWidget {
 public:
  explicit PopoverPanel(std::optional<QColor> glow, QWidget* parent = nullptr)
      : QWidget(parent), glow_(glow) {}
  const std::optional<QColor>& glow() const { return glow_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<QColor> glow_;
};

class MenuBarContent : public QWidget {
 public:
  static constexpr int kWidth = 340;
  // The planet's rim behind the content, low at the bottom edge.
  static constexpr double kRimRise = 48, kRimRadius = 900;
  MenuBarContent(ShellServices& s, QWidget* parent = nullptr);
  ~MenuBarContent() override;
  PopoverLayout layout() const { return layout_; }
  void refresh();
  // Stores the request, closes the panel and brings the main window forward.
  void openMain(std::optional<MainWindowRouter::Request> request);
  // Set by the shell: opens or fronts the main window.
  std::function<void()> openMainWindow;
  std::function<void()> quit;
  // Watched each time the panel comes on screen.
  HelperPrompts* prompts = nullptr;
  // The first button whose text is `text`, anywhere in the panel.
  QAbstractButton* button(const std::string& text) const;
  QString allText() const;
  // The allowance's amount and meter as drawn now, on their way to the account's.
  std::string allowanceText() const;
  double allowanceFraction() const;
  // Whether the panel closed by itself (Escape, focus gone to another
  // window) within the last `ms`: the click on the item that took the focus
  // away then closes it rather than opening it again.
  bool closedWithin(int ms) const;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  QWidget* statusCard();
  QWidget* locations();
  QWidget* allowance(const kit::Account& a);
  QWidget* signedOutCard();
  QWidget* unavailableCard(const std::string& reason);
  QWidget* shimmer(bool area);
  bool buttonHeld() const;

  ShellServices& s_;
  void closeByItself();
  void retranslate();
  QVBoxLayout* area_;
  QAbstractButton* chip_;
  QAbstractButton* account_;
  QAbstractButton* quit_;
  QLabel* email_;
  std::string language_;
  qint64 closedAt_ = -1;
  bool hadFocus_ = false;
  // Retries a rebuild that a held button put off.
  QTimer* heldRefresh_ = nullptr;
  PopoverLayout layout_;
  std::unique_ptr<LiveAccountUpdates> live_;
  bool onScreen_ = false;
  // The allowance counts and its meter grows from what they showed before
  // the account changed, across the rebuilds of the state area.
  std::optional<CountingText> amount_;
  int64_t amountQuota_ = 0;
  AnimatedValue meter_;
  QPointer<QLabel> amountLabel_;
  QPointer<QWidget> meterBar_;
  // One more frame once both are over: the amount comes to rest on its figure.
  bool allowanceSettling_ = false;
  int clockSub_ = 0;
};

}  // namespace tivane::ui

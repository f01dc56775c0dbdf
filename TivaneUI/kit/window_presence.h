#pragma once

// Whether the window that hosts a view tree is really visible: not closing,
// screens awake and session active, the window alive, shown, not minimised
// and exposed (not fully covered). Views below read onScreen() and pause
// continuous work while it is false. Main thread only.

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>

class QWidget;

namespace tivane::ui {

class WindowPresence : public QObject {
 public:
  WindowPresence();
  ~WindowPresence() override;

  bool onScreen() const { return onScreen_; }
  // Binds to a top-level window, or to none; the same window twice changes nothing.
  void attach(QWidget* window);
  QWidget* window() const { return window_; }
  // Screens asleep or the session inactive; the last report wins.
  void setAsleep(bool asleep);
  // Called only when onScreen() changes.
  void onChange(std::function<void(bool)> listener);
  // Recomputes from the window's state.
  void update(bool closing = false);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool onScreen_ = true;
  bool asleep_ = false;
  QPointer<QWidget> window_;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace tivane::ui

#pragma once

// Whether the window that hosts a view tree is really visible: not closing,
// screens awake and session active, the window alive, shown, not minimised
// and exposed (not fully covered). Views below read onScreen() and pause
// continuous work while it is false. Main thread only.

#include <cstdint>
#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>

#include <QWidget>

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
  // `owner`: the view that listens, whose listener goes with it; none for
  // one that lives as long as the presence.
  void onChange(QObject* owner, std::function<void(bool)> listener);
  size_t listenerCount() const;
  // Recomputes from the window's state.
  void update(bool closing = false);
  // The presence attached to a widget's window, if any.
  static WindowPresence* of(const QWidget* widget);
  // Every presence bound to a window.
  static void forEach(const std::function<void(WindowPresence&)>& f);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void track();
  void unregister();
  friend class OcclusionFilter;

  bool onScreen_ = true;
  bool asleep_ = false;
  // Fully covered by other windows, as the X server reports it.
  bool occluded_ = false;
  uintptr_t tracked_ = 0;
  QPointer<QWidget> window_;
  // The registry's key, kept apart: `window_` is null once the window is gone.
  const QWidget* registered_ = nullptr;
  struct Listener {
    QPointer<QObject> owner;
    bool owned = false;
    std::function<void(bool)> listener;
    bool gone() const { return owned && owner.isNull(); }
  };
  std::vector<Listener> listeners_;
};

// Whether continuous work for a widget should run: it is shown and its
// window is on screen (by its presence when it has one, else exposed and not
// minimised).
bool widgetOnScreen(const QWidget* widget);

}  // namespace tivane::ui

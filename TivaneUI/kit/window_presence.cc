#include "TivaneUI/kit/window_presence.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace tivane::ui {

WindowPresence::WindowPresence() = default;

WindowPresence::~WindowPresence() {
  if (window_) {
    window_->removeEventFilter(this);
    if (window_->windowHandle()) window_->windowHandle()->removeEventFilter(this);
  }
}

void WindowPresence::attach(QWidget* window) {
  if (window == window_.data()) return;
  if (window_) {
    window_->removeEventFilter(this);
    if (window_->windowHandle()) window_->windowHandle()->removeEventFilter(this);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    // Exposure is known to the platform window, which exists once shown.
    if (window_->windowHandle()) window_->windowHandle()->installEventFilter(this);
  }
  update(false);
}

void WindowPresence::setAsleep(bool asleep) {
  asleep_ = asleep;
  update(false);
}

void WindowPresence::onChange(std::function<void(bool)> listener) {
  listeners_.push_back(std::move(listener));
}

void WindowPresence::update(bool closing) {
  bool on = !closing && !asleep_ && window_ && window_->isVisible() && !window_->isMinimized();
  if (on) {
    QWindow* w = window_->windowHandle();
    on = w != nullptr && w->isExposed();
  }
  if (on == onScreen_) return;
  onScreen_ = on;
  for (auto& l : listeners_) l(on);
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      if (watched == window_ && window_->windowHandle()) {
        window_->windowHandle()->removeEventFilter(this);
        window_->windowHandle()->installEventFilter(this);
      }
      update(false);
      break;
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
      update(false);
      break;
    case QEvent::Close:
      update(true);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace tivane::ui

#include "TivaneUI/kit/window_presence.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "TivaneUI/kit/frame_clock.h"

namespace tivane::ui {

// Qt does not mark a window that others cover entirely as unexposed; the X
// server says so in VisibilityNotify events, which arrive once we add visibility changes to the
// window's event mask. The event is read by its fixed wire layout: type 15 (the top bit flags a
// sent event), the window at offset 4, the state at offset 8 (2 = fully obscured).
class OcclusionFilter : public QAbstractNativeEventFilter {
 public:
  static OcclusionFilter& shared() {
    static OcclusionFilter f;
    return f;
  }
  void add(uintptr_t window, WindowPresence* p) {
    selectVisibility(static_cast<uint32_t>(window));
    if (!installed_ && QCoreApplication::instance()) {
      QCoreApplication::instance()->installNativeEventFilter(this);
      installed_ = true;
    }
    byWindow_[window].insert(p);
  }
  void remove(uintptr_t window, WindowPresence* p) {
    auto it = byWindow_.find(window);
    if (it == byWindow_.end()) return;
    it->second.erase(p);
    if (it->second.empty()) byWindow_.erase(it);
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || message == nullptr) return false;
    const auto* ev = static_cast<const uint8_t*>(message);
    constexpr uint8_t kVisibilityNotify = 15;
    if ((ev[0] & 0x7f) != kVisibilityNotify) return false;
    uint32_t window = 0;
    std::memcpy(&window, ev + 4, sizeof window);
    auto it = byWindow_.find(window);
    if (it == byWindow_.end()) return false;
    const bool occluded = ev[8] == 2;
    // Copy: a listener may detach a presence.
    const std::set<WindowPresence*> targets = it->second;
    for (WindowPresence* p : targets) {
      p->occluded_ = occluded;
      p->update(false);
    }
    return false;
  }

 private:
  // Adds VisibilityChange to the mask Qt chose, keeping the rest of it.
  static void selectVisibility(uint32_t window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (c == nullptr) return;
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (a == nullptr) return;
    const uint32_t mask = a->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    free(a);
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }
  bool installed_ = false;
  std::map<uintptr_t, std::set<WindowPresence*>> byWindow_;
};

namespace {
// Presences by the window they watch; one entry per tracked window.
std::map<const QWidget*, WindowPresence*>& registry() {
  static std::map<const QWidget*, WindowPresence*> r;
  return r;
}
}  // namespace

WindowPresence::WindowPresence() = default;

WindowPresence* WindowPresence::of(const QWidget* widget) {
  if (widget == nullptr) return nullptr;
  auto it = registry().find(widget->window());
  return it == registry().end() ? nullptr : it->second;
}

void WindowPresence::forEach(const std::function<void(WindowPresence&)>& f) {
  // Copy: a callback may attach or detach.
  std::vector<WindowPresence*> all;
  for (auto& [w, p] : registry()) all.push_back(p);
  for (WindowPresence* p : all) f(*p);
}

bool widgetOnScreen(const QWidget* w) {
  if (w == nullptr || !w->isVisible()) return false;
  if (WindowPresence* p = WindowPresence::of(w)) return p->onScreen();
  const QWidget* top = w->window();
  const QWindow* h = top->windowHandle();
  // A widget rendered offscreen without a window (grab, tests) counts as shown.
  return h == nullptr || (h->isExposed() && !top->isMinimized());
}

void WindowPresence::track() {
  if (tracked_) OcclusionFilter::shared().remove(tracked_, this);
  tracked_ = 0;
  occluded_ = false;
  if (window_ && window_->windowHandle() && QGuiApplication::platformName() == "xcb") {
    tracked_ = static_cast<uintptr_t>(window_->windowHandle()->winId());
    OcclusionFilter::shared().add(tracked_, this);
  }
}

void WindowPresence::unregister() {
  auto it = registry().find(registered_);
  if (it != registry().end() && it->second == this) registry().erase(it);
  registered_ = nullptr;
}

WindowPresence::~WindowPresence() {
  unregister();
  if (tracked_) OcclusionFilter::shared().remove(tracked_, this);
  if (window_) {
    window_->removeEventFilter(this);
    if (window_->windowHandle()) window_->windowHandle()->removeEventFilter(this);
  }
}

void WindowPresence::attach(QWidget* window) {
  if (window == window_.data()) return;
  if (window_) {
    QObject::disconnect(window_, nullptr, this, nullptr);
    window_->removeEventFilter(this);
    if (window_->windowHandle()) window_->windowHandle()->removeEventFilter(this);
  }
  unregister();
  window_ = window;
  if (window_) {
    registry()[registered_ = window_.data()] = this;
    // A window that goes first takes its entry with it.
    QObject::connect(window_, &QObject::destroyed, this, [this] { unregister(); });
  }
  if (window_) {
    window_->installEventFilter(this);
    // Exposure is known to the platform window, which exists once shown.
    if (window_->windowHandle()) window_->windowHandle()->installEventFilter(this);
  }
  track();
  update(false);
}

void WindowPresence::setAsleep(bool asleep) {
  asleep_ = asleep;
  update(false);
}

void WindowPresence::onChange(QObject* owner, std::function<void(bool)> listener) {
  std::erase_if(listeners_, [](const Listener& l) { return l.gone(); });
  listeners_.push_back({owner, owner != nullptr, std::move(listener)});
}

size_t WindowPresence::listenerCount() const {
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                           [](const Listener& l) { return !l.gone(); }));
}

void WindowPresence::update(bool closing) {
  bool on = !closing && !asleep_ && window_ && window_->isVisible() && !window_->isMinimized();
  if (on) {
    QWindow* w = window_->windowHandle();
    on = w != nullptr && w->isExposed() && !occluded_;
  }
  if (on == onScreen_) return;
  onScreen_ = on;
  std::erase_if(listeners_, [](const Listener& l) { return l.gone(); });
  // A listener may add others; only those present now hear this change.
  const auto now = listeners_;
  for (const auto& l : now)
    if (!l.gone()) l.listener(on);
  // The frame clock stops once no animating view is on screen and asks
  // again only when told: a window that comes back finishes what it was
  // animating (a cross-fade's cover would otherwise stay up half-faded).
  FrameClock::shared().reevaluate();
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      if (watched == window_ && window_->windowHandle()) {
        window_->windowHandle()->removeEventFilter(this);
        window_->windowHandle()->installEventFilter(this);
        track();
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

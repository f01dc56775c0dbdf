#pragma once

// Listeners of a model's change signal, each tied to the view that listens:
// a view that is gone is skipped and dropped, so a model that outlives its
// pages never calls into a destroyed one. Main thread only.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

namespace tivane::ui {

class ChangeListeners {
 public:
  void add(QObject* owner, std::function<void()> listener) {
    // Views come and go (a page per visit): the gone ones' entries go too.
    std::erase_if(listeners_, [](const Entry& e) { return e.owner.isNull(); });
    listeners_.push_back({owner, std::move(listener)});
  }
  void notify() {
    std::erase_if(listeners_, [](const Entry& e) { return e.owner.isNull(); });
    // A listener may add others; only those present now are called.
    const auto now = listeners_;
    for (const auto& e : now)
      if (!e.owner.isNull()) e.listener();
  }
  // The listeners whose view is still there.
  size_t size() const {
    return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                             [](const Entry& e) { return !e.owner.isNull(); }));
  }

 private:
  struct Entry {
    QPointer<QObject> owner;
    std::function<void()> listener;
  };
  std::vector<Entry> listeners_;
};

// A source of change announcements for views: each listener lives as long
// as the view that added it.
class Announcer {
 public:
  void onChange(QObject* owner, std::function<void()> listener) {
    listeners_.add(owner, std::move(listener));
  }
  size_t listenerCount() const { return listeners_.size(); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

}  // namespace tivane::ui

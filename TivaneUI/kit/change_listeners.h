#pragma once

// Listeners of a model's change signal, each tied to the view that listens:
// a view that is gone is skipped and dropped, so a model that outlives its
// pages never calls into a destroyed one. Main thread only.

#include <functional>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

namespace tivane::ui {

class ChangeListeners {
 public:
  void add(QObject* owner, std::function<void()> listener) {
    listeners_.push_back({owner, std::move(listener)});
  }
  void notify() {
    std::erase_if(listeners_, [](const Entry& e) { return e.owner.isNull(); });
    // A listener may add others; only those present now are called.
    const auto now = listeners_;
    for (const auto& e : now)
      if (!e.owner.isNull()) e.listener();
  }
  size_t size() const { return listeners_.size(); }

 private:
  struct Entry {
    QPointer<QObject> owner;
    std::function<void()> listener;
  };
  std::vector<Entry> listeners_;
};

}  // namespace tivane::ui

#pragma once

// A view's own small mutable state. Every write notifies, also of an equal
// value: the box does not compare. Main thread only.

#include <functional>
#include <utility>
#include <vector>

namespace tivane::ui {

template <typename Value>
class LocalState {
 public:
  explicit LocalState(Value initial) : value_(std::move(initial)) {}
  LocalState(const LocalState&) = delete;
  LocalState& operator=(const LocalState&) = delete;

  const Value& value() const { return value_; }
  // Observers hear of the change before it takes effect.
  void set(Value v) {
    for (auto& o : observers_) o();
    value_ = std::move(v);
  }
  void observe(std::function<void()> willChange) { observers_.push_back(std::move(willChange)); }

 private:
  Value value_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace tivane::ui

#include "platform/async/task.h"

namespace tivane::platform::async {

void CancelState::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, cb] : callbacks) cb();
}

uint64_t CancelState::onCancel(std::function<void()> callback) {
  uint64_t id = next_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

std::shared_ptr<CancelState> CancelState::childOf(const std::shared_ptr<CancelState>& parent) {
  auto child = std::make_shared<CancelState>();
  if (!parent) return child;
  if (parent->cancelled()) {
    child->cancel();
    return child;
  }
  std::weak_ptr<CancelState> weak = child;
  uint64_t id = parent->onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  // When the child goes first, its parent forgets it, so a long-lived parent
  // does not collect callbacks of children long gone.
  child->parent_ = parent;
  child->parentCallback_ = id;
  return child;
}

CancelState::~CancelState() {
  if (auto p = parent_.lock()) p->removeOnCancel(parentCallback_);
}

}  // namespace tivane::platform::async

/*
 * Builds contexts as a chain of immutable nodes, each pointing to its parent. Values are found by
 * walking up that chain, while cancellation runs down a separate tree of CancelState objects. A
 * node keeps the nearest cancel state at hand, so Done, Err and Deadline need no walk. WithCancel
 * uses Attach to hook a new state under the parent's, and WithDeadline adds a timer to it. The
 * cancel function, the timer and an ending parent all meet in CancelWith, where the first cause
 * wins.
 */
#include "common/context/context.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::common::context {

const error& Canceled() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(MakeError("context canceled"));
  return *e;
}

const error& DeadlineExceeded() {
  static const error* const e = new error(MakeError("context deadline exceeded"));
  return *e;
}

namespace detail {

// The tree links are weak both ways: a parent does not keep dropped children alive. The nodes hold
// the strong references.
struct CancelState : std::enable_shared_from_this<CancelState> {
  signal::done::Instance done;
  tivane::platform::sync::Mutex mu;
  error err GUARDED_BY(mu);
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);
  // Has no guard because it is written only by Attach and WithDeadline, before the new context is
  // returned.
  std::optional<clock::TimePoint> deadline;
  std::unique_ptr<clock::Timer> timer GUARDED_BY(mu);
  std::weak_ptr<CancelState> parent;
  std::size_t prune_at GUARDED_BY(mu) = 16;

  // Children that were dropped uncancelled leave expired entries; sweep them
  // whenever the list has doubled, so a long-lived parent stays bounded.
  void AddChildLocked(std::weak_ptr<CancelState> c) REQUIRES(mu) {
    // With 16 entries the next add sweeps; if 10 are still alive, the next sweep waits until the
    // list holds 20.
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const auto& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(16, children.size() * 2);
    }
    children.push_back(std::move(c));
  }

  void RemoveChild(const CancelState* c) {
    tivane::platform::sync::MutexLock lock(mu);
    std::erase_if(children, [c](const auto& w) {
      auto s = w.lock();
      return !s || s.get() == c;
    });
  }

  void CancelWith(const error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::unique_ptr<clock::Timer> t;
    {
      tivane::platform::sync::MutexLock lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      t = std::move(timer);
    }
    // Must run with mu released: a parent cancelling its children in the loop below comes back
    // through this line to lock its own mutex.
    if (auto p = parent.lock()) p->RemoveChild(this);
    if (t) t->Stop();
    // Closed only after err is set, so a waiter woken by Done finds the cause in Err.
    done.Close();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->CancelWith(why);
    }
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or own)
};

}  // namespace detail

namespace {
signal::Never& NeverDone() {
  static signal::Never never;
  return never;
}
}  // namespace

Context::Context() = default;

Context Context::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<detail::Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(n));
}

const void* Context::RawValue(const void* key) const {
  for (const detail::Node* n = node_.get(); n; n = n->parent.get()) {
    // Nodes made for cancellation have a null key, so a lookup by a key's address passes over
    // them.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

detail::CancelState* Context::Cancel() const { return node_ ? node_->cancel.get() : nullptr; }

signal::Waitable& Context::Done() const {
  auto* c = Cancel();
  return c ? static_cast<signal::Waitable&>(c->done) : NeverDone();
}

error Context::Err() const {
  auto* c = Cancel();
  if (!c) return nullptr;
  tivane::platform::sync::MutexLock lock(c->mu);
  return c->err;
}

std::optional<clock::TimePoint> Context::Deadline() const {
  auto* c = Cancel();
  return c ? c->deadline : std::nullopt;
}

namespace {

std::shared_ptr<detail::CancelState> Attach(detail::CancelState* parent_state,
                                            std::optional<clock::TimePoint> deadline) {
  auto st = std::make_shared<detail::CancelState>();
  st->deadline = deadline;
  if (parent_state) {
    if (parent_state->deadline && (!deadline || *parent_state->deadline < *deadline)) {
      st->deadline = parent_state->deadline;
    }
    tivane::platform::sync::MutexLock lock(parent_state->mu);
    // Tested under the lock that CancelWith holds while it sets err and takes the list. A new
    // child is therefore either in that list or sees the error here; none is missed.
    if (parent_state->err) {
      error why = parent_state->err;
      lock.unlock();
      st->CancelWith(why);
    } else {
      st->parent = parent_state->weak_from_this();
      parent_state->AddChildLocked(st);
    }
  }
  return st;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = Attach(parent.Cancel(), std::nullopt);
  auto n = std::make_shared<detail::Node>();
  n->parent = parent.node_;
  n->cancel = st;
  // The cancel function does not keep the state alive; once the contexts holding it are gone, the
  // call does nothing.
  std::weak_ptr<detail::CancelState> weak = st;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->CancelWith(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, clock::TimePoint deadline,
                                            clock::Clock& clk) {
  auto [ctx, cancel] = WithCancel(parent);
  auto* st = ctx.Cancel();
  // Attach may have copied an earlier deadline from the parent, and that one stays.
  if (!st->deadline || deadline < *st->deadline) st->deadline = deadline;
  std::weak_ptr<detail::CancelState> weak = st->weak_from_this();
  clock::Duration left = deadline - clk.Now();
  if (left <= clock::Duration::zero()) {
    st->CancelWith(DeadlineExceeded());
  } else {
    // The state owns the timer, so a strong pointer in the callback would form a cycle.
    auto timer = clk.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->CancelWith(DeadlineExceeded());
    });
    tivane::platform::sync::MutexLock lock(st->mu);
    // The state may have ended before this lock was taken. CancelWith takes the timer out only
    // once, so one stored after that would never be stopped by it.
    if (!st->err) st->timer = std::move(timer);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, clock::Duration timeout,
                                           clock::Clock& clk) {
  return WithDeadline(parent, clk.Now() + timeout, clk);
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<detail::Node>();
  n->parent = parent.node_;
  return Context(std::move(n));  // no cancel state: Done never passes
}

}  // namespace korrin::common::context

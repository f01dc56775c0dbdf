#pragma once

// A small coroutine runtime for the app: lazily started Task<T>, spawn() with
// a handle that cancels, cancellable sleep on the executor's clock, and task
// groups whose children are cancelled with their parent. Everything runs on
// one executor's thread; nothing here is thread-safe.
//
// g++ 12 mishandles some coroutine code, so: build tasks and other
// temporaries into named locals before co_await-ing them, and take a
// co_await result into a named local before branching on it (with
// -fsanitize=undefined, `if (co_await x) co_return ...` traps).
//
// A coroutine lambda must not capture: its frame refers to the closure, which
// may be gone before the frame ends. Pass what it needs as parameters.
//
// Cancellation is cooperative: cancel() marks a task and everything it
// awaits, wakes their sleeps early, and the code decides what to do (sleep
// returns quietly; isCancelled() reports it).

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/async/executor.h"

namespace tivane::platform::async {

class CancelState {
 public:
  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();
  bool cancelled() const { return cancelled_; }
  // Marks this state and runs the callbacks registered so far, once.
  void cancel();
  uint64_t onCancel(std::function<void()> callback);
  void removeOnCancel(uint64_t id) { callbacks_.erase(id); }
  // A state that is cancelled whenever this one is.
  static std::shared_ptr<CancelState> childOf(const std::shared_ptr<CancelState>& parent);

 private:
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The parent's callback that cancels this state, removed when this goes.
  std::weak_ptr<CancelState> parent_;
  uint64_t parentCallback_ = 0;
};

struct Context {
  Executor* executor = nullptr;
  std::shared_ptr<CancelState> cancel;
};

struct PromiseBase {
  Context context;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
};

template <class P>
concept HasContext = std::derived_from<P, PromiseBase>;

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto c = h.promise().continuation;
    return c ? c : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  void unhandled_exception() { error = std::current_exception(); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void return_void() {}
  void unhandled_exception() { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazily started coroutine. Awaiting it runs it with the awaiter's
// executor and cancellation.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() noexcept { return false; }
    template <HasContext P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().context = parent.promise().context;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A coroutine that frees itself when it ends; the roots of spawn() and of
// task-group children.
struct Detached {
  struct promise_type : PromiseBase {
    Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };
  std::coroutine_handle<promise_type> h;
};

}  // namespace detail

// The executor and cancellation of the running task.
struct CurrentContext {
  Context out;
  bool await_ready() noexcept { return false; }
  template <HasContext P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    out = h.promise().context;
    return false;
  }
  Context await_resume() noexcept { return out; }
};
inline CurrentContext currentContext() { return {}; }

// Whether the running task has been cancelled.
struct IsCancelled {
  bool out = false;
  bool await_ready() noexcept { return false; }
  template <HasContext P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    out = h.promise().context.cancel && h.promise().context.cancel->cancelled();
    return false;
  }
  bool await_resume() noexcept { return out; }
};
inline IsCancelled isCancelled() { return {}; }

// Sleeps `seconds` on the executor's clock; ends early, without an error,
// when the task is cancelled. A negative or NaN duration does not wait.
class Sleep {
 public:
  explicit Sleep(Seconds s) : seconds_(s) {}
  bool await_ready() const noexcept { return !(seconds_ > 0); }
  template <HasContext P>
  bool await_suspend(std::coroutine_handle<P> h) {
    Context c = h.promise().context;
    if (c.cancel && c.cancel->cancelled()) return false;
    auto st = std::make_shared<State>();
    st->h = h;
    st->context = c;
    st->timer = c.executor->postAt(c.executor->now() + seconds_, [st] {
      if (st->resumed) return;
      st->resumed = true;
      if (st->context.cancel) st->context.cancel->removeOnCancel(st->callback);
      st->h.resume();
    });
    if (c.cancel) {
      st->callback = c.cancel->onCancel([st] {
        if (st->resumed) return;
        st->resumed = true;
        st->context.executor->cancelTimer(st->timer);
        // Resumed from the loop, never from inside cancel().
        st->context.executor->post([h = st->h] { h.resume(); });
      });
    }
    return true;
  }
  void await_resume() const noexcept {}

 private:
  struct State {
    std::coroutine_handle<> h;
    Context context;
    uint64_t timer = 0;
    uint64_t callback = 0;
    bool resumed = false;
  };
  Seconds seconds_;
};
inline Sleep sleep(Seconds s) { return Sleep(s); }

// The result and cancellation of a spawned task.
template <class T>
class TaskHandle {
 public:
  struct State {
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void cancel() { s_->cancel->cancel(); }
  bool done() const { return s_->done; }
  // The result once done; rethrows the task's error.
  T get() const {
    if (!s_->done) throw std::logic_error("task has not finished");
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }

 private:
  std::shared_ptr<State> s_;
};

struct Unit {};

namespace detail {
template <class T>
Detached runRoot(Task<T> task, std::shared_ptr<typename TaskHandle<T>::State> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      st->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
}
}  // namespace detail

// Starts `task` on `executor` at its next turn.
template <class T>
auto spawn(Executor& executor, Task<T> task, std::shared_ptr<CancelState> cancel = nullptr) {
  using R = std::conditional_t<std::is_void_v<T>, Unit, T>;
  auto st = std::make_shared<typename TaskHandle<R>::State>();
  if (cancel) st->cancel = std::move(cancel);
  detail::Detached d;
  if constexpr (std::is_void_v<T>) {
    d = [](Task<void> t, std::shared_ptr<typename TaskHandle<Unit>::State> s) -> detail::Detached {
      try {
        co_await std::move(t);
        s->value.emplace();
      } catch (...) {
        s->error = std::current_exception();
      }
      s->done = true;
    }(std::move(task), st);
  } else {
    d = detail::runRoot<T>(std::move(task), st);
  }
  d.h.promise().context = Context{&executor, st->cancel};
  executor.post([h = d.h] { h.resume(); });
  return TaskHandle<R>(st);
}

// Child tasks that each deliver one event, taken in the order they finish.
// Children are cancelled with the task that made the group, or by
// cancelAll(). Await drain() before leaving the group's scope so that no
// child outlives the decision.
template <class E>
class TaskGroup {
 public:
  static constexpr size_t kMaxChildren = 1024;

  explicit TaskGroup(Context parent) : s_(std::make_shared<State>()) { s_->parent = std::move(parent); }

  void add(Task<E> child) {
    if (s_->running >= kMaxChildren) throw std::length_error("task group: too many children");
    auto cancel = CancelState::childOf(s_->parent.cancel);
    s_->children.push_back(cancel);
    ++s_->running;
    detail::Detached d = runChild(std::move(child), s_);
    d.h.promise().context = Context{s_->parent.executor, cancel};
    s_->parent.executor->post([h = d.h] { h.resume(); });
  }

  void cancelAll() {
    auto children = std::move(s_->children);
    s_->children.clear();
    for (auto& c : children) c->cancel();
  }

  // The next event, or none when every child has ended without one left.
  auto next() {
    struct Awaiter {
      std::shared_ptr<State> s;
      bool await_ready() const noexcept { return !s->events.empty() || s->running == 0; }
      void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
      std::optional<E> await_resume() {
        if (s->events.empty()) return std::nullopt;
        E e = std::move(s->events.front());
        s->events.pop_front();
        return e;
      }
    };
    return Awaiter{s_};
  }

  // Waits until every child has ended; drops their events.
  auto drain() {
    struct Awaiter {
      std::shared_ptr<State> s;
      bool await_ready() const noexcept { return s->running == 0; }
      void await_suspend(std::coroutine_handle<> h) noexcept {
        s->draining = true;
        s->waiter = h;
      }
      void await_resume() noexcept { s->events.clear(); }
    };
    return Awaiter{s_};
  }

 private:
  struct State {
    Context parent;
    size_t running = 0;
    std::deque<E> events;
    std::vector<std::shared_ptr<CancelState>> children;
    std::coroutine_handle<> waiter;
    bool draining = false;

    void wake() {
      if (!waiter) return;
      if (draining && running > 0) return;
      auto w = std::exchange(waiter, {});
      draining = false;
      parent.executor->post([w] { w.resume(); });
    }
  };

  static detail::Detached runChild(Task<E> child, std::shared_ptr<State> s) {
    std::optional<E> event;
    try {
      event.emplace(co_await std::move(child));
    } catch (...) {
      // A child that fails delivers nothing.
    }
    --s->running;
    if (event) s->events.push_back(std::move(*event));
    s->wake();
  }

  std::shared_ptr<State> s_;
};

}  // namespace tivane::platform::async

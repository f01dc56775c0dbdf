#pragma once

// Blocking work (HTTP, disk) run on a small pool of threads while the
// awaiting task waits on its executor. The result comes back on the
// executor's thread. A cancelled awaiter resumes at once with TaskCancelled;
// the work itself runs to its end on the pool and its result is dropped, so
// the work must own everything it touches.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/task.h"
#include "platform/sync/mutex.h"

namespace tivane::platform::async {

// What an awaiter throws when its task was cancelled while it waited.
class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

class OffloadPool {
 public:
  static constexpr size_t kMaxQueued = 256;
  static constexpr size_t kMaxThreads = 64;

  // `threads` start at once; while every one is busy a job starts another,
  // up to `maxThreads` (0: no more than `threads`), kept until the end.
  explicit OffloadPool(size_t threads, size_t maxThreads = 0);
  // Runs the jobs already queued, then joins the threads.
  ~OffloadPool();
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;

  // Throws std::length_error when kMaxQueued jobs already wait.
  void submit(std::function<void()> job);

 private:
  void work();
  void start() REQUIRES(mu_);

  sync::ThreadMutex mu_;
  // One permit per job and one per thread at the end. A condition variable's
  // signal can wait, in glibc, for a thread woken earlier to get a CPU, and
  // the submitter is the app's main loop.
  std::counting_semaphore<> ready_{0};
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a job
  size_t maxThreads_ = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

template <class T>
class Offload {
 public:
  Offload(OffloadPool& pool, std::function<T()> fn) : pool_(pool), st_(std::make_shared<State>()) {
    st_->fn = std::move(fn);
  }

  bool await_ready() const noexcept { return false; }

  template <HasContext P>
  bool await_suspend(std::coroutine_handle<P> h) {
    Context c = h.promise().context;
    if (c.cancel && c.cancel->cancelled()) {
      st_->cancelled = true;
      return false;
    }
    st_->h = h;
    st_->context = c;
    c.executor->holdOutside();
    try {
      pool_.submit([st = st_]() mutable {
        try {
          if constexpr (std::is_void_v<T>) {
            st->fn();
            st->value.emplace();
          } else {
            st->value.emplace(st->fn());
          }
        } catch (...) {
          st->error = std::current_exception();
        }
        // The work's captures go here, and the pool keeps no reference once
        // the result is handed over: whatever the awaiter does next cannot
        // race with this thread freeing the state.
        st->fn = nullptr;
        auto& executor = *st->context.executor;
        executor.postFromThread([st = std::move(st)] {
          if (st->resumed) return;  // the awaiter left when cancelled
          st->resumed = true;
          if (st->context.cancel) st->context.cancel->removeOnCancel(st->callback);
          st->context.executor->releaseOutside();
          st->h.resume();
        });
      });
    } catch (...) {
      c.executor->releaseOutside();
      throw;
    }
    if (c.cancel) {
      st_->callback = c.cancel->onCancel([st = st_] {
        if (st->resumed) return;
        st->resumed = true;
        st->cancelled = true;
        st->context.executor->releaseOutside();
        // Resumed from the loop, never from inside cancel().
        st->context.executor->post([h = st->h] { h.resume(); });
      });
    }
    return true;
  }

  T await_resume() {
    if (st_->cancelled) throw TaskCancelled();
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
  struct State {
    std::function<T()> fn;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::coroutine_handle<> h;
    Context context;
    uint64_t callback = 0;
    bool resumed = false;
    bool cancelled = false;
  };
  OffloadPool& pool_;
  std::shared_ptr<State> st_;
};

// Runs `fn` on `pool` and resumes the awaiter with its result or error.
template <class F>
auto offload(OffloadPool& pool, F fn) {
  using T = std::invoke_result_t<F&>;
  return Offload<T>(pool, std::function<T()>(std::move(fn)));
}

}  // namespace tivane::platform::async

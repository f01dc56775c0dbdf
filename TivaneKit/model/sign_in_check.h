#pragma once

// The proof of work of a sign-in, solved ahead of the request: the
// account's sign-in calls wait on it, and its end stops the hashing.

#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TivaneKit/model/model_account.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct ModelAccount::Check {
  Date started;
  bool done = false;
  std::optional<AuthProof> proof;
  std::vector<std::coroutine_handle<>> waiters;
  platform::async::Executor* executor = nullptr;
  // Read by the solver on the client's pool: a check nobody waits for any
  // more stops hashing at its next cancellation point.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  void discard() { stop->store(true, std::memory_order_relaxed); }
  auto wait() {
    struct Awaiter {
      Check* c;
      bool await_ready() const noexcept { return c->done; }
      void await_suspend(std::coroutine_handle<> h) { c->waiters.push_back(h); }
      std::optional<AuthProof> await_resume() const { return c->proof; }
    };
    return Awaiter{this};
  }
  void finish(std::optional<AuthProof> p) {
    done = true;
    proof = std::move(p);
    for (auto h : std::exchange(waiters, {})) executor->post([h] { h.resume(); });
  }
};

}  // namespace tivane::kit

#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/error_value.h"
#include "common/common.h"
#include "common/context/context.h"
#include "common/task/pool.h"

namespace korrin::common::task {

using Function = std::function<error()>;

// "cannot start a task": no thread (or other task) could be made for the
// work; the flow that asked is refused and the process goes on. Compared by
// identity.
const error& ErrNoTask();

// Runs every function at once, each on a task of its own, and waits for the
// first of: a function failing (its error), the context ending (the context's
// error), or all of them succeeding (no error). Later errors are dropped.
//
// An early return does not stop the functions still running: they keep what
// they captured, so they must not refer to the caller's locals. A function
// that cannot be started, or that runs out of tasks itself, fails with
// ErrNoTask.
error Run(const Context& ctx, std::vector<Function> functions);

template <class... F>
requires(std::convertible_to<F, Function>&&...) error Run(const Context& ctx, F&&... functions) {
  std::vector<Function> v;
  v.reserve(sizeof...(functions));
  (v.emplace_back(std::forward<F>(functions)), ...);
  return Run(ctx, std::move(v));
}

// Runs first; when it fails, returns its error, else runs second.
Function OnSuccess(Function first, Function second);

namespace detail {
template <class T>
error CloseObject(T* obj) {
  if constexpr (std::is_base_of_v<Object, T>) {
    return common::Close(static_cast<Object*>(obj));
  } else if constexpr (std::is_base_of_v<Closable, T>) {
    return obj ? obj->Close() : nullptr;
  } else {
    return nullptr;  // nothing to close
  }
}
}  // namespace detail

// A function that closes the object the way the core's generic close does:
// Close when the object is closable, else success. The function keeps the
// object alive.
template <class T>
Function Close(std::shared_ptr<T> obj) {
  return [obj = std::move(obj)] { return detail::CloseObject(obj.get()); };
}
// The same for an object that the caller keeps alive until the function ran.
template <class T>
Function Close(T* obj) {
  return [obj] { return detail::CloseObject(obj); };
}

}  // namespace korrin::common::task

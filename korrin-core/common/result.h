#pragma once

#include <cassert>
#include <concepts>
#include <optional>
#include <utility>

#include "common/errors/error_value.h"

namespace korrin {

// A value or an error, never both. Check ok() before touching the value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT: implicit, as a return value
  template <class E>
    requires std::convertible_to<E, error> && (!std::convertible_to<E, T>)
  Result(E e) : err_(std::move(e)) {  // NOLINT
    assert(err_ && "a Result made from an error needs one");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const error& err() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  error err_;
};

}  // namespace korrin

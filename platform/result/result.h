#pragma once

// A value or the error that prevented it, never both. Each layer names its
// own error type E (the core's error, a TLS or DNS Error, an ML-KEM Status)
// through an alias of this one template.

#include <cassert>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace tivane::platform {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  template <class U>
  Result(U error)  // NOLINT
      requires(std::convertible_to<U, E> && !std::convertible_to<U, T>)
      : err_(std::move(error)) {
    // An error that can test false (a null error) would be a failure without a cause.
    if constexpr (std::is_constructible_v<bool, const E&>) {
      assert(static_cast<bool>(err()) && "a Result made from an error needs one");
    }
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The error. On success, the error type's own "none" (its default value)
  // where it has one; an error type without a default has none to give.
  const E& err() const {
    if constexpr (kHasNone) {
      return err_;
    } else {
      assert(!ok() && "err() of a Result that holds a value");
      return *err_;
    }
  }

  // Throws std::bad_optional_access when !ok().
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  static constexpr bool kHasNone = std::is_default_constructible_v<E>;
  std::optional<T> value_;
  // A plain member holding the none on success where the type has one.
  std::conditional_t<kHasNone, E, std::optional<E>> err_{};
};

}  // namespace tivane::platform

#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/error_value.h"

namespace korrin::common::serial {

template <class T>
std::string ToString(const T& v);

namespace detail {

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string FormatDouble(double d);

}  // namespace detail

// The text form of a value: absent values give the empty text, texts themselves,
// values with a String() their own form, errors their text, numbers decimal,
// booleans "true"/"false", lists their elements separated by blanks in brackets.
// A type may also offer a free function KorrinToString(const T&) found by ADL.
template <class T>
std::string ToString(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (!v) return {};
    }
    return std::string(std::string_view(v));
  } else if constexpr (std::is_base_of_v<ErrorValue, T>) {
    return v.Error();
  } else if constexpr (requires { v.String(); }) {
    return std::string(v.String());
  } else if constexpr (requires { KorrinToString(v); }) {
    return KorrinToString(v);
  } else if constexpr (detail::IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) return {};
    return ToString(*v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return {};
    return ToString(*v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<T>>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::FormatDouble(static_cast<double>(v));
  } else if constexpr (std::ranges::range<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += ToString(e);
    }
    out += ']';
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type: give it String()");
  }
}

// A value kept for rendering later, so that a message costs text only when shown.
class AnyValue {
 public:
  AnyValue() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, AnyValue>)
  AnyValue(T&& v) {  // NOLINT: implicit on purpose, message parts convert silently
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::nullptr_t>) {
      if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
        if (!v) return;
      }
      v_ = std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, bool>) {
      v_ = Held{std::make_shared<Holder<bool>>(v)};
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      v_ = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      v_ = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_convertible_v<const D&, error>) {
      v_ = error(v);
    } else {
      v_ = Held{std::make_shared<Holder<D>>(std::forward<T>(v))};
    }
  }

  std::string ToString() const;

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual std::string Render() const = 0;
  };
  template <class D>
  struct Holder final : HolderBase {
    template <class U>
    explicit Holder(U&& u) : value(std::forward<U>(u)) {}
    std::string Render() const override { return serial::ToString(value); }
    D value;
  };
  struct Held {
    std::shared_ptr<const HolderBase> h;
  };

  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, error, Held> v_;
};

template <>
inline std::string ToString<AnyValue>(const AnyValue& v) {
  return v.ToString();
}

// The text forms of all values joined with no separator.
template <class... Ts>
std::string Concat(const Ts&... vs) {
  std::string out;
  ((out += ToString(vs)), ...);
  return out;
}

std::string ConcatValues(const std::vector<AnyValue>& parts);

}  // namespace korrin::common::serial

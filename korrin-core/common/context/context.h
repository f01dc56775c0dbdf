#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/signal/waitable.h"

namespace korrin::common::context {

// A typed key; each key is one static object and is compared by address.
template <class T>
struct Key {
  const char* name;
};

// The errors a context ends with; callers compare against these very values.
const error& Canceled();          // "context canceled"
const error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

// Values, cancellation, deadline and a done signal that travel with a flow.
// Copying is cheap (one shared pointer); a context is immutable: the With...
// functions make children. Safe to use from any thread.
class Context {
 public:
  // The empty context: no values, never ends.
  Context();

  template <class T>
  Context WithValue(const Key<T>& key, T value) const {
    return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
  }

  // The nearest value stored under the key, or null.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(RawValue(&key));
  }

  // Passable once the context is cancelled or its deadline has passed.
  signal::Waitable& Done() const;
  // None while the context lives; Canceled() or DeadlineExceeded() after.
  error Err() const;
  std::optional<clock::TimePoint> Deadline() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, clock::TimePoint,
                                                                clock::Clock&);
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}

  Context WithRawValue(const void* key, std::shared_ptr<const void> value) const;
  const void* RawValue(const void* key) const;
  detail::CancelState* Cancel() const;

  std::shared_ptr<const detail::Node> node_;
};

inline Context Background() { return Context(); }

using CancelFunc = std::function<void()>;

// A child that ends when its cancel function is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline, measured on the given clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, clock::TimePoint deadline,
                                            clock::Clock& clk = clock::System());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, clock::Duration timeout,
                                           clock::Clock& clk = clock::System());
// A child with the parent's values that never ends: neither the parent's
// cancellation nor its deadline reaches it. For work that must outlive the
// request that started it.
Context WithoutCancel(const Context& parent);

}  // namespace korrin::common::context

namespace korrin {
using common::context::Context;
}

#pragma once

// ctx holds keys of values a flow carries in its context; the context itself
// is common/context.

#include <cstdint>

#include "common/context/context.h"

namespace korrin::common::ctx {

// The session id of a flow, for the log; 0 means none.
using ID = std::uint32_t;

inline constexpr context::Key<ID> kIDKey{"session id"};

inline Context ContextWithID(const Context& c, ID id) { return c.WithValue(kIDKey, id); }

inline ID IDFromContext(const Context& c) {
  const ID* id = c.Value(kIDKey);
  return id ? *id : 0;
}

}  // namespace korrin::common::ctx

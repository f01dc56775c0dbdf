#pragma once

// ctx holds keys of values a flow carries in its context; the context itself
// is common/context.

#include "common/context/context.h"

namespace korrin::common::ctx {

// "cone": full-cone UDP is on for flows of this core instance. Set by the
// instance at creation; read by XUDP ids, inbound UDP workers and VLESS.
inline constexpr context::Key<bool> kConeKey{"cone"};

inline bool ConeFromContext(const Context& c) {
  const bool* v = c.Value(kConeKey);
  return v && *v;
}

}  // namespace korrin::common::ctx

#pragma once

#include <functional>

#include "common/base/error_value.h"
#include "common/net/raw_conn.h"

namespace korrin::transport::internet {

// One descriptor access for the whole core: each function runs while the
// connection is guaranteed open; after Close they fail with ErrClosed and do
// not run fn. fn must not keep the descriptor.
using RawConn = common::net::RawConn;
using FdRawConn = common::net::FdRawConn;

// Implemented by connections and listeners that sit on a descriptor, and by
// wrappers that pass it through.
class HasRawConn {
 public:
  virtual ~HasRawConn() = default;
  virtual RawConn& SyscallConn() = 0;
};

// The raw access of an object, or null when it sits on no descriptor.
template <class T>
RawConn* SyscallConnOf(T& obj) {
  auto* h = dynamic_cast<HasRawConn*>(&obj);
  return h ? &h->SyscallConn() : nullptr;
}

}  // namespace korrin::transport::internet

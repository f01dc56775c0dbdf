#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/stats/counter.h"

namespace korrin::common::buf {

// A stream connection that counts the bytes it moves into statistics counters
// and otherwise passes every call to an inner connection. NewReader and
// NewWriter look through it to reach the socket (vectored reads, gather
// writes) and take the counting over, so that every byte is counted once.
// The counted connection of the transport layer implements it.
class CountedStream {
 public:
  virtual ~CountedStream() = default;
  virtual const std::shared_ptr<net::Conn>& CountedInner() const = 0;
  // Either counter may be null.
  virtual const std::shared_ptr<common::stats::Counter>& CountedReads() const = 0;
  virtual const std::shared_ptr<common::stats::Counter>& CountedWrites() const = 0;
};

}  // namespace korrin::common::buf

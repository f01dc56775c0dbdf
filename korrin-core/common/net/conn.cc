/*
 * Keeps one shared timeout error and one closed error for callers to compare against, and finds a
 * connection's optional abilities at run time by dynamic_cast.
 */
#include "common/net/conn.h"

namespace korrin::common::net {

const error& ErrDeadline() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(MakeError(ErrorCode::kTimeout, "i/o timeout"));
  return *e;
}

const error& ErrClosed() {
  static const error* const e =
      new error(MakeError(ErrorCode::kClosed, "use of closed network connection"));
  return *e;
}

error CloseWrite(Conn* c) {
  if (auto* h = dynamic_cast<HalfClosable*>(c)) return h->CloseWrite();
  return nullptr;
}

void WaitReadable(Conn* c) {
  if (auto* w = dynamic_cast<ReadWaitable*>(c)) (void)w->WaitReadable();
}

error Reset(Conn* c) {
  // dynamic_cast of null gives null, but the Close fallback below would dereference c.
  if (!c) return nullptr;
  if (auto* h = dynamic_cast<HalfClosable*>(c)) return h->Reset();
  return c->Close();
}

}  // namespace korrin::common::net

#include "common/net/conn.h"

namespace korrin::common::net {

const error& ErrDeadline() {
  static const error e = MakeError("i/o timeout");
  return e;
}

const error& ErrClosed() {
  static const error e = MakeError("use of closed network connection");
  return e;
}

}  // namespace korrin::common::net

#include "common/protocol/sniff_errors.h"

#include "common/errors/errors.h"

namespace korrin::common {

const error& ErrProtoNeedMoreData() {
  // Never destroyed: sniffing tasks still running at exit compare against it.
  static const error* const e =
      new error(errors::New("protocol matches, but need more data to complete sniffing"));
  return *e;
}

}  // namespace korrin::common

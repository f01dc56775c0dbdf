#pragma once

#include "common/base/error_value.h"

namespace korrin::common {

// "protocol matches, but need more data to complete sniffing": the protocol
// is recognised but its decisive part has not arrived. Compared by identity,
// like ErrNotEnoughInfo.
const error& ErrProtoNeedMoreData();

}  // namespace korrin::common

#pragma once

#include "common/base/error_value.h"
#include "platform/result/result.h"

namespace korrin {

// A value or an error, never both. Check ok() before touching the value.
template <class T>
using Result = tivane::platform::Result<T, error>;

}  // namespace korrin

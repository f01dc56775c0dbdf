#pragma once

#include <string_view>

namespace korrin {

// What kind of failure an error is, for code that must act on it (retry, fall
// back, map to an alert). The text stays what people read; callers decide on
// the code, never on the text.
enum class ErrorCode : int {
  kNone = 0,  // the error carries no code
#define KORRIN_ERROR(label, value) k##label = value,
#include "common/base/error_list.h"
#undef KORRIN_ERROR
};

// "Eof", "TlsDecode", ...; "None" for kNone and unknown values.
std::string_view ErrorCodeName(ErrorCode code);

}  // namespace korrin

#pragma once

// The short reliability code of an error and the reason of a drop, as the
// reliability telemetry records them. Pure.

#include <string>

#include "TivaneKit/error.h"
#include "TivaneKit/reliability.h"

namespace tivane::kit {

struct ReliabilityCode {
  static std::string of(LocalFailure failure);
  static std::string of(const TivaneError& error);
  static DropReason reason(const TivaneError& error, bool moving, bool unhealthy);
  // Whether nothing will recover a connection that ended with `error`.
  static bool finalDrop(const TivaneError& error);
};

}  // namespace tivane::kit

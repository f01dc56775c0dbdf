#pragma once

#include <string>

namespace korrin::common::task {

// Inside a catch: the text of the exception being handled, for the log line
// of the flow it ends.
std::string CurrentExceptionText();

}  // namespace korrin::common::task

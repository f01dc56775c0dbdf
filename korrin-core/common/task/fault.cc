/*
 * Recovers an exception's text by rethrowing it; with none being handled, throw calls
 * std::terminate.
 */
#include "common/task/fault.h"

#include <exception>

namespace korrin::common::task {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace korrin::common::task

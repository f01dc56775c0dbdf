#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error_code.h"

namespace korrin {

// The interface of every error value; an error is a shared pointer to one, and
// a null pointer means success. Shared error values are compared by identity.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  std::string Error() const { return Text(); }
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
  // The core code of this value itself, kNone for most; see CodeOf.
  virtual ErrorCode CoreCode() const { return ErrorCode::kNone; }

 protected:
  virtual std::string Text() const = 0;
};

using error = std::shared_ptr<const ErrorValue>;

// A plain error with a fixed text, for values outside the core's own record.
error MakeError(std::string text);
// The same with a code.
error MakeError(ErrorCode code, std::string text);
// The text of an errno value with the operation that failed ("open x: No such file").
error SystemError(std::string_view op, int errnum);
// The errno that a SystemError carries, 0 for any other error.
int ErrnoOf(const error& e);

// True when target is e or any error that e wraps (identity of shared values).
bool Is(const error& e, const error& target);

// The first code along e and the errors it wraps; kNone when none has one
// (and for no error).
ErrorCode CodeOf(const error& e);
// True when e or an error it wraps has the code.
bool HasCode(const error& e, ErrorCode code);

namespace io {
// These shared values carry kEof, kUnexpectedEof and kClosedPipe.
// End of a stream before any byte of the next item.
const error& ErrEOF();
// End of a stream inside an item.
const error& ErrUnexpectedEOF();
// Read or write on a closed pipe.
const error& ErrClosedPipe();
}  // namespace io

}  // namespace korrin

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korrin {

// The interface of every error value; an error is a shared pointer to one, and
// a null pointer means success. Shared error values are compared by identity.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  std::string Error() const { return Text(); }
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }

 protected:
  virtual std::string Text() const = 0;
};

using error = std::shared_ptr<const ErrorValue>;

// A plain error with a fixed text, for values outside the core's own record.
error MakeError(std::string text);
// The text of an errno value with the operation that failed ("open x: No such file").
error SystemError(std::string_view op, int errnum);
// The errno that a SystemError carries, 0 for any other error.
int ErrnoOf(const error& e);

// True when target is e or any error that e wraps (identity of shared values).
bool Is(const error& e, const error& target);

namespace io {
// End of a stream before any byte of the next item.
const error& ErrEOF();
// End of a stream inside an item.
const error& ErrUnexpectedEOF();
// Read or write on a closed pipe.
const error& ErrClosedPipe();
}  // namespace io

}  // namespace korrin

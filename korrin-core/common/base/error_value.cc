/*
 * Builds the error values passed around as shared pointers and answers questions about them by
 * walking from an error through Unwrap to the null pointer that ends the chain. One kind of value
 * holds a fixed text with a code, the other an errno with its operation; neither wraps a cause, so
 * each ends a chain. The lookups differ in what stops the walk: identity, dynamic type or code.
 */
#include "common/base/error_value.h"

#include <cstring>

namespace korrin {
namespace {

class TextError final : public ErrorValue {
 public:
  TextError(ErrorCode code, std::string t) : code_(code), text_(std::move(t)) {}
  ErrorCode CoreCode() const override { return code_; }

 protected:
  std::string Text() const override { return text_; }

 private:
  ErrorCode code_;
  std::string text_;
};

class ErrnoError final : public ErrorValue {
 public:
  ErrnoError(std::string_view op, int e) : op_(op), errnum_(e) {}
  int errnum() const { return errnum_; }

 protected:
  std::string Text() const override {
    char buf[128];
    // The returned pointer is the message; it may be a static string, in which case buf stays
    // unused, so buf must not be read directly.
    const char* msg = strerror_r(errnum_, buf, sizeof buf);
    if (op_.empty()) return msg;
    return op_ + ": " + msg;
  }

 private:
  std::string op_;
  int errnum_;
};

}  // namespace

error MakeError(std::string text) { return MakeError(ErrorCode::kNone, std::move(text)); }

error MakeError(ErrorCode code, std::string text) {
  return std::make_shared<TextError>(code, std::move(text));
}

std::string_view ErrorCodeName(ErrorCode code) {
  // The cases come from the shared list, so a new code gets its name without an edit here.
  switch (code) {
#define KORRIN_ERROR(label, value) \
  case ErrorCode::k##label:        \
    return #label;
#include "common/base/error_list.h"
#undef KORRIN_ERROR
    case ErrorCode::kNone:
      break;
  }
  return "None";
}

error SystemError(std::string_view op, int errnum) {
  return std::make_shared<ErrnoError>(op, errnum);
}

int ErrnoOf(const error& e) {
  for (error cur = e; cur; cur = cur->Unwrap()) {
    if (auto* s = dynamic_cast<const ErrnoError*>(cur.get())) return s->errnum();
  }
  return 0;
}

bool Is(const error& e, const error& target) {
  for (error cur = e; cur; cur = cur->Unwrap()) {
    // This compares pointers, so two errors with equal text still differ. A null e gives false
    // even for a null target.
    if (cur == target) return true;
  }
  return false;
}

ErrorCode CodeOf(const error& e) {
  for (error cur = e; cur; cur = cur->Unwrap()) {
    // The outermost code wins: a kTimeout error wrapping an EOF yields kTimeout here, while
    // HasCode finds both.
    if (ErrorCode c = cur->CoreCode(); c != ErrorCode::kNone) return c;
  }
  return ErrorCode::kNone;
}

bool HasCode(const error& e, ErrorCode code) {
  for (error cur = e; cur; cur = cur->Unwrap()) {
    if (cur->CoreCode() == code) return true;
  }
  return false;
}

namespace io {
const error& ErrEOF() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(MakeError(ErrorCode::kEof, "EOF"));
  return *e;
}
const error& ErrUnexpectedEOF() {
  static const error* const e = new error(MakeError(ErrorCode::kUnexpectedEof, "unexpected EOF"));
  return *e;
}
const error& ErrClosedPipe() {
  static const error* const e =
      new error(MakeError(ErrorCode::kClosedPipe, "io: read/write on closed pipe"));
  return *e;
}
}  // namespace io

}  // namespace korrin

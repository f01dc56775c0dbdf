#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error_value.h"
#include "common/context/context.h"
#include "common/log/log.h"
#include "common/serial/string.h"

namespace korrin::common::errors {

// Note: a member cannot share the class name, so on an Error record call
// String() (or convert it to korrin::error and call Error()).
// The core's error record: message parts rendered on demand, the directory of
// the code that made it, an optional inner error and prefixes (the session id).
class Error final : public ErrorValue, public std::enable_shared_from_this<Error> {
 public:
  Error(std::vector<serial::AnyValue> message, const char* file);

  // Wraps inner and returns this same record.
  std::shared_ptr<Error> Base(error inner);
  // Gives the record a code and returns it; the text does not change.
  std::shared_ptr<Error> WithCode(ErrorCode code);
  ErrorCode CoreCode() const override { return code_; }
  std::shared_ptr<Error> AddPrefix(serial::AnyValue p);

  std::string String() const { return Text(); }
  error Unwrap() const override { return inner_; }
  // The directory relative to the core root, such as "app/dns".
  std::string Caller() const;

 protected:
  std::string Text() const override;

 private:
  std::vector<serial::AnyValue> prefix_;
  std::vector<serial::AnyValue> message_;
  const char* file_;  // source file of the maker; static storage
  error inner_;
  ErrorCode code_ = ErrorCode::kNone;
};

// The directory of a source path, relative to the core root ("korrin-core/").
std::string CallerOfFile(std::string_view file);

// The source file of a call site. SourceLoc is missing from the
// clang that builds the fuzz targets, so the builtin serves both compilers.
struct SourceLoc {
  const char* file;
  static constexpr SourceLoc current(const char* f = __builtin_FILE()) { return {f}; }
  const char* file_name() const { return file; }
};

// Captures where a call was made, for the caller rule. Converts implicitly from
// the first message part, so that New("x", y) records its call site.
struct FirstPart {
  template <class T>
  FirstPart(T&& v, SourceLoc loc = SourceLoc::current())  // NOLINT
      : value(std::forward<T>(v)), file(loc.file_name()) {}
  serial::AnyValue value;
  const char* file;
};

template <class... Ts>
std::shared_ptr<Error> New(FirstPart first, Ts&&... rest) {
  std::vector<serial::AnyValue> parts;
  parts.reserve(1 + sizeof...(rest));
  parts.push_back(std::move(first.value));
  (parts.emplace_back(std::forward<Ts>(rest)), ...);
  return std::make_shared<Error>(std::move(parts), first.file);
}
std::shared_ptr<Error> New(SourceLoc loc = SourceLoc::current());

// A context together with the call site of a Log function.
struct LogSite {
  LogSite(const Context& c, SourceLoc loc = SourceLoc::current())  // NOLINT
      : ctx(c), file(loc.file_name()) {}
  const Context& ctx;
  const char* file;
};

void DoLog(const LogSite& site, error inner, log::Severity severity,
           std::vector<serial::AnyValue> parts);

namespace detail {
template <class... Ts>
inline void LogAt(const LogSite& site, error inner, log::Severity s, Ts&&... parts) {
  // The threshold comes first: a suppressed call builds nothing.
  if (log::GetSeverity() < s) return;
  std::vector<serial::AnyValue> v;
  v.reserve(sizeof...(parts));
  (v.emplace_back(std::forward<Ts>(parts)), ...);
  DoLog(site, std::move(inner), s, std::move(v));
}
}  // namespace detail

template <class... Ts>
void LogDebug(LogSite site, Ts&&... parts) {
  detail::LogAt(site, nullptr, log::Debug, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogInfo(LogSite site, Ts&&... parts) {
  detail::LogAt(site, nullptr, log::Info, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogWarning(LogSite site, Ts&&... parts) {
  detail::LogAt(site, nullptr, log::Warning, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogError(LogSite site, Ts&&... parts) {
  detail::LogAt(site, nullptr, log::Error, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogDebugInner(LogSite site, error inner, Ts&&... parts) {
  detail::LogAt(site, std::move(inner), log::Debug, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogInfoInner(LogSite site, error inner, Ts&&... parts) {
  detail::LogAt(site, std::move(inner), log::Info, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogWarningInner(LogSite site, error inner, Ts&&... parts) {
  detail::LogAt(site, std::move(inner), log::Warning, std::forward<Ts>(parts)...);
}
template <class... Ts>
void LogErrorInner(LogSite site, error inner, Ts&&... parts) {
  detail::LogAt(site, std::move(inner), log::Error, std::forward<Ts>(parts)...);
}

// The innermost error of a chain of wrapped errors.
error Cause(error e);

// None when all are none; otherwise one error listing the failures in order.
error Combine(const std::vector<error>& errs);
template <class... Es>
error Combine(Es... es) {
  return Combine(std::vector<error>{error(es)...});
}

}  // namespace korrin::common::errors

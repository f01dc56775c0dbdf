/*
 * Implements the error record, its text, and the helpers that log, unwrap and combine errors. The
 * setters change a record in place and return it, so calls can be chained. DoLog builds a record
 * from the message parts, adds the inner error and the session id found in the context, and passes
 * it to the log.
 */
#include "common/errors/errors.h"

#include "common/ctx/session_id.h"

namespace korrin::common::errors {

Error::Error(std::vector<serial::AnyValue> message, const char* file)
    : message_(std::move(message)), file_(file) {}

std::shared_ptr<Error> Error::Base(error inner) {
  inner_ = std::move(inner);
  // Works only on a record already owned by a shared pointer, as New and DoLog create it.
  return shared_from_this();
}

std::shared_ptr<Error> Error::WithCode(ErrorCode code) {
  code_ = code;
  return shared_from_this();
}

std::shared_ptr<Error> Error::AddPrefix(serial::AnyValue p) {
  prefix_.push_back(std::move(p));
  return shared_from_this();
}

std::string Error::Caller() const { return file_ ? CallerOfFile(file_) : std::string(); }

// With prefix 42, caller app/dns and an inner error the text reads "[42] app/dns: message > inner
// text"; absent pieces leave out their separators too.
std::string Error::Text() const {
  std::string out;
  for (const auto& p : prefix_) {
    out += '[';
    out += p.ToString();
    out += "] ";
  }
  std::string caller = Caller();
  if (!caller.empty()) {
    out += caller;
    out += ": ";
  }
  out += serial::ConcatValues(message_);
  if (inner_) {
    out += " > ";
    out += inner_->Error();
  }
  return out;
}

std::string CallerOfFile(std::string_view file) {
  constexpr std::string_view kRoot = "korrin-core/";
  // The last match counts: "/src/korrin-core/app/dns/server.cc" gives "app/dns". A file directly
  // in the root gives an empty string.
  if (auto pos = file.rfind(kRoot); pos != std::string_view::npos) {
    file.remove_prefix(pos + kRoot.size());
  } else {
    while (file.starts_with("./")) file.remove_prefix(2);
  }
  auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(file.substr(0, slash));
}

std::shared_ptr<Error> New(SourceLoc loc) {
  return std::make_shared<Error>(std::vector<serial::AnyValue>{}, loc.file_name());
}

void DoLog(const LogSite& site, error inner, log::Severity severity,
           std::vector<serial::AnyValue> parts) {
  auto err = std::make_shared<Error>(std::move(parts), site.file);
  if (inner) err->Base(std::move(inner));
  if (ctx::ID id = ctx::IDFromContext(site.ctx); id != 0) {
    err->AddPrefix(static_cast<std::uint64_t>(id));
  }
  log::Record(std::make_shared<log::GeneralMessage>(severity, serial::AnyValue(error(err))));
}

error Cause(error e) {
  while (e) {
    // Holds its own reference, so the inner error survives when e lets go of the outer one. Null
    // input gives null.
    error inner = e->Unwrap();
    if (!inner) break;
    e = std::move(inner);
  }
  return e;
}

namespace {
// Does not override Unwrap, so Cause stops here. The entries must not be null; Combine filters
// them.
class MultiError final : public ErrorValue {
 public:
  explicit MultiError(std::vector<error> errs) : errs_(std::move(errs)) {}

 protected:
  std::string Text() const override {
    std::string out = "multierr: ";
    for (const auto& e : errs_) {
      out += e->Error();
      out += " | ";
    }
    return out;
  }

 private:
  std::vector<error> errs_;
};
}  // namespace

error Combine(const std::vector<error>& errs) {
  std::vector<error> failed;
  for (const auto& e : errs) {
    if (e) failed.push_back(e);
  }
  if (failed.empty()) return nullptr;
  // Even a single failure is wrapped, so the result is never identical to the error passed in.
  return std::make_shared<MultiError>(std::move(failed));
}

}  // namespace korrin::common::errors

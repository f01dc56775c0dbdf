/*
 * Passes log lines to one process-wide sink, turns errors into short codes, and decides how long
 * to wait and whether to try again after a failure. note() takes the current sink under a mutex
 * and writes after releasing it, while setSink() swaps it under the same mutex.
 */
#include "TivaneKit/diagnostics.h"

#include <syslog.h>

namespace tivane::kit {
namespace {

class SyslogSink : public DiagnosticsSink {
 public:
  // openlog may keep the pointer it gets, so the identity has to be a string that lives as long as
  // the process.
  SyslogSink() { openlog(Diagnostics::subsystem, LOG_PID, LOG_USER); }
  bool infoEnabled() const override {
    // A mask of 0 asks for the current mask without changing it.
    int mask = setlogmask(0);
    return (mask & LOG_MASK(LOG_INFO)) != 0;
  }
  void write(std::string_view line) override {
    // The line goes as an argument, never as the format.
    syslog(LOG_INFO, "[%s] %.*s", Diagnostics::category, static_cast<int>(line.size()), line.data());
  }
};

platform::sync::ThreadMutex sinkMu;

std::shared_ptr<DiagnosticsSink>& sinkSlot() REQUIRES(sinkMu) {
  // Built on first use, under sinkMu, so no static initialisation order matters.
  static std::shared_ptr<DiagnosticsSink> sink = makeSyslogSink();
  return sink;
}

}  // namespace

std::unique_ptr<DiagnosticsSink> makeSyslogSink() { return std::make_unique<SyslogSink>(); }

void MemoryDiagnosticsSink::write(std::string_view line) {
  platform::sync::ThreadMutexLock lock(mu_);
  // Drops the oldest line first, so the count never passes kMaxLines.
  if (lines_.size() >= kMaxLines) lines_.erase(lines_.begin());
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryDiagnosticsSink::lines() const {
  platform::sync::ThreadMutexLock lock(mu_);
  return lines_;
}

void Diagnostics::setSink(std::shared_ptr<DiagnosticsSink> sink) {
  platform::sync::ThreadMutexLock lock(sinkMu);
  // A null sink is allowed: note() then drops its lines.
  sinkSlot() = std::move(sink);
}

void Diagnostics::note(std::string_view line) {
  std::shared_ptr<DiagnosticsSink> sink;
  {
    platform::sync::ThreadMutexLock lock(sinkMu);
    // The copied pointer keeps the sink alive if setSink() replaces it meanwhile, and a slow write
    // doesn't hold sinkMu.
    sink = sinkSlot();
  }
  if (sink && sink->infoEnabled()) sink->write(line);
}

std::string Diagnostics::code(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::api:
      return std::to_string(e.status()) + " " + e.code();
    case TivaneError::Kind::http:
      return "http " + std::to_string(e.status());
    case TivaneError::Kind::local:
      return std::string(caseName(e.localFailure()));
    case TivaneError::Kind::network:
      return "network";
    case TivaneError::Kind::timeout:
      return "timeout";
    case TivaneError::Kind::invalidResponse:
      return "invalid response";
  }
  return "invalid response";
}

double ReconnectPolicy::delay(int64_t attempt) {
  // Attempts count from 0 and are clamped to the table: -1 waits 2 s, 7 waits 60 s.
  if (attempt < 0) attempt = 0;
  if (attempt > 5) attempt = 5;
  return delays[attempt];
}

bool ReconnectPolicy::retryCanHelp(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::api:
    case TivaneError::Kind::http:
      // A 503 or 429 may pass with time; a 404 would only repeat.
      return e.status() >= 500 || e.status() == 429;
    case TivaneError::Kind::local:
      switch (e.localFailure()) {
        case LocalFailure::leaseExpired:
        case LocalFailure::locationDown:
        case LocalFailure::tunnelFailed:
        case LocalFailure::tunnelStopped:
        case LocalFailure::noNetwork:
        case LocalFailure::sleep:
          return true;
        // A local failure not listed above counts as final, so a new one that can heal must be
        // added there.
        default:
          return false;
      }
    default:
      return true;
  }
}

}  // namespace tivane::kit

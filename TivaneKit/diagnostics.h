#pragma once

// The app's line logger, and the reconnect constants of the connection loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/error.h"
#include "platform/sync/mutex.h"

namespace tivane::kit {

class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;
  // Whether info-level lines are stored; when not, note() writes nothing.
  virtual bool infoEnabled() const = 0;
  virtual void write(std::string_view line) = 0;
};

// syslog(3) under the identity "com.tivanevpn.app" at LOG_INFO; journald
// picks it up where it runs. The category is part of each line.
std::unique_ptr<DiagnosticsSink> makeSyslogSink();

// Lines kept in memory, for tests; at most kMaxLines, the oldest dropped.
class MemoryDiagnosticsSink : public DiagnosticsSink {
 public:
  static constexpr size_t kMaxLines = 1024;
  explicit MemoryDiagnosticsSink(bool infoEnabled = true) : info_(infoEnabled) {}
  bool infoEnabled() const override { return info_; }
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  bool info_;
  mutable platform::sync::ThreadMutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

struct Diagnostics {
  static constexpr const char* subsystem = "com.tivanevpn.app";
  static constexpr const char* category = "connection";

  static void note(std::string_view line);
  static std::string code(const TivaneError& e);
  // Replaces the process's sink (the syslog sink by default).
  static void setSink(std::shared_ptr<DiagnosticsSink> sink);
};

struct ReconnectPolicy {
  static constexpr double delays[6] = {2, 5, 10, 20, 30, 60};
  static constexpr double giveUpAfter = 1800;
  static constexpr double afterWake = 3;
  static constexpr double networkGap = 10;

  static double delay(int64_t attempt);
  static bool retryCanHelp(const TivaneError& e);
};

}  // namespace tivane::kit

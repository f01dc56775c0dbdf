#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/log/log.pb.h"
#include "common/serial/string.h"

namespace korrin::common::log {

// "Unknown", "Error", "Warning", "Info", "Debug"; other numbers in decimal.
std::string SeverityString(Severity s);

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Never blocks.
  virtual void Handle(std::shared_ptr<const Message> msg) = 0;
};

// A handler that can tell its threshold; the threshold never changes.
class SeverityLogger {
 public:
  virtual ~SeverityLogger() = default;
  virtual Severity GetSeverity() const = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual error Close() = 0;
  virtual error Write(const std::string& text) = 0;
};

using WriterCreator = std::function<std::unique_ptr<Writer>()>;

struct GeneralMessage final : Message {
  GeneralMessage(Severity s, serial::AnyValue c) : severity(s), content(std::move(c)) {}
  std::string String() const override;
  Severity severity;
  serial::AnyValue content;
};

struct AccessMessage final : Message {
  serial::AnyValue from;
  serial::AnyValue to;
  std::string status;  // "accepted" or "rejected"
  serial::AnyValue reason;
  std::string email;
  std::string detour;
  std::string String() const override;
};

inline constexpr const char* kAccessAccepted = "accepted";
inline constexpr const char* kAccessRejected = "rejected";

struct DNSLog final : Message {
  std::string server;
  std::string domain;
  std::vector<std::vector<std::uint8_t>> result;  // IP addresses, 4 or 16 bytes
  std::string status;
  std::chrono::nanoseconds elapsed{0};
  error err;
  std::string String() const override;
};

// Go-style short duration text: 23.5ms, 1.2s, 1h2m3s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The access record of a flow may ride in its context.
Context ContextWithAccessMessage(const Context& c, std::shared_ptr<AccessMessage> m);
std::shared_ptr<AccessMessage> AccessMessageFromContext(const Context& c);

namespace detail {
extern std::atomic<int> g_threshold;
}

// Replaces the process-wide handler; the old one is dropped, not closed.
void RegisterHandler(std::shared_ptr<Handler> h);
// Passes the message to the current handler.
void Record(std::shared_ptr<const Message> msg);
// The current handler's threshold, Debug when it has none.
inline Severity GetSeverity() {
  return static_cast<Severity>(detail::g_threshold.load(std::memory_order_relaxed));
}

// The buffered handler: a bounded queue and at most one writer task, which
// exists only while messages flow and ends after a silent tick period.
std::shared_ptr<Handler> NewLogger(WriterCreator creator, clock::Clock& clk = clock::System());

WriterCreator CreateStdoutLogWriter();
// Checks that the file can be opened (created 0600 when missing, appended to).
Result<WriterCreator> CreateFileLogWriter(const std::string& path);

// The line written for a text at a moment: "2006/01/02 15:04:05.000000 text".
std::string FormatLine(std::chrono::system_clock::time_point t, const std::string& text);

}  // namespace korrin::common::log

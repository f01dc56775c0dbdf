/*
 * Gives the congestion controllers an environment switch for debug output, a timestamped line
 * writer for standard output, and a route to the error log for internal faults.
 */
#include "transport/internet/hysteria/congestion/common/debug.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/errors/errors.h"

namespace korrin::transport::internet::hysteria::congestion::common {

bool DebugSwitch(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

void DebugLine(std::string_view who, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Filled by localtime_r and not localtime, whose shared result could be overwritten by another
  // connection's thread.
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line;
  line.reserve(who.size() + message.size() + 16);
  line.append("[").append(who).append("] [").append(clock).append("] ").append(message).append("\n");
  std::string_view rest(line);
  // A write may take only part of the line, so the rest is sent in turn; on an error the remainder
  // is dropped.
  while (!rest.empty()) {
    auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ReportFault(std::string_view message) {
  korrin::common::errors::LogError(korrin::Context(), std::string(message));
}

}  // namespace korrin::transport::internet::hysteria::congestion::common

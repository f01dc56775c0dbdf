#pragma once
// The daemon's command line, its log line stamp and the update-hold marker.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tivane::helper {

// Where things live on this system (the file-system hierarchy's places).
inline constexpr const char* kDefaultSocket = "/var/run/com.tivanevpn.helper.socket";
inline constexpr const char* kDefaultState = "/var/lib/tivanevpn/helper";
inline constexpr const char* kDefaultEngine = "/usr/libexec/tivanevpn/tivane-engine";
inline constexpr const char* kDefaultApp = "/opt/Tivane VPN.app/Contents/MacOS/Tivane VPN";

inline constexpr std::int64_t kMarkerPast = 120;   // seconds a marker stays fresh
inline constexpr std::int64_t kMarkerFuture = 60;  // seconds a marker may lie ahead

struct Flags {
  std::string socket = kDefaultSocket;
  std::string state = kDefaultState;
  std::string engine = kDefaultEngine;
  std::string app = kDefaultApp;
  bool undo = false;
};

struct FlagResult {
  Flags flags;
  bool help = false;
  std::string error;  // empty when the line parsed
};

FlagResult parseFlags(const std::vector<std::string>& args);  // without the program name
std::string usage();

// "YYYY/MM/DD HH:MM:SS.uuuuuu " in local time.
std::string logStamp(std::int64_t unixMicros);

// Deletes whatever is at path; true only for a regular file written less than
// 120 s ago, or less than 60 s ahead by the clock.
bool updateHoldRequested(const std::string& path, std::int64_t nowUnixMicros);

}  // namespace tivane::helper

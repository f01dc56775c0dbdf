#pragma once

// Key logging in the NSS key-log format, off unless the caller supplies a
// writer. The library never opens a key-log file by itself.

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sync/sync.h"
#include "platform/tls/error.h"

namespace tivane::platform::tls {

// Receives one line without its newline, e.g. "CLIENT_TRAFFIC_SECRET_0 <random> <secret>".
using KeyLogWriter = std::function<void(std::string_view line)>;

// A key-log file opened by the caller: appended to, created with mode 0600.
class KeyLogFile {
 public:
  static Result<std::shared_ptr<KeyLogFile>> Open(const std::string& path);
  ~KeyLogFile();
  void Write(std::string_view line);
  KeyLogWriter Writer();

 private:
  explicit KeyLogFile(std::FILE* f) : file_(f) {}
  sync::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_);
};

}  // namespace tivane::platform::tls

/*
 * Appends key-log lines to one file, flushing each under a mutex so that lines from several
 * threads stay whole.
 */
#include "platform/tls/key_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/sync/sync.h"

namespace tivane::platform::tls {

Result<std::shared_ptr<KeyLogFile>> KeyLogFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Code::kConfig, "cannot open key log " + path + ": " + std::strerror(errno));
  std::FILE* f = fdopen(fd, "a");
  // The stream owns the descriptor only once fdopen succeeds, so a failure has to close it by
  // hand.
  if (f == nullptr) {
    ::close(fd);
    return Error(Code::kConfig, "cannot open key log " + path);
  }
  return std::shared_ptr<KeyLogFile>(new KeyLogFile(f));
}

// Also closes the descriptor that was given to fdopen.
KeyLogFile::~KeyLogFile() { std::fclose(file_); }

void KeyLogFile::Write(std::string_view line) {
  sync::MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

KeyLogWriter KeyLogFile::Writer() {
  return [this](std::string_view line) { Write(line); };
}

}  // namespace tivane::platform::tls

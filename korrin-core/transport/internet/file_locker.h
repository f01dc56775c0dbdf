#pragma once

#include <string>

#include "common/base/error_value.h"

namespace korrin::transport::internet {

// An exclusive advisory lock (flock) on a file, guarding a Unix socket path
// so that two processes, or two listeners of one process, never serve it at
// once. The lock file is created 0600 and is never removed: removing it
// while another holder waits on the old file would let a third process lock
// a new file of the same name, and two holders would serve the path.
class FileLocker {
 public:
  explicit FileLocker(std::string path) : path_(std::move(path)) {}
  ~FileLocker() { Release(); }
  FileLocker(const FileLocker&) = delete;
  FileLocker& operator=(const FileLocker&) = delete;

  // Waits until the lock is free. "failed to lock file: <path>" on failure.
  error Acquire();
  // Unlocks and closes; failures are logged. Does nothing when not held.
  void Release();

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace korrin::transport::internet

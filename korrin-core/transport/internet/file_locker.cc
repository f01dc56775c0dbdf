#include "transport/internet/file_locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors/errors.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

error FileLocker::Acquire() {
  if (fd_ >= 0) return nullptr;
  // No symlink is followed: the path sits next to a socket others may reach.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error sys = SystemError("open " + path_, errno);
    return errors::New("failed to lock file: ", path_)->Base(sys);
  }
  // A file left by an older release may be wider; ours are owner-only.
  (void)::fchmod(fd, 0600);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error sys = SystemError("flock", errno);
    ::close(fd);
    return errors::New("failed to lock file: ", path_)->Base(sys);
  }
  fd_ = fd;
  return nullptr;
}

void FileLocker::Release() {
  if (fd_ < 0) return;
  auto ctx = common::context::Background();
  if (::flock(fd_, LOCK_UN) != 0) {
    errors::LogInfoInner(ctx, SystemError("flock", errno), "failed to unlock file: ", path_);
  }
  if (::close(fd_) != 0) {
    errors::LogInfoInner(ctx, SystemError("close", errno), "failed to close file: ", path_);
  }
  fd_ = -1;
}

}  // namespace korrin::transport::internet

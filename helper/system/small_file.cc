/*
 * Reads a file block by block into one string.
 */
#include "helper/system/small_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace tivane::helper {

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 20))
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A read error discards the blocks already gathered; an empty file gives an empty string, not
  // nullopt.
  if (n < 0) return std::nullopt;
  return out;
}

}  // namespace tivane::helper

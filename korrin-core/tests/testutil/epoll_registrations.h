#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace korrin::testutil {

// One registration in an epoll of this process: the epoll's descriptor, the
// one registered and its line of the epoll's fdinfo.
struct EpollRegistration {
  int epoll = -1;
  int fd = -1;
  std::string line;
};

inline std::vector<EpollRegistration> EpollRegistrations() {
  std::vector<EpollRegistration> found;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string fd = e->d_name;
    if (::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1) < 0 ||
        std::string(target) != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("tfd:", 0) != 0) continue;
      found.push_back({std::stoi(fd), std::stoi(line.substr(4)), line});
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace korrin::testutil

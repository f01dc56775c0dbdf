// Request paths against the file masquerade: whatever the path, a file it
// opens lies inside the served folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz/scratch_dir.h"
#include "transport/internet/hysteria/masquerade.h"

namespace {
int root_fd = -1;
std::set<ino_t> inside;

void Setup() {
  const std::string& base = tivane::fuzz::ScratchDir("masq-fuzz-");
  std::filesystem::create_directories(base + "/site/sub");
  std::ofstream(base + "/site/index.html") << "home";
  std::ofstream(base + "/site/sub/a.txt") << "a";
  std::ofstream(base + "/secret") << "outside";
  // A link inside the folder to a file outside it: following it yields the inode of secret, which
  // is never added to inside.
  std::filesystem::create_symlink(base + "/secret", base + "/site/link");
  for (const char* f : {"/site/index.html", "/site/sub/a.txt"}) {
    struct stat st {};
    stat((base + f).c_str(), &st);
    inside.insert(st.st_ino);
  }
  root_fd = open((base + "/site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tree is built on the first input, and root_fd then stays open for later ones.
  if (root_fd < 0) Setup();
  std::string path(reinterpret_cast<const char*>(data), size);
  int fd = korrin::transport::internet::hysteria::OpenBeneath(root_fd, path);
  if (fd >= 0) {
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    // Comparing inodes instead of paths lets any spelling reach the two files; a descriptor for a
    // directory such as sub aborts too, since only those files were recorded.
    if (!inside.count(st.st_ino)) std::abort();
  }
  return 0;
}

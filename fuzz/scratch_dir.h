#pragma once

// A folder of files a fuzz target reads on every input, made once and
// removed when the target ends normally (a crash leaves it for the report).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tivane::fuzz {

inline const std::string& ScratchDir(const char* prefix) {
  struct Dir {
    std::string path;
    pid_t owner = getpid();
    explicit Dir(const char* prefix) {
      std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) abort();
      path = tmpl;
    }
    ~Dir() {
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir(prefix);
  return dir.path;
}

}  // namespace tivane::fuzz

#pragma once

// A folder of files a fuzz target reads on every input, made once and
// removed when the target ends normally (a crash leaves it for the report).

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/removed_at_exit.h"

namespace tivane::fuzz {

inline const std::string& ScratchDir(const char* prefix) {
  static const std::string path = [prefix] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    tivane::testing::RemoveAtExit(tmpl);
    return tmpl;
  }();
  return path;
}

}  // namespace tivane::fuzz

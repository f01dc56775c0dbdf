#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/io/io.h"

namespace korrin::common::platform::filesystem {

class ReadCloser : public io::Reader {
 public:
  virtual error Close() = 0;
};

// Opens every file this code reads; by default the file itself, read-only.
using FileOpener = std::function<Result<std::unique_ptr<ReadCloser>>(const std::string& path)>;
FileOpener& NewFileReader();

Result<std::vector<std::uint8_t>> ReadFile(const std::string& path);

struct Asset {
  std::unique_ptr<ReadCloser> stream;
  std::int64_t size = 0;
};
// A file under the asset locations; the name must stay inside the asset directory.
Result<Asset> OpenAsset(std::string_view file);

// An absolute path is read directly, any other from the certificate location.
Result<std::vector<std::uint8_t>> ReadCert(const std::string& file);

// The absolute path of a Lua script, searched in the configured directories.
Result<std::string> ResolveLuaFile(const std::string& path);

}  // namespace korrin::common::platform::filesystem

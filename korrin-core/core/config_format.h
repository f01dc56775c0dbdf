#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/io/io.h"
#include "core/config.pb.h"

namespace korrin::core {

// Reads a core Config from an input: a std::vector<std::string> of
// command-line arguments or a std::shared_ptr<io::Reader> byte stream.
using ConfigLoader = std::function<Result<Config>(const std::any& input)>;

struct ConfigFormat {
  std::string Name;
  std::vector<std::string> Extension;
  ConfigLoader Loader;
};

// Formats the registry holds at most.
inline constexpr std::size_t kMaxConfigFormats = 32;

// Registers the lower-cased name, then each lower-cased extension. A taken
// name or extension fails; what was registered before the failure stays.
error RegisterConfigLoader(ConfigFormat format);
// The format of a name or of a file extension (without the dot), any case.
const ConfigFormat* FormatByName(const std::string& name);
const ConfigFormat* FormatByExtension(const std::string& ext);

// The stream of a configuration name: there is no external loader here,
// so it is the process's standard input.
Result<std::shared_ptr<io::Reader>> LoadConfig(const std::string& name);

}  // namespace korrin::core

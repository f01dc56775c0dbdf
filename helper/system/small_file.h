#pragma once

// The whole of a small system file (at most about 1 MiB), or none when it
// cannot be opened or read.

#include <optional>
#include <string>

namespace tivane::helper {

std::optional<std::string> readSmallFile(const std::string& path);

}  // namespace tivane::helper

#pragma once

#include <filesystem>
#include <optional>

namespace tivane::kit {

inline constexpr const char* kResourceBundleName = "TivaneVPN_TivaneKit.bundle";

// The kit's resource bundle, found once and then kept: beside the running
// executable, else under "tivane-vpn" in $XDG_DATA_HOME (~/.local/share),
// else in each folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share).
const std::optional<std::filesystem::path>& resourceBundle();

// The search itself, for tests.
std::optional<std::filesystem::path> findResourceBundle();

}  // namespace tivane::kit

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/error_value.h"

namespace korrin::common::platform {

// The system the core runs on, as routing rules and scripts name it.
inline constexpr std::string_view kLocalOS = "linux";

// An environment key as written (korrin.tun.fd) and in its normalised form
// (KORRIN_TUN_FD); both are read, the written form first.
struct EnvFlag {
  std::string name;
  std::string alt_name;

  // The variable's value when set (also when set to the empty text), else the
  // default function's result.
  std::string GetValue(const std::function<std::string()>& def) const;
  // The value as a decimal 32-bit integer; the default when unset, unparsable
  // or out of range.
  int GetValueAsInt(int def) const;
};

EnvFlag NewEnvFlag(std::string_view name);
std::string NormalizeEnvName(std::string_view name);

// Appends a re-reader and runs it once at once; a failure there stops the
// process (start-up only).
void RegisterEnvReload(std::function<error()> reread);
// Runs every registered re-reader; their failures joined by line feeds.
error ReloadEnvSettings();

std::string GetExecutableDir();
std::string GetConfDirPath();
std::string GetAssetLocation(std::string_view file);
std::string GetCertLocation(std::string_view file);

// The fixed directories searched for assets after the configured one.
inline constexpr const char* kAssetDirs[] = {"/usr/local/share/korrin/", "/usr/share/korrin/",
                                              "/opt/share/korrin/"};

}  // namespace korrin::common::platform

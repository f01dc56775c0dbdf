#pragma once

// Version texts turned into decisions: the running app's own version, whether
// a verified version record is fit to use, how versions compare, and whether
// an update is offered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/date.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/update_manifest.h"

#ifndef TIVANE_APP_VERSION
#define TIVANE_APP_VERSION "0.1.0"
#endif
#ifndef TIVANE_APP_BUILD
#define TIVANE_APP_BUILD "1"
#endif

namespace tivane::kit {

// The app's information values ("CFBundleShortVersionString",
// "CFBundleVersion"); main() holds the build's version constants.
struct AppBundle {
  std::optional<Json> info;  // an object, or none
  static AppBundle main();
};

struct AppVersion {
  static std::string shortVersion(const AppBundle& bundle);
  static std::string build(const AppBundle& bundle);
  static std::string withBuild(const AppBundle& bundle);
  static std::string title(const AppBundle& bundle);
};

struct AvailableUpdate {
  std::string latest;
  bool required = false;
  std::optional<std::string> notes;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<int64_t> size;

  // The download can check what it fetched: a size of at least 1 and a
  // 64-digit hexadecimal hash.
  bool checkable() const;
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct UpdatePolicy {
  static constexpr double checkEvery = 43200;
  static constexpr double laterFor = 259200;

  enum class Prompt { none, optional, required };

  static bool usable(const AppVersionInfo& info);
  static int compare(std::string_view a, std::string_view b);
  static std::optional<AppVersionInfo> newer(std::string_view installed, const std::optional<AppVersionInfo>& info);
  static Prompt prompt(std::string_view installed, const std::optional<AppVersionInfo>& info,
                       const std::optional<std::string>& laterVersion, Date laterUntil, Date now);
};

}  // namespace tivane::kit

#pragma once

// The folder of installer images and the names in it, the check of an image
// on disk, the reducer of byte counts to whole percents, and the state of the
// installer download as the user interface sees it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sync/mutex.h"

namespace tivane::kit {

struct UpdateFiles {
  std::filesystem::path folder;

  // $XDG_CACHE_HOME (~/.cache) / "com.tivanevpn.app" / "Updates".
  static UpdateFiles standard();

  std::filesystem::path file(std::string_view version) const;
  std::filesystem::path partial(std::string_view version, std::string_view sha256) const;
  bool matches(const std::filesystem::path& file, int64_t size, std::string_view sha256) const;
  void prepare() const;  // throws std::filesystem::filesystem_error
  void removeAll(const std::vector<std::filesystem::path>& except) const;

  // 64 lower-case hexadecimal digits; throws std::system_error.
  static std::string sha256(const std::filesystem::path& file);
};

// Whole percents of a download, each handed out once and in increasing order,
// from any thread.
class UpdatePercent {
 public:
  explicit UpdatePercent(int64_t total) : total_(total < 1 ? 1 : total) {}
  std::optional<int> next(int64_t bytes);

 private:
  const int64_t total_;
  platform::sync::ThreadMutex mu_;
  int last_ GUARDED_BY(mu_) = -1;
};

struct UpdateDownloadState {
  struct Downloading {
    double fraction = 0;
    int64_t bytes = 0;
    int64_t total = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  struct Ready {
    std::filesystem::path file;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Downloading, Ready, Idle, Failed> value = Idle{};
  friend bool operator==(const UpdateDownloadState&, const UpdateDownloadState&) = default;
};

}  // namespace tivane::kit

#pragma once

// The app's copy of the signed endpoint directory: the last accepted document
// in "api-directory.json" of the app's data folder, its origins, and one
// fetch round over candidate origins. The file is the only copy; it is read
// afresh on every use and replaced atomically.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tivane::kit {

// $XDG_DATA_HOME/TivaneVPN (~/.local/share/TivaneVPN).
std::filesystem::path appDataFolder();

// Writes `bytes` to a temporary file beside `path`, then renames it into
// place: readers see the old or the new content, never part of one.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

class DirectoryStore {
 public:
  // Fetches a candidate's document; none when it fails. The deadline is
  // the caller's bound for this one attempt, in seconds.
  using Loader = std::function<std::optional<std::string>(const std::string& origin, double timeout)>;

  DirectoryStore(std::filesystem::path file, std::string rootKey) : file_(std::move(file)), root_(std::move(rootKey)) {}

  // The cached document's origins, valid at `now`; empty on any failure.
  // The file is read on every call; its verification is kept by its bytes,
  // so only the validity window is checked again while they stay the same.
  // Not thread-safe: the store has one owner (the directory).
  std::vector<std::string> origins(int64_t now) const;

  // One fetch round: candidates in order (repeats dropped), each attempt
  // bounded by min(4 s, time left of the 16 s budget). The first document
  // that verifies against the cache as its rollback baseline is written.
  // `elapsed` tells the seconds spent so far. True when the cache changed.
  bool fetch(const std::vector<std::string>& candidates, const Loader& load, int64_t now,
             const std::function<double()>& elapsed, double fetchTimeout = 4, double budget = 16);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::optional<std::string> readCache() const;

  struct Verified {
    std::string bytes;
    int64_t issued = 0;
    int64_t expires = 0;
    std::vector<std::string> origins;
  };

  std::filesystem::path file_;
  std::string root_;
  mutable std::optional<Verified> verified_;
};

class HttpSession;
// Loads origin + "/endpoints" through `session`: GET, "Accept:
// application/json", status 200 only, at most 32768 bytes.
// A set `cancel` ends the download under way and refuses the next.
DirectoryStore::Loader directoryDownloader(
    HttpSession& session, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace tivane::kit

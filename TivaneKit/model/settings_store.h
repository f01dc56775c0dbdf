#pragma once

// The user's settings (the app's "user defaults"): one JSON file of typed
// values, rewritten whole and atomically at every change. Values keep their
// kind, so a Boolean never reads back as a text. A file that cannot be read
// as a whole is moved aside and never overwritten; entries that are unsound
// (unknown kind, too large, wrong JSON type) are dropped, the sound ones kept.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "TivaneKit/date.h"

namespace tivane::kit {

// Bytes, kept apart from text so that the two kinds never mix.
struct SettingsData {
  std::string bytes;
  friend bool operator==(const SettingsData&, const SettingsData&) = default;
};

using SettingsValue = std::variant<std::string, bool, int64_t, double, Date, SettingsData>;

class SettingsStore {
 public:
  static constexpr size_t kMaxKeys = 256;
  static constexpr size_t kMaxKeyLength = 200;
  // Large enough for the account cache of a big account.
  static constexpr size_t kMaxValueBytes = 4 << 20;
  static constexpr uintmax_t kMaxFileBytes = 32 << 20;

  // Loads `file`; a missing file is an empty store. Never throws.
  explicit SettingsStore(std::filesystem::path file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<SettingsValue> value(const std::string& key) const;
  // The value when it is of that kind; none otherwise.
  std::optional<std::string> text(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> data(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;

  // False (and nothing changes) for a key or value out of bounds, or when
  // the file cannot be written.
  bool set(const std::string& key, SettingsValue value);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;

  const std::filesystem::path& file() const { return file_; }
  // Where an unreadable file was moved, when that happened at load.
  const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
  // Successful writes of the file since construction.
  size_t writes() const;

 private:
  void load();
  void moveAside();
  bool save(const std::map<std::string, SettingsValue>& values);

  const std::filesystem::path file_;
  std::optional<std::filesystem::path> movedAside_;
  mutable std::mutex mu_;
  std::map<std::string, SettingsValue> values_;  // guarded by mu_; bound kMaxKeys
  size_t writes_ = 0;                            // guarded by mu_
};

}  // namespace tivane::kit

#pragma once

// The user's settings (the app's "user defaults"): one JSON file of typed
// values, rewritten whole and atomically after every change. A change shows
// in reads at once; the file follows on the store's own thread, so that no
// fsync stalls the caller. Changes that come faster than the disk coalesce
// into one write of the newest state; destruction writes what is pending
// before it returns. Until its write lands, each change is also appended to
// a journal beside the file (one write, no fsync), which the next load
// replays: a process that crashes loses no change. The caller appends its
// own line outside the store's lock, and the writer never empties the
// journal the caller appends to (there are two, taken in turn), so a change
// waits for no file work but its own. Values keep their kind, so a Boolean
// never reads back as a text. A file that cannot be read as a whole is moved
// aside and never overwritten; entries that are unsound (unknown kind, too
// large, wrong JSON type) are dropped, the sound ones kept.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"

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
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<SettingsValue> value(const std::string& key) const;
  // The value when it is of that kind; none otherwise.
  std::optional<std::string> text(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> data(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;

  // False (and nothing changes) for a key or value out of bounds.
  bool set(const std::string& key, SettingsValue value);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;
  // Waits until the file holds every change made so far; false when the
  // latest write failed (the values stay, the next change writes again).
  bool flush();

  const std::filesystem::path& file() const { return file_; }
  // Where an unreadable file was moved, when that happened at load.
  const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
  // Changes since construction, each one owed to the file.
  size_t writes() const;
  // Times the file was actually written: fewer when changes coalesced.
  size_t fileWrites() const;

 private:
  // A value and its JSON entry, shared with the writer's snapshots so that
  // taking one copies no value.
  struct Entry {
    SettingsValue value;
    std::string encoded;
  };
  using Values = std::map<std::string, std::shared_ptr<const Entry>>;

  void load();
  // The values of the file; the journal version it holds.
  uint64_t loadFile() REQUIRES(mu_);
  void moveAside();
  bool save(const Values& values, uint64_t version);
  // Counts a change of values_ and picks its journal. Returns its number
  // and the journal's descriptor.
  std::pair<uint64_t, int> changed() REQUIRES(mu_);
  // Appends the change numbered `n` (`key` set to the JSON entry `encoded`
  // or, without one, removed) to `journal`, on the caller's thread.
  void appendJournal(int fd, uint64_t n, const std::string& key, const std::string* encoded);
  void openJournals();
  void replayJournal(uint64_t saved) REQUIRES(mu_);
  void writer();

  const std::filesystem::path file_;
  std::optional<std::filesystem::path> movedAside_;
  mutable platform::sync::ThreadMutex mu_;
  std::condition_variable wake_;     // the writer: a change or the end
  std::condition_variable written_;  // flush(): a write finished
  // Bound kMaxKeys.
  Values values_ GUARDED_BY(mu_);
  size_t writes_ GUARDED_BY(mu_) = 0;
  size_t fileWrites_ GUARDED_BY(mu_) = 0;
  // Changes made, and the last of them that is in the file.
  uint64_t version_ GUARDED_BY(mu_) = 0;
  uint64_t savedVersion_ GUARDED_BY(mu_) = 0;
  bool lastWriteFailed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Appended to with O_APPEND, so lines never interleave. New changes go to
  // journals_[current_]; the other one holds only changes that a snapshot
  // already taken covers, and is emptied once that snapshot is in the file.
  std::once_flag journalsOpened_;
  int journals_[2] = {-1, -1};  // set once, before the first change
  int current_ GUARDED_BY(mu_) = 0;
  // Started at the first change; last, so that it goes first.
  std::thread thread_;
};

}  // namespace tivane::kit

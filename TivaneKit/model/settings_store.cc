#include "TivaneKit/model/settings_store.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "TivaneKit/directory_store.h"
#include "TivaneKit/signature.h"

namespace tivane::kit {

using platform::sync::ThreadMutexLock;

namespace {

using Json = nlohmann::json;

size_t valueBytes(const SettingsValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s->size();
  if (auto* d = std::get_if<SettingsData>(&v)) return d->bytes.size();
  return sizeof(double);
}

// One entry as {"kind": value}: the kind word keeps the type across a
// round trip (data travels as base64, dates as Unix seconds).
Json encodeEntry(const SettingsValue& v) {
  Json j = Json::object();
  if (auto* s = std::get_if<std::string>(&v)) {
    j["text"] = *s;
  } else if (auto* b = std::get_if<bool>(&v)) {
    j["bool"] = *b;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    j["int"] = *i;
  } else if (auto* r = std::get_if<double>(&v)) {
    j["real"] = *r;
  } else if (auto* d = std::get_if<Date>(&v)) {
    j["date"] = d->seconds;
  } else {
    const auto& bytes = std::get<SettingsData>(v).bytes;
    j["data"] = encodeBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  return j;
}

// The entry as text, as the JSON library writes it; data, the large kind,
// without a JSON value on the way (base64 needs no escaping).
std::string encodedEntry(const SettingsValue& v) {
  if (auto* d = std::get_if<SettingsData>(&v)) {
    std::string out = "{\"data\":\"";
    out +=
        encodeBase64(std::span(reinterpret_cast<const uint8_t*>(d->bytes.data()), d->bytes.size()));
    out += "\"}";
    return out;
  }
  return encodeEntry(v).dump();
}

std::optional<SettingsValue> decodeEntry(const Json& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const std::string& kind = j.begin().key();
  const Json& v = j.begin().value();
  std::optional<SettingsValue> out;
  if (kind == "text" && v.is_string()) {
    out = v.get<std::string>();
  } else if (kind == "bool" && v.is_boolean()) {
    out = v.get<bool>();
  } else if (kind == "int" && v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    out = v.get<int64_t>();
  } else if ((kind == "real" || kind == "date") && v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (kind == "real") {
      out = d;
    } else {
      out = Date{d};
    }
  } else if (kind == "data" && v.is_string()) {
    auto bytes = decodeBase64(v.get<std::string>());
    if (!bytes) return std::nullopt;
    out = SettingsData{std::string(bytes->begin(), bytes->end())};
  }
  if (out && valueBytes(*out) > SettingsStore::kMaxValueBytes) return std::nullopt;
  return out;
}

bool validKey(const std::string& key) { return !key.empty() && key.size() <= SettingsStore::kMaxKeyLength; }

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

SettingsStore::~SettingsStore() {
  {
    ThreadMutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (int fd : journals_)
    if (fd >= 0) ::close(fd);
}

namespace {
std::filesystem::path journalOf(const std::filesystem::path& file, int which) {
  auto j = file;
  j += which == 0 ? ".journal" : ".journal.1";
  return j;
}
}  // namespace

void SettingsStore::openJournals() {
  std::call_once(journalsOpened_, [this] {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    for (int i = 0; i < 2; ++i)
      journals_[i] =
          ::open(journalOf(file_, i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  });
}

std::pair<uint64_t, int> SettingsStore::changed() {
  openJournals();  // a no-op unless a change came in unforeseen
  ++writes_;
  if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
  return {++version_, journals_[current_]};
}

// One line per change, numbered on from the file's version: the load
// replays those the file does not hold yet. A torn last line is skipped.
void SettingsStore::appendJournal(int fd, uint64_t n, const std::string& key,
                                  const std::string* encoded) {
  if (fd < 0) return;
  std::string head = Json{{"n", n}, {"k", key}}.dump();
  head.pop_back();
  if (encoded) head += ",\"v\":";
  // One call, and the entry (perhaps large) is not copied into the line.
  char tail[] = "}\n";
  iovec parts[] = {
      {head.data(), head.size()},
      {encoded ? const_cast<char*>(encoded->data()) : nullptr, encoded ? encoded->size() : 0},
      {tail, 2}};
  (void)!::writev(fd, parts, 3);
}

void SettingsStore::replayJournal(uint64_t saved) {
  version_ = savedVersion_ = saved;
  // Both journals, in the order the changes were made.
  std::vector<std::pair<uint64_t, Json>> lines;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(journalOf(file_, i), std::ios::binary);
    for (std::string line; in && std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("n") || !j["n"].is_number_unsigned() ||
          !j.contains("k") || !j["k"].is_string())
        continue;
      const uint64_t n = j["n"].get<uint64_t>();
      if (n > saved) lines.emplace_back(n, std::move(j));
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bool replayed = false;
  for (auto& [n, j] : lines) {
    const std::string key = j["k"].get<std::string>();
    if (!validKey(key)) continue;
    if (j.contains("v")) {
      auto v = decodeEntry(j["v"]);
      if (!v || (!values_.contains(key) && values_.size() >= kMaxKeys)) continue;
      std::string encoded = encodedEntry(*v);
      values_[key] = std::make_shared<const Entry>(Entry{std::move(*v), std::move(encoded)});
    } else {
      values_.erase(key);
    }
    version_ = std::max(version_, n);
    replayed = true;
  }
  // What the journal brought goes to the file at the next change, or now.
  if (replayed) {
    openJournals();
    thread_ = std::thread([this] { writer(); });
  }
}

// Writes the newest state whenever it is newer than the file, in order:
// each write is a whole snapshot taken after the one before, so the file
// never goes back to an older state. Ends once nothing is owed and the
// store is going.
void SettingsStore::writer() {
  ThreadMutexLock lock(mu_);
  for (;;) {
    lock.Wait(wake_, [this]() REQUIRES(mu_) { return stopping_ || version_ != savedVersion_; });
    if (version_ == savedVersion_) return;
    const uint64_t version = version_;
    const Values snapshot = values_;
    // Changes from here on go to the other journal; this one holds only
    // changes the snapshot covers.
    const int covered = current_;
    current_ = 1 - current_;
    lock.unlock();
    const bool ok = save(snapshot, version);
    // The file holds every change of that journal: it starts again, empty.
    // A line appended to it late is one the file holds already.
    if (ok && journals_[covered] >= 0) (void)!::ftruncate(journals_[covered], 0);
    lock.lock();
    lastWriteFailed_ = !ok;
    if (ok) ++fileWrites_;
    // A failed write is not retried in a loop; the next change tries again.
    savedVersion_ = version;
    written_.notify_all();
  }
}

bool SettingsStore::flush() {
  ThreadMutexLock lock(mu_);
  lock.Wait(written_, [this]() REQUIRES(mu_) { return version_ == savedVersion_; });
  return !lastWriteFailed_;
}

// Nobody else sees the store yet; the lock is for the analysis, and the
// writer that a replay starts waits for it.
void SettingsStore::load() {
  ThreadMutexLock lock(mu_);
  const uint64_t saved = loadFile();
  replayJournal(saved);
}

uint64_t SettingsStore::loadFile() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return 0;
  auto size = std::filesystem::file_size(file_, ec);
  if (ec || size > kMaxFileBytes) {
    moveAside();
    return 0;
  }
  std::ifstream in(file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("values") || !doc["values"].is_object() ||
      doc.value("version", Json()) != Json(1)) {
    moveAside();
    return 0;
  }
  bool unsound = false;
  for (const auto& [key, entry] : doc["values"].items()) {
    auto v = validKey(key) && values_.size() < kMaxKeys ? decodeEntry(entry) : std::nullopt;
    if (v) {
      std::string encoded = encodedEntry(*v);
      values_.emplace(key, std::make_shared<const Entry>(Entry{std::move(*v), std::move(encoded)}));
    } else {
      unsound = true;
    }
  }
  // Keep the original for a look later; the next write leaves out what was
  // dropped here.
  if (unsound) {
    auto aside = file_;
    aside += ".unsound-" + std::to_string(std::time(nullptr));
    std::filesystem::copy_file(file_, aside, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) movedAside_ = aside;
  }
  const Json& journal = doc["journal"];
  return journal.is_number_unsigned() ? journal.get<uint64_t>() : 0;
}

void SettingsStore::moveAside() {
  auto aside = file_;
  aside += ".corrupt-" + std::to_string(std::time(nullptr));
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (!ec) movedAside_ = aside;
}

bool SettingsStore::save(const Values& values, uint64_t version) {
  // The document as the JSON library would write it (keys in order), from
  // the entries encoded when they were set.
  std::string text = "{\"journal\":" + std::to_string(version) + ",\"values\":{";
  bool first = true;
  for (const auto& [k, e] : values) {
    if (!first) text += ',';
    first = false;
    text += Json(k).dump();
    text += ':';
    text += e->encoded;
  }
  text += "},\"version\":1}";
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  return writeFileAtomically(file_, text);
}

std::optional<SettingsValue> SettingsStore::value(const std::string& key) const {
  ThreadMutexLock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second->value;
}

template <class T>
static std::optional<T> kind(const std::optional<SettingsValue>& v) {
  if (!v) return std::nullopt;
  if (auto* p = std::get_if<T>(&*v)) return *p;
  return std::nullopt;
}

std::optional<std::string> SettingsStore::text(const std::string& key) const { return kind<std::string>(value(key)); }
std::optional<bool> SettingsStore::boolean(const std::string& key) const { return kind<bool>(value(key)); }
std::optional<Date> SettingsStore::date(const std::string& key) const { return kind<Date>(value(key)); }
std::optional<std::string> SettingsStore::data(const std::string& key) const {
  auto d = kind<SettingsData>(value(key));
  if (!d) return std::nullopt;
  return d->bytes;
}

bool SettingsStore::set(const std::string& key, SettingsValue value) {
  if (!validKey(key) || valueBytes(value) > kMaxValueBytes) return false;
  if (auto* r = std::get_if<double>(&value); r && !std::isfinite(*r)) return false;
  if (auto* d = std::get_if<Date>(&value); d && !std::isfinite(d->seconds)) return false;
  // Made before the lock: readers and the writer need not wait for it.
  std::string encoded = encodedEntry(value);
  auto entry = std::make_shared<const Entry>(Entry{std::move(value), std::move(encoded)});
  const std::shared_ptr<const Entry> kept = entry;
  openJournals();
  std::pair<uint64_t, int> change;
  {
    ThreadMutexLock lock(mu_);
    if (!values_.contains(key) && values_.size() >= kMaxKeys) return false;
    change = changed();
    values_[key] = std::move(entry);
  }
  // The file work after the lock; before returning, so that a crash from
  // here on loses nothing.
  appendJournal(change.second, change.first, key, &kept->encoded);
  wake_.notify_one();
  return true;
}

void SettingsStore::remove(const std::string& key) {
  if (!contains(key)) return;
  openJournals();
  std::pair<uint64_t, int> change;
  {
    ThreadMutexLock lock(mu_);
    if (values_.erase(key) == 0) return;
    change = changed();
  }
  appendJournal(change.second, change.first, key, nullptr);
  wake_.notify_one();
}

bool SettingsStore::contains(const std::string& key) const {
  ThreadMutexLock lock(mu_);
  return values_.contains(key);
}

size_t SettingsStore::writes() const {
  ThreadMutexLock lock(mu_);
  return writes_;
}

size_t SettingsStore::fileWrites() const {
  ThreadMutexLock lock(mu_);
  return fileWrites_;
}

}  // namespace tivane::kit

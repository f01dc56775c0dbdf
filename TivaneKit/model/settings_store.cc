#include "TivaneKit/model/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>

#include <nlohmann/json.hpp>

#include "TivaneKit/directory_store.h"
#include "TivaneKit/signature.h"

namespace tivane::kit {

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
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (journal_ >= 0) ::close(journal_);
}

namespace {
std::filesystem::path journalOf(const std::filesystem::path& file) {
  auto j = file;
  j += ".journal";
  return j;
}
}  // namespace

void SettingsStore::changed(const std::string& key, const std::string* encoded) {
  ++version_;
  ++writes_;
  // One line per change, numbered on from the file's version: the load
  // replays those the file does not hold yet. A torn last line is skipped.
  if (journal_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    journal_ = ::open(journalOf(file_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (journal_ >= 0) {
    std::string text = Json{{"n", version_}, {"k", key}}.dump();
    if (encoded) {
      text.pop_back();
      text += ",\"v\":" + *encoded + "}";
    }
    text += "\n";
    (void)!::write(journal_, text.data(), text.size());
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
}

void SettingsStore::replayJournal(uint64_t saved) {
  version_ = savedVersion_ = saved;
  std::ifstream in(journalOf(file_), std::ios::binary);
  if (!in) return;
  bool replayed = false;
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("n") || !j["n"].is_number_unsigned() ||
        !j.contains("k") || !j["k"].is_string())
      continue;
    const uint64_t n = j["n"].get<uint64_t>();
    const std::string key = j["k"].get<std::string>();
    if (n <= saved || !validKey(key)) continue;
    if (j.contains("v")) {
      auto v = decodeEntry(j["v"]);
      if (!v || (!values_.contains(key) && values_.size() >= kMaxKeys)) continue;
      values_[key] = std::move(*v);
    } else {
      values_.erase(key);
    }
    version_ = std::max(version_, n);
    replayed = true;
  }
  // What the journal brought goes to the file at the next change, or now.
  if (replayed) {
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { writer(); });
  }
}

// Writes the newest state whenever it is newer than the file, in order:
// each write is a whole snapshot taken after the one before, so the file
// never goes back to an older state. Ends once nothing is owed and the
// store is going.
void SettingsStore::writer() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || version_ != savedVersion_; });
    if (version_ == savedVersion_) return;
    const uint64_t version = version_;
    const auto snapshot = values_;
    lock.unlock();
    const bool ok = save(snapshot, version);
    lock.lock();
    lastWriteFailed_ = !ok;
    if (ok) ++fileWrites_;
    // The file holds every change: the journal starts again, empty.
    if (ok && version == version_ && journal_ >= 0) (void)!::ftruncate(journal_, 0);
    // A failed write is not retried in a loop; the next change tries again.
    savedVersion_ = version;
    written_.notify_all();
  }
}

bool SettingsStore::flush() {
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return version_ == savedVersion_; });
  return !lastWriteFailed_;
}

void SettingsStore::load() { replayJournal(loadFile()); }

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
      values_.emplace(key, std::move(*v));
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

bool SettingsStore::save(const std::map<std::string, SettingsValue>& values, uint64_t version) {
  Json all = Json::object();
  for (const auto& [k, v] : values) all[k] = encodeEntry(v);
  Json doc = {{"version", 1}, {"values", std::move(all)}, {"journal", version}};
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  return writeFileAtomically(file_, doc.dump());
}

std::optional<SettingsValue> SettingsStore::value(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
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
  // Encoded before the lock: readers and the writer need not wait for it.
  const std::string encoded = encodeEntry(value).dump();
  {
    std::unique_lock lock(mu_);
    if (!values_.contains(key) && values_.size() >= kMaxKeys) return false;
    changed(key, &encoded);
    values_[key] = std::move(value);
  }
  // After the lock: the writer wakes to a free store.
  wake_.notify_one();
  return true;
}

void SettingsStore::remove(const std::string& key) {
  {
    std::unique_lock lock(mu_);
    if (values_.erase(key) == 0) return;
    changed(key, nullptr);
  }
  wake_.notify_one();
}

bool SettingsStore::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return values_.contains(key);
}

size_t SettingsStore::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

size_t SettingsStore::fileWrites() const {
  std::lock_guard lock(mu_);
  return fileWrites_;
}

}  // namespace tivane::kit

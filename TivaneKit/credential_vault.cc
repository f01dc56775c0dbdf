/*
 * Keeps the session and the device key as JSON bytes under two fixed keys, in the Secret Service
 * or an in-memory map. CredentialVault decodes what its store returns and passes over records
 * whose API base is neither its own nor one that moved to it. One mutex guards the cached session,
 * the failure flags and a generation counter; it is released around store calls, which can wait
 * for an unlock prompt. Saving or clearing the session raises the counter, so a slower read that
 * began earlier cannot put its old result into the cache.
 */
#include "TivaneKit/credential_vault.h"

#include <libsecret/secret.h>

#include <memory>

#include "TivaneKit/error.h"
#include "TivaneKit/service_configuration.h"
#include "TivaneKit/signature.h"

namespace tivane::kit {
namespace {

// These names are part of the stored data: after a change, items saved under the old name would no
// longer be found.
constexpr const char* kSession = "session";
constexpr const char* kDevice = "device";

[[noreturn]] void storageFailed() { throw TivaneError::local(LocalFailure::secureStorage); }

const SecretSchema* schema() {
  // Static, so the returned pointer stays valid. SECRET_SCHEMA_DONT_MATCH_NAME makes searches go
  // by the attributes and not the schema's name, and the null entry ends the attribute list.
  static const SecretSchema s = {
      "com.tivanevpn.app.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The table has no destroy functions and borrows the character data of its values, so the strings
// passed in must outlive this object and stay unchanged. The unique_ptr drops the table also when
// a later check throws.
struct Attributes {
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table{
      g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref};
  Attributes(const std::string& service, const std::optional<std::string>& group, const std::string& account) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    if (group) g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"), const_cast<char*>(group->c_str()));
  }
};

// Any GError is the store failing; it is freed here.
void check(GError* error) {
  if (error) {
    g_error_free(error);
    storageFailed();
  }
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string textOf(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace

KeychainStore::KeychainStore(std::string service, std::optional<std::string> accessGroup, bool useDataProtection)
    : service_(std::move(service)), accessGroup_(std::move(accessGroup)), useDataProtection_(useDataProtection) {}

std::optional<std::vector<uint8_t>> KeychainStore::read(const std::string& key) {
  Attributes a(service_, accessGroup_, key);
  GError* error = nullptr;
  // A search, not a lookup: a lookup answers a locked item that it could not
  // unlock as no item, which would read as "signed out" or "no device".
  GList* items = secret_service_search_sync(nullptr, schema(), a.table.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                                           SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  check(error);
  // An empty result without an error is the one case that counts as absent; the other failures
  // below throw.
  if (!items) return std::nullopt;
  std::unique_ptr<GList, void (*)(GList*)> list(items, [](GList* l) { g_list_free_full(l, g_object_unref); });
  SecretItem* item = static_cast<SecretItem*>(items->data);
  // Unlocking was requested but may not have happened, for instance when the prompt was dismissed.
  // The list's owner releases the items when this throws.
  if (secret_item_get_locked(item)) storageFailed();
  // This reference belongs to the caller and must be dropped with secret_value_unref. The data
  // pointer below points into the value, so the bytes are copied out first.
  SecretValue* value = secret_item_get_secret(item);
  if (!value) storageFailed();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::vector<uint8_t> out(data, data + length);
  secret_value_unref(value);
  return out;
}

void KeychainStore::write(const std::string& key, const std::vector<uint8_t>& bytes) {
  Attributes a(service_, accessGroup_, key);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                        "application/octet-stream");
  GError* error = nullptr;
  // Storing under the same attributes replaces the item's secret.
  gboolean ok = secret_password_storev_binary_sync(schema(), a.table.get(), SECRET_COLLECTION_DEFAULT, "Tivane VPN",
                                                   value, nullptr, &error);
  // Released before check, which throws on an error and would otherwise leak the value.
  secret_value_unref(value);
  check(error);
  if (!ok) storageFailed();
}

void KeychainStore::remove(const std::string& key) {
  Attributes a(service_, accessGroup_, key);
  GError* error = nullptr;
  secret_password_clearv_sync(schema(), a.table.get(), nullptr, &error);  // false when there was none
  check(error);
}

std::optional<std::vector<uint8_t>> MemoryStore::read(const std::string& key) {
  platform::sync::ThreadMutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::write(const std::string& key, const std::vector<uint8_t>& bytes) {
  platform::sync::ThreadMutexLock lock(mu_);
  // The limit applies to new keys alone: with 64 items held, a 65th key throws, while rewriting
  // one of the 64 still works.
  if (!items_.count(key) && items_.size() >= kMaxItems) storageFailed();
  items_[key] = bytes;
}

void MemoryStore::remove(const std::string& key) {
  platform::sync::ThreadMutexLock lock(mu_);
  items_.erase(key);
}

// Returns a copy made under the lock, in the map's sorted order.
std::vector<std::string> MemoryStore::keys() const {
  platform::sync::ThreadMutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

SavedSession SavedSession::decode(const ObjectReader& in) {
  return {in.required<std::string>("apiBase"), in.required<std::string>("token"), in.required<User>("user")};
}

void SavedSession::encode(ObjectWriter& out) const {
  out.put("apiBase", apiBase);
  out.put("token", token);
  out.put("user", user);
}

SavedDevice SavedDevice::decode(const ObjectReader& in) {
  SavedDevice d{in.required<std::string>("apiBase"), in.required<std::string>("userId"),
                in.required<std::string>("deviceId"), {}};
  auto key = decodeBase64(in.required<std::string>("privateKey"));
  // Raised as a DecodeError so that device() treats bad base64 like any other malformed record.
  // The key's length is not checked here; building the DeviceIdentity can still fail.
  if (!key) throw DecodeError("privateKey", "expected standard base64");
  d.privateKey = std::move(*key);
  return d;
}

void SavedDevice::encode(ObjectWriter& out) const {
  out.put("apiBase", apiBase);
  out.put("userId", userId);
  out.put("deviceId", deviceId);
  out.put("privateKey", encodeBase64(privateKey));
}

CredentialVault::CredentialVault(SecureStore& store, std::string apiBase, bool cachesSession)
    : store_(store), apiBase_(std::move(apiBase)), cachesSession_(cachesSession) {}

// Gives false for a record of this very base, true for one whose base has moved here, and none for
// a foreign one. Callers must test for a value before looking at it, since false still means
// accepted.
std::optional<bool> CredentialVault::accepts(const std::string& base) const {
  if (base == apiBase_) return false;
  auto moved = ServiceConfiguration::movedTo(base);
  if (moved && *moved == apiBase_) return true;
  return std::nullopt;
}

std::optional<SavedSession> CredentialVault::loadedSession() {
  platform::sync::ThreadMutexLock lock(mu_);
  // The outer optional says whether anything was loaded, the inner one whether there was a
  // session. Both kinds of none look alike to this caller.
  if (cached_) return *cached_;
  return std::nullopt;
}

std::optional<SavedSession> CredentialVault::session() {
  uint64_t generation = 0;
  // A cached answer, even a cached absence, or a remembered failure ends the call here without
  // touching the store. A vault that does not cache reads the store on each call.
  if (cachesSession_) {
    platform::sync::ThreadMutexLock lock(mu_);
    if (cached_) return *cached_;
    if (sessionFailed_) throw TivaneError::local(LocalFailure::secureStorage);
    // If this is 4 and a save raises generation_ to 5 during the read, the comparisons below fail,
    // and this older read changes neither the failure flag nor the cache.
    generation = generation_;
  }
  std::optional<SavedSession> result;
  std::optional<std::vector<uint8_t>> bytes;
  try {
    bytes = store_.read(kSession);
  } catch (...) {
    if (cachesSession_) {
      platform::sync::ThreadMutexLock lock(mu_);
      if (generation == generation_) sessionFailed_ = true;
    }
    throw;
  }
  if (bytes) {
    try {
      SavedSession s = decodeJson<SavedSession>(textOf(*bytes));
      if (auto moved = accepts(s.apiBase)) {
        if (*moved) {
          s.apiBase = apiBase_;
          if (cachesSession_) {
            // Rewriting the record under the new base spares later launches the move lookup. A
            // failed write is ignored, since the session in hand is already usable.
            try {
              store_.write(kSession, bytesOf(encodeJson(s)));
            } catch (const std::exception&) {
            }
          }
        }
        result = std::move(s);
      }
    } catch (const DecodeError&) {
    }
  }
  if (cachesSession_) {
    platform::sync::ThreadMutexLock lock(mu_);
    // Absence is cached too: after a missing, undecodable or foreign record, later calls answer
    // none without reading the store.
    if (generation == generation_) cached_.emplace(result);
  }
  return result;
}

std::optional<std::pair<std::string, DeviceIdentity>> CredentialVault::device(const std::string& userId) {
  {
    platform::sync::ThreadMutexLock lock(mu_);
    // A failed read sets the flag in either kind of vault, but it is heeded just in a caching one.
    if (cachesSession_ && deviceFailed_) throw TivaneError::local(LocalFailure::secureStorage);
  }
  std::optional<std::vector<uint8_t>> bytes;
  try {
    bytes = store_.read(kDevice);
  } catch (...) {
    platform::sync::ThreadMutexLock lock(mu_);
    deviceFailed_ = true;
    throw;
  }
  if (!bytes) return std::nullopt;
  SavedDevice d;
  try {
    d = decodeJson<SavedDevice>(textOf(*bytes));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  auto moved = accepts(d.apiBase);
  // Another user's device reads as none and stays in the store untouched.
  if (!moved || d.userId != userId) return std::nullopt;
  std::optional<DeviceIdentity> identity;
  try {
    // Built before the rewrite below, so a record with an unusable key is not written back.
    identity.emplace(d.privateKey);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  if (*moved && cachesSession_) {
    d.apiBase = apiBase_;
    try {
      store_.write(kDevice, bytesOf(encodeJson(d)));
    } catch (const std::exception&) {
    }
  }
  return std::make_pair(d.deviceId, std::move(*identity));
}

void CredentialVault::saveSession(const std::string& token, const User& user) {
  SavedSession s{apiBase_, token, user};
  uint64_t generation = 0;
  {
    // The old value stays cached while the write runs: a reader that must
    // not wait (the main loop) sees it rather than nothing.
    platform::sync::ThreadMutexLock lock(mu_);
    sessionFailed_ = false;
    // Raised before the write, so that reads already under way can no longer fill the cache.
    generation = ++generation_;
  }
  try {
    store_.write(kSession, bytesOf(encodeJson(s)));
  } catch (...) {
    platform::sync::ThreadMutexLock lock(mu_);
    // After a failed write the cache returns to not loaded, and the next session() asks the store
    // what it holds. If a newer save or clear has run, its value is kept.
    if (generation == generation_) cached_.reset();
    throw;
  }
  if (cachesSession_) {
    platform::sync::ThreadMutexLock lock(mu_);
    if (generation == generation_) cached_.emplace(std::move(s));
  }
}

void CredentialVault::clearSession() {
  try {
    store_.remove(kSession);
  } catch (const std::exception&) {
  }
  platform::sync::ThreadMutexLock lock(mu_);
  ++generation_;
  sessionFailed_ = false;
  // This is a loaded cache holding none, unlike reset(): session() then answers from memory, even
  // if the removal above failed.
  if (cachesSession_) cached_.emplace(std::nullopt);
}

void CredentialVault::saveDevice(const std::string& id, const DeviceIdentity& identity, const std::string& userId) {
  SavedDevice d{apiBase_, userId, id, identity.rawRepresentation()};
  store_.write(kDevice, bytesOf(encodeJson(d)));
  platform::sync::ThreadMutexLock lock(mu_);
  // Reached after a successful write; when the write throws, a remembered read failure stands.
  deviceFailed_ = false;
}

void CredentialVault::clearDevice() {
  try {
    store_.remove(kDevice);
  } catch (const std::exception&) {
  }
  platform::sync::ThreadMutexLock lock(mu_);
  deviceFailed_ = false;
}

// Drops the remembered failures but leaves cached_ alone, so a session or absence already loaded
// is still answered from memory.
void CredentialVault::retry() {
  platform::sync::ThreadMutexLock lock(mu_);
  sessionFailed_ = false;
  deviceFailed_ = false;
}

}  // namespace tivane::kit

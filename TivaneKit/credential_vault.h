#pragma once

// The two secrets the app keeps between launches, the signed-in session and
// the enrolled device key, as small JSON records in a secure store, handed
// back only for the API base they were obtained from (or one it moved to).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/device_identity.h"
#include "TivaneKit/json_coding.h"
#include "platform/sync/mutex.h"

namespace tivane::kit {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when no item has the key; throws TivaneError local(secureStorage)
  // when the store cannot be read.
  virtual std::optional<std::vector<uint8_t>> read(const std::string& key) = 0;
  // Creates the item or replaces its bytes.
  virtual void write(const std::string& key, const std::vector<uint8_t>& bytes) = 0;
  // A missing item is no error.
  virtual void remove(const std::string& key) = 0;
};

// Items of the Secret Service (libsecret): attribute "service" and
// "account" = the key (plus "accessGroup" when set), label "Tivane VPN", in
// the default collection. Holds no lock: libsecret's sync calls run on a
// main context of their own.
class KeychainStore final : public SecureStore {
 public:
  static constexpr const char* defaultService = "com.tivanevpn.app";
  KeychainStore(std::string service, std::optional<std::string> accessGroup, bool useDataProtection);

  std::optional<std::vector<uint8_t>> read(const std::string& key) override;
  void write(const std::string& key, const std::vector<uint8_t>& bytes) override;
  void remove(const std::string& key) override;

  const std::string& service() const { return service_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  bool useDataProtection() const { return useDataProtection_; }

 private:
  std::string service_;
  std::optional<std::string> accessGroup_;
  // Kept for the interface; the Secret Service has one kind of item.
  bool useDataProtection_;
};

class MemoryStore final : public SecureStore {
 public:
  static constexpr size_t kMaxItems = 64;
  std::optional<std::vector<uint8_t>> read(const std::string& key) override;
  void write(const std::string& key, const std::vector<uint8_t>& bytes) override;
  void remove(const std::string& key) override;
  std::vector<std::string> keys() const;

 private:
  mutable platform::sync::ThreadMutex mu_;
  std::map<std::string, std::vector<uint8_t>> items_ GUARDED_BY(mu_);
};

struct SavedSession {
  std::string apiBase;
  std::string token;
  User user;

  static SavedSession decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

struct SavedDevice {
  std::string apiBase;
  std::string userId;
  std::string deviceId;
  std::vector<uint8_t> privateKey;  // 32 raw bytes; standard base64 in JSON

  static SavedDevice decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const SavedDevice&, const SavedDevice&) = default;
};

// A failed read of the store is an error, never an absence: session() and
// device() throw local(secureStorage) then, and so the caller neither signs
// out nor enrols over the saved device. The failure is remembered: later
// reads throw it again without asking the store (a locked keyring prompts
// once, not at every call) until retry(), a save or a clear.
class CredentialVault {
 public:
  CredentialVault(SecureStore& store, std::string apiBase, bool cachesSession);

  // None when there is no usable session; throws local(secureStorage) when
  // the store cannot be read.
  std::optional<SavedSession> session();
  // The session as last read or saved, never asking the store: none when
  // there is none, or it has not been read or its read failed. For callers
  // that must not wait for a keyring's prompt.
  std::optional<SavedSession> loadedSession();
  // The device id and key of `userId`; none when there is no usable device;
  // throws local(secureStorage) when the store cannot be read.
  std::optional<std::pair<std::string, DeviceIdentity>> device(const std::string& userId);
  void saveSession(const std::string& token, const User& user);
  void clearSession();
  void saveDevice(const std::string& id, const DeviceIdentity& identity, const std::string& userId);
  void clearDevice();
  // The next reads ask the store again: a new need for the secrets, worth
  // one more unlock prompt.
  void retry();

  SecureStore& store() { return store_; }
  const std::string& apiBase() const { return apiBase_; }

 private:
  // Whether a record of `base` belongs to this vault, and whether it moved.
  std::optional<bool> accepts(const std::string& base) const;

  SecureStore& store_;
  const std::string apiBase_;
  const bool cachesSession_;
  platform::sync::ThreadMutex mu_;
  // None = not loaded. A read that began before the last save or clear (an
  // older generation) does not fill the cache.
  std::optional<std::optional<SavedSession>> cached_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  // The last read of that item failed.
  bool sessionFailed_ GUARDED_BY(mu_) = false;
  bool deviceFailed_ GUARDED_BY(mu_) = false;
};

}  // namespace tivane::kit

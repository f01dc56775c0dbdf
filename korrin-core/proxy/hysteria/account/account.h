#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/account.h"
#include "platform/sync/sync.h"
#include "proxy/hysteria/account/config.pb.h"

namespace korrin::proxy::hysteria::account {

using common::protocol::MemoryUser;

// The 16 bytes of a UUID in its standard 8-4-4-4-12 text form (either case).
std::optional<std::array<std::uint8_t, 16>> parseUUID(std::string_view text);

// Bytes 6 and 7 of a UUID auth text, big-endian; 0 for any other text.
std::uint16_t routeValue(std::string_view auth);

class MemoryAccount final : public common::protocol::Account {
 public:
  MemoryAccount(std::string auth, std::uint16_t vr) : Auth(std::move(auth)), VR(vr) {}
  bool Equals(const common::protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;

  std::string Auth;
  std::uint16_t VR = 0;
};

std::shared_ptr<const MemoryAccount> AsAccount(const Account& pb);

// The users of a Hysteria server, found by their auth text or, for a UUID,
// by the UUID with its route bytes (6 and 7) ignored.
class Validator {
 public:
  using UserPtr = std::shared_ptr<const MemoryUser>;

  void Add(UserPtr user);
  void DelByEmail(const std::string& email);
  UserPtr Get(const std::string& auth) const;
  UserPtr GetByID(const std::array<std::uint8_t, 16>& id) const;
  UserPtr GetByEmail(const std::string& email) const;
  std::vector<UserPtr> GetAll() const;
  std::size_t GetCount() const;
  bool NotEmpty() const;

  // Compares a client's auth text with a single password in constant time.
  static bool SamePassword(std::string_view given, std::string_view password);

 private:
  // Both maps are keyed by the SHA-256 of the secret (the auth text, the
  // UUID without its route bytes), so that how long a lookup takes says
  // nothing about how much of a guessed secret was right.
  using Digest = std::array<std::uint8_t, 32>;
  struct Map {
    mutable tivane::platform::sync::SharedMutex mu;
    std::map<Digest, UserPtr> m GUARDED_BY(mu);
  };
  Map users_;
  Map ids_;
  tivane::platform::sync::Mutex write_;  // keeps the two maps consistent for writers
};

std::shared_ptr<Validator> NewValidator();

}  // namespace korrin::proxy::hysteria::account

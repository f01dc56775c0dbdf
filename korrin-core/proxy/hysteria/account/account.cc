/*
 * Keeps the set of Hysteria users and finds them by the credential a client presents. A configured
 * account becomes an in-memory one whose route value is derived from its text, and the validator
 * files it by digest of the whole text and, for a UUID, also by digest of the UUID with the route
 * bytes zeroed. Writers take the write lock first and then each map's own lock in turn, while
 * readers take just the lock of the map they search.
 */
#include "proxy/hysteria/account/account.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/common.h"

namespace korrin::proxy::hysteria::account {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<std::uint8_t, 32> digest(const void* p, std::size_t n) {
  std::array<std::uint8_t, 32> d;
  SHA256(static_cast<const unsigned char*>(p), n, d.data());
  return d;
}

std::array<std::uint8_t, 32> authKey(std::string_view auth) { return digest(auth.data(), auth.size()); }

// Takes the id by value, so zeroing leaves the caller's route bytes intact. UUIDs differing only
// in bytes 6 and 7 therefore share one key.
std::array<std::uint8_t, 32> idKey(std::array<std::uint8_t, 16> id) {
  id[6] = id[7] = 0;
  return digest(id.data(), id.size());
}

const MemoryAccount* hysteriaAccount(const MemoryUser& u) {
  return dynamic_cast<const MemoryAccount*>(u.Account.get());
}

class AccountConfig final : public common::Object, public common::protocol::AsAccount {
 public:
  explicit AccountConfig(Account pb) : pb_(std::move(pb)) {}
  Result<std::shared_ptr<common::protocol::Account>> MakeAccount() const override {
    // Casting const away is sound because AsAccount creates the object as non-const.
    return std::shared_ptr<common::protocol::Account>(std::const_pointer_cast<MemoryAccount>(account::AsAccount(pb_)));
  }

 private:
  Account pb_;
};

// Runs during static initialization, so the creator is registered as a side effect of linking this
// code in.
const bool kRegistered = common::RegisterCreator<Account>([](const Context&, const Account& a) {
  return Result<std::shared_ptr<AccountConfig>>(std::make_shared<AccountConfig>(a));
});

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parseUUID(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a dash, and the last pair
    // starts at 34, keeping i + 1 within the 36 characters.
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::uint16_t routeValue(std::string_view auth) {
  auto id = parseUUID(auth);
  if (!id) return 0;
  // These bytes are the third group of the text: 41d4 there gives 0x41d4, or 16852.
  return static_cast<std::uint16_t>((*id)[6] << 8 | (*id)[7]);
}

// Compares the exact text, so two spellings of one UUID in different letter case are unequal here
// although they share an id key. VR follows from the text and needs no check.
bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->Auth == Auth;
}

std::unique_ptr<google::protobuf::Message> MemoryAccount::ToProto() const {
  auto pb = std::make_unique<account::Account>();
  pb->set_auth(Auth);
  return pb;
}

std::shared_ptr<const MemoryAccount> AsAccount(const Account& pb) {
  return std::make_shared<MemoryAccount>(pb.auth(), routeValue(pb.auth()));
}

std::shared_ptr<Validator> NewValidator() { return std::make_shared<Validator>(); }

// Users without a Hysteria account are ignored, which lets the other methods use the account of a
// stored user without a null check. An equal key replaces the earlier user.
void Validator::Add(UserPtr user) {
  const auto* acc = user ? hysteriaAccount(*user) : nullptr;
  if (acc == nullptr) return;
  tivane::platform::sync::MutexLock w(write_);
  {
    tivane::platform::sync::WriterLock l(users_.mu);
    users_.m[authKey(acc->Auth)] = user;
  }
  if (auto id = parseUUID(acc->Auth)) {
    tivane::platform::sync::WriterLock l(ids_.mu);
    ids_.m[idKey(*id)] = user;
  }
}

void Validator::DelByEmail(const std::string& email) {
  tivane::platform::sync::MutexLock w(write_);
  // Must come before the writer lock below, since the search takes the same mutex as a reader. The
  // write lock keeps other writers from changing the maps in between.
  auto user = GetByEmail(email);
  if (!user) return;
  const auto* acc = hysteriaAccount(*user);
  {
    tivane::platform::sync::WriterLock l(users_.mu);
    users_.m.erase(authKey(acc->Auth));
  }
  if (auto id = parseUUID(acc->Auth)) {
    tivane::platform::sync::WriterLock l(ids_.mu);
    ids_.m.erase(idKey(*id));
  }
}

// Text that parses as a UUID is looked up by id alone, with no fallback to the text map.
Validator::UserPtr Validator::Get(const std::string& auth) const {
  if (auto id = parseUUID(auth)) {
    UserPtr stored;
    {
      tivane::platform::sync::ReaderLock l(ids_.mu);
      auto it = ids_.m.find(idKey(*id));
      if (it == ids_.m.end()) return nullptr;
      stored = it->second;
    }
    std::uint16_t vr = static_cast<std::uint16_t>((*id)[6] << 8 | (*id)[7]);
    // If the stored third group is 0001 and the client sends 0002, the values 1 and 2 differ and a
    // copy with VR 2 is built; the stored user stays unchanged.
    if (hysteriaAccount(*stored)->VR == vr) return stored;
    // The same user reached under another route value: a copy that carries
    // the text as the client sent it.
    auto u = std::make_shared<MemoryUser>();
    u->Email = stored->Email;
    u->Level = stored->Level;
    u->Account = std::make_shared<MemoryAccount>(auth, vr);
    return u;
  }
  tivane::platform::sync::ReaderLock l(users_.mu);
  auto it = users_.m.find(authKey(auth));
  return it == users_.m.end() ? nullptr : it->second;
}

Validator::UserPtr Validator::GetByID(const std::array<std::uint8_t, 16>& id) const {
  tivane::platform::sync::ReaderLock l(ids_.mu);
  auto it = ids_.m.find(idKey(id));
  return it == ids_.m.end() ? nullptr : it->second;
}

// Neither map is keyed by email, so this scans all users and returns the first match in digest
// order.
Validator::UserPtr Validator::GetByEmail(const std::string& email) const {
  tivane::platform::sync::ReaderLock l(users_.mu);
  for (const auto& [key, u] : users_.m) {
    if (u->Email == email) return u;
  }
  return nullptr;
}

std::vector<Validator::UserPtr> Validator::GetAll() const {
  tivane::platform::sync::ReaderLock l(users_.mu);
  std::vector<UserPtr> out;
  out.reserve(users_.m.size());
  for (const auto& [key, u] : users_.m) out.push_back(u);
  return out;
}

std::size_t Validator::GetCount() const {
  tivane::platform::sync::ReaderLock l(users_.mu);
  return users_.m.size();
}

bool Validator::NotEmpty() const {
  tivane::platform::sync::ReaderLock l(users_.mu);
  return !users_.m.empty();
}

bool Validator::SamePassword(std::string_view given, std::string_view password) {
  // The length is no secret worth hiding; the bytes are.
  if (given.size() != password.size()) return false;
  // Needs equal lengths, checked above, and takes time that depends on the length, not on where
  // the bytes differ.
  return CRYPTO_memcmp(given.data(), password.data(), given.size()) == 0;
}

}  // namespace korrin::proxy::hysteria::account

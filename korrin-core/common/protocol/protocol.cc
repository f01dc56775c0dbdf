/*
 * Turns configuration messages into the objects the proxies work with: user ids with a derived
 * key, accounts, users and server specs. The conversions nest, NewServerSpecFromPB calling
 * ToMemoryUser and that calling GetTypedAccount, and an error from an inner step is passed up
 * unchanged.
 */
#include "common/protocol/protocol.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"

namespace korrin::common::protocol {
namespace {
// Appended to the UUID for the command key; nothing in this system reads the key.
constexpr char kCmdKeySalt[] = "7d3a0c52-91f4-4b6e-a8d2-3e5f0b9c1a47";
// ID copies exactly 36 bytes, without the terminating zero, into a fixed buffer; a salt of another
// length must not compile.
static_assert(sizeof kCmdKeySalt - 1 == 36);
}  // namespace

ID::ID(const uuid::UUID& u) : uuid_(u) {
  std::uint8_t input[16 + 36];
  std::memcpy(input, u.bytes.data(), 16);
  std::memcpy(input + 16, kCmdKeySalt, 36);
  unsigned int len = 0;
  // MD5 over the 52 bytes of UUID and salt gives 16 bytes, which exactly fill cmd_key_.
  EVP_Digest(input, sizeof input, cmd_key_.data(), &len, EVP_md5(), nullptr);
}

Result<std::shared_ptr<const Account>> GetTypedAccount(const User& user) {
  if (!user.has_account()) return error(errors::New("Account is missing"));
  auto msg = serial::GetInstance(user.account());
  if (!msg.ok()) return msg.err();
  auto obj = CreateObject(Context(), **msg);
  if (!obj.ok()) return obj.err();
  // An object that can build an account is asked first; only otherwise must the object itself be
  // the account.
  if (auto* as = dynamic_cast<const AsAccount*>(obj->get())) {
    auto acc = as->MakeAccount();
    if (!acc.ok()) return acc.err();
    return std::shared_ptr<const Account>(std::move(acc).value());
  }
  if (auto acc = std::dynamic_pointer_cast<const Account>(*obj)) return acc;
  return error(errors::New("Unknown account type: ", user.account().type()));
}

Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User& user) {
  auto acc = GetTypedAccount(user);
  if (!acc.ok()) return acc.err();
  auto mu = std::make_shared<MemoryUser>();
  mu->Account = std::move(acc).value();
  mu->Email = user.email();
  mu->Level = user.level();
  return std::shared_ptr<const MemoryUser>(std::move(mu));
}

Result<ServerSpec> NewServerSpecFromPB(const ServerEndpoint& endpoint) {
  ServerSpec spec;
  spec.Destination = {net::AsAddress(endpoint.has_address() ? &endpoint.address() : nullptr),
                      net::Port(static_cast<std::uint16_t>(endpoint.port())), net::TCP};
  // Without a user the spec is still valid and its User stays null, so readers have to test it.
  if (endpoint.has_user()) {
    auto u = ToMemoryUser(endpoint.user());
    if (!u.ok()) return u.err();
    spec.User = std::move(u).value();
  }
  return spec;
}

SecurityType GetSecurityType(const SecurityConfig* config) {
  if (config && config->type() != AUTO) return config->type();
  // AES-GCM needs both: AES instructions for the cipher and carry-less multiplication for the
  // authentication tag.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") ? AES128_GCM
                                                                          : CHACHA20_POLY1305;
}

}  // namespace korrin::common::protocol

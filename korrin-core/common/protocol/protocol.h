#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/result.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/port.h"
#include "common/protocol/account.h"
#include "common/protocol/headers.pb.h"
#include "common/protocol/server_endpoint.pb.h"
#include "common/protocol/user.pb.h"
#include "common/uuid/uuid.h"

namespace korrin::common::protocol {

// Values written on the wire by the proxies.
enum class RequestCommand : std::uint8_t { TCP = 1, UDP = 2, Mux = 3, Rvs = 4 };
enum class TransferType : std::uint8_t { Stream = 0, Packet = 1 };

struct RequestHeader {
  std::uint8_t Version = 0;
  RequestCommand Command = RequestCommand::TCP;
  std::uint8_t Option = 0;
  SecurityType Security = UNKNOWN;
  net::Port Port;
  net::Address Address;
  std::shared_ptr<const MemoryUser> User;
};

// A user id: the UUID and a command key derived from it.
class ID {
 public:
  explicit ID(const uuid::UUID& u);
  bool Equals(const ID& o) const { return uuid_ == o.uuid_; }
  const std::array<std::uint8_t, 16>& Bytes() const { return uuid_.bytes; }
  std::string String() const { return uuid_.String(); }
  const uuid::UUID& UUID() const { return uuid_; }
  const std::array<std::uint8_t, 16>& CmdKey() const { return cmd_key_; }

 private:
  uuid::UUID uuid_;
  std::array<std::uint8_t, 16> cmd_key_{};
};

inline ID NewID(const uuid::UUID& u) { return ID(u); }

// The account the user record carries, made through the configuration registry.
Result<std::shared_ptr<const Account>> GetTypedAccount(const User& user);
Result<std::shared_ptr<const MemoryUser>> ToMemoryUser(const User& user);

struct ServerSpec {
  net::Destination Destination;  // always TCP
  std::shared_ptr<const MemoryUser> User;
};

Result<ServerSpec> NewServerSpecFromPB(const ServerEndpoint& endpoint);

// AUTO (or none) becomes AES128_GCM where the processor has AES instructions,
// else CHACHA20_POLY1305.
SecurityType GetSecurityType(const SecurityConfig* config);

}  // namespace korrin::common::protocol

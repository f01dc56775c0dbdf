#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/base/result.h"

namespace korrin::common::protocol {

// The account of some protocol (the VLESS account is one).
class Account {
 public:
  virtual ~Account() = default;
  virtual bool Equals(const Account& other) const = 0;
  virtual std::unique_ptr<google::protobuf::Message> ToProto() const = 0;
};

// A configuration record that can make an Account.
class AsAccount {
 public:
  virtual ~AsAccount() = default;
  virtual Result<std::shared_ptr<Account>> MakeAccount() const = 0;
};

// A decoded user, shared read-only by all connections of its server.
struct MemoryUser {
  std::shared_ptr<const protocol::Account> Account;
  std::string Email;
  std::uint32_t Level = 0;
};

}  // namespace korrin::common::protocol

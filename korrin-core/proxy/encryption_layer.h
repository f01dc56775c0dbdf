#pragma once

#include <memory>

#include "common/net/conn.h"

namespace korrin::proxy {

// A connection of the VLESS encryption as the raw copy sees it, from below
// the folder that implements it. An encryption connection gives up the one
// inside it (TLS and all: its records are opened once more there, by both
// ends); one that masks record headers is never stepped over.
class EncryptionLayer {
 public:
  virtual ~EncryptionLayer() = default;
  // The connection the raw copy moves to, or null to stay on this one.
  virtual std::shared_ptr<common::net::Conn> BypassTo() const = 0;
};

}  // namespace korrin::proxy

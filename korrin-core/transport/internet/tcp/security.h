#pragma once

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"

// Where TLS and REALITY put themselves on the connections of the "tcp"
// transport: each security layer registers its client and server side under
// the full name of its settings message.
namespace korrin::transport::internet::tcp {

namespace net = common::net;

struct SecuredConn {
  std::shared_ptr<net::Conn> conn;  // set on success
  error err;
  // The layer kept the raw connection even though it failed (it serves it
  // itself); the transport must not close it then.
  bool taken = false;
};

// Runs the client handshake over raw with the given settings.
using SecurityClient = std::function<SecuredConn(
    const Context& ctx, std::shared_ptr<net::Conn> raw,
    const google::protobuf::Message& settings, const net::Destination& dest)>;

// Prepares a server side from the settings once per listener; the function
// it gives wraps (or handshakes) each accepted connection on the
// connection's own task and gives none with the reason when it must not be
// handed on.
using ConnWrapper = std::function<Result<std::shared_ptr<net::Conn>>(std::shared_ptr<net::Conn>)>;
using SecurityServer =
    std::function<Result<ConnWrapper>(const Context& ctx, const google::protobuf::Message& settings)>;

// "<type> security already registered" for a second registration.
error RegisterSecurity(const std::string& settings_type, SecurityClient client,
                       SecurityServer server);
// Empty functions when the type is not registered.
SecurityClient FindSecurityClient(const std::string& settings_type);
SecurityServer FindSecurityServer(const std::string& settings_type);

// Registers REALITY's client and server sides under its settings type;
// the transport's own registration calls it.
error RegisterRealitySecurity();

}  // namespace korrin::transport::internet::tcp

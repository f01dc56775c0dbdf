/*
 * Connects outbound streams for the "tcp" transport and, while static objects are initialised,
 * enters the transport and its TLS and REALITY layers in their registries. A dial builds the
 * connection from the inside out: the raw stream, then the security layer chosen by the settings'
 * type, then an optional header authenticator. Each layer wraps the one before, and the caller
 * gets the outermost.
 */
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp/security.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tcp/tls_security.h"

namespace korrin::transport::internet::tcp {

namespace errors = common::errors;

namespace {

const bool kRegistered = [] {
  common::Must(RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("tcp", Dial));
  common::Must(RegisterTransportListener("tcp", ListenTCP));
  RegisterTLSSecurity();
  common::Must(RegisterRealitySecurity());
  return true;
}();

// The security layer of the settings over raw. A security type whose
// settings are missing never goes out in the clear.
SecuredConn Secure(const Context& ctx, std::shared_ptr<net::Conn> raw,
                   const MemoryStreamConfig& s, const net::Destination& dest) {
  if (!s.SecuritySettings) {
    if (s.SecurityType.empty()) return {std::move(raw), nullptr};
    return {nullptr, errors::New("security ", s.SecurityType, " has no settings")};
  }
  // The lookup key is the message's full type name, such as korrin.transport.internet.tls.Config,
  // and must equal the name the layer registered under. SecurityType plays no part once settings
  // exist.
  std::string type = s.SecuritySettings->GetTypeName();
  SecurityClient client = FindSecurityClient(type);
  if (!client) return {nullptr, errors::New("unsupported security ", type)};
  return client(ctx, std::move(raw), *s.SecuritySettings, dest);
}

const Config* TransportConfig(const MemoryStreamConfig& s) {
  return dynamic_cast<const Config*>(s.ProtocolSettings.get());
}

}  // namespace

bool Registered() { return kRegistered; }

Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings) {
  (void)kRegistered;
  errors::LogInfo(ctx, "dialing TCP to ", dest);
  if (!settings) return error(errors::New("no stream settings"));
  // A FinalMask makes the connection itself, and the socket settings go only to DialSystem.
  auto raw = settings->FinalMask ? settings->FinalMask->DialTCP(ctx, dest)
                                 : DialSystem(ctx, dest, settings->SocketSettings.get());
  if (!raw.ok()) return error(errors::New("failed to dial to dest")->Base(raw.err()));

  // Passing a copy of the pointer keeps a reference here, so the raw connection can still be
  // closed if the layer fails. When taken is set the layer is still using it, and closing would
  // cut that off.
  SecuredConn secured = Secure(ctx, *raw, *settings, dest);
  if (secured.err) {
    if (!secured.taken) (void)(*raw)->Close();
    return secured.err;
  }
  std::shared_ptr<net::Conn> conn = std::move(secured.conn);

  const Config* config = TransportConfig(*settings);
  // From here a failure closes conn, the secured connection, instead of the raw one beneath it.
  if (config && config->has_header_settings()) {
    auto msg = common::serial::GetInstance(config->header_settings());
    if (!msg.ok()) {
      (void)conn->Close();
      return error(errors::New("failed to get header settings")->Base(msg.err()));
    }
    auto auth = CreateConnectionAuthenticator(**msg);
    if (!auth.ok()) {
      (void)conn->Close();
      return error(errors::New("failed to create header authenticator")->Base(auth.err()));
    }
    conn = (*auth)->Client(std::move(conn));
  }
  return conn;
}

}  // namespace korrin::transport::internet::tcp

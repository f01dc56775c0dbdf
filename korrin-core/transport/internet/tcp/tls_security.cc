/*
 * Puts TLS on the "tcp" transport's connections and registers both sides under the TLS settings
 * type. The client side turns settings into a TLS configuration, fills placeholders for
 * intercepted connections from the session context, and completes the handshake before returning.
 * The server side prepares its configuration once per listener and returns a function that wraps
 * each accepted connection.
 */
#include "transport/internet/tcp/tls_security.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "transport/internet/tcp/security.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech_server.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tcp {

namespace errors = common::errors;

namespace {

// For an intercepted connection the verification names come from the name
// the client asked for: it and each parent that still has a dot, most
// general first. True when the list held the placeholder.
bool ReplaceMitmNames(tls::RandCarrier& carrier, const std::string& mitm_name) {
  std::vector<std::string> names = carrier.VerifyPeerCertByName();
  auto it = std::find_if(names.begin(), names.end(),
                         [](const std::string& n) { return tls::IsFromMitm(n); });
  if (it == names.end()) return false;
  // Moving the placeholder to the front lets one erase drop it; the other names stay in the list.
  std::swap(*it, names.front());
  names.erase(names.begin());
  if (!mitm_name.empty()) {
    names.push_back(mitm_name);
    // For a.b.example.com this adds b.example.com and example.com, then stops at com, which has no
    // dot. The reverse below puts example.com first and the full name after its parents.
    for (std::string_view n = mitm_name; n.find('.') != std::string_view::npos;) {
      n = n.substr(n.find('.') + 1);
      if (n.find('.') != std::string_view::npos) names.emplace_back(n);
    }
  }
  std::reverse(names.begin(), names.end());
  carrier.SetVerifyPeerCertByName(std::move(names));
  return true;
}

// The wrapping depends only on whether names were replaced, so the base error is what tells why
// the handshake failed. Both results leave taken false, which makes Dial close the raw connection.
SecuredConn HandshakeFailed(error err, bool names_replaced, const std::string& mitm_name) {
  if (!names_replaced) return {nullptr, std::move(err)};
  return {nullptr, errors::New("MITM freedom RAW TLS: failed to verify Domain Fronting "
                               "certificate from ",
                               mitm_name)
                       ->Base(std::move(err))};
}

SecuredConn TLSClient(const Context& ctx, std::shared_ptr<net::Conn> raw,
                      const google::protobuf::Message& settings, const net::Destination& dest) {
  // The unchecked cast relies on the registry: Dial finds this function by the message's own type
  // name. Registering it under another type would make the cast undefined behaviour.
  const auto& config = static_cast<const tls::Config&>(settings);
  const std::string mitm_name = common::session::MitmServerNameFromContext(ctx);
  const bool mitm_alpn11 = common::session::MitmAlpn11FromContext(ctx);

  tls::Option name = tls::IsFromMitm(config.server_name()) ? tls::WithOverrideName(mitm_name)
                                                           : tls::WithDestination(dest);
  auto made = tls::GetTLSConfig(config, {std::move(name)});
  if (!made.ok()) return {nullptr, made.err()};
  std::shared_ptr<tls::TLSConfig> tc = std::move(made).value();

  const bool names_replaced = tc->Carrier && ReplaceMitmNames(*tc->Carrier, mitm_name);
  // Only a list holding the placeholder and nothing else is replaced; a placeholder among other
  // protocols is left as it is.
  const bool alpn_replaced = tc->NextProtos.size() == 1 && tls::IsFromMitm(tc->NextProtos[0]);
  if (alpn_replaced) {
    tc->NextProtos = mitm_alpn11 ? std::vector<std::string>{"http/1.1"}
                                 : std::vector<std::string>{"h2", "http/1.1"};
  }

  std::shared_ptr<net::Conn> conn;
  std::string negotiated;
  // A null fingerprint selects the ordinary TLS client in the else branch. Both branches leave the
  // finished connection in conn and its protocol in negotiated for the check below.
  if (const tls::Fingerprint* fp = tls::GetFingerprint(config.fingerprint())) {
    auto u = tls::UClient(raw, *tc, *fp);
    if (!u.ok()) return {nullptr, u.err()};
    // This compares the list after replacement, so an intercepted HTTP/1.1 connection takes this
    // handshake too. A list of h2 and http/1.1 does not match.
    const bool websocket = tc->NextProtos == std::vector<std::string>{"http/1.1"};
    error err = websocket ? (*u)->WebsocketHandshakeContext(ctx) : (*u)->HandshakeContext(ctx);
    if (err) return HandshakeFailed(std::move(err), names_replaced, mitm_name);
    negotiated = (*u)->NegotiatedProtocol();
    conn = *u;
  } else {
    auto c = tls::Client(raw, tc);
    if (!c.ok()) return {nullptr, c.err()};
    if (error err = (*c)->HandshakeContext(ctx)) {
      return HandshakeFailed(std::move(err), names_replaced, mitm_name);
    }
    negotiated = (*c)->NegotiatedProtocol();
    conn = *c;
  }

  // Here h2 and http/1.1 were both offered, but only h2 is accepted: a peer that picks http/1.1,
  // or no protocol, has its connection closed. Without a replaced list, any outcome passes.
  if (alpn_replaced && !mitm_alpn11 && negotiated != "h2") {
    (void)conn->Close();
    return {nullptr, errors::New("MITM freedom RAW TLS: unexpected Negotiated Protocol (",
                                 negotiated, ") with ", mitm_name)};
  }
  return {std::move(conn), nullptr};
}

// With ECH keys the listener serves through our own server (libssl has no
// ECH); keys that do not parse stop the listener rather than leave it
// serving without them. The handshake runs at the connection's first read
// or write.
Result<ConnWrapper> TLSServer(const Context& /*ctx*/, const google::protobuf::Message& settings) {
  const auto& config = static_cast<const tls::Config&>(settings);
  auto made = tls::GetTLSConfig(config);
  if (!made.ok()) return made.err();
  // All connections of the listener share this one configuration, hence the pointer to const.
  std::shared_ptr<const tls::TLSConfig> tc = std::move(made).value();
  if (!config.ech_server_keys().empty()) {
    auto server = tls::ECHServerConfig(config, tc);
    if (!server.ok()) return server.err();
    return ConnWrapper(
        [server = *server](std::shared_ptr<net::Conn> conn) -> Result<std::shared_ptr<net::Conn>> {
          auto s = tls::ECHServer(std::move(conn), server);
          if (!s.ok()) return s.err();
          return std::shared_ptr<net::Conn>(std::move(s).value());
        });
  }
  return ConnWrapper([tc](std::shared_ptr<net::Conn> conn) -> Result<std::shared_ptr<net::Conn>> {
    auto s = tls::Server(std::move(conn), tc);
    if (!s.ok()) return s.err();
    return std::shared_ptr<net::Conn>(std::move(s).value());
  });
}

}  // namespace

// The local static makes repeated calls harmless; a second RegisterSecurity for the same type
// would return an error.
bool RegisterTLSSecurity() {
  static const bool registered = [] {
    common::Must(RegisterSecurity("korrin.transport.internet.tls.Config", TLSClient, TLSServer));
    return true;
  }();
  return registered;
}

}  // namespace korrin::transport::internet::tcp

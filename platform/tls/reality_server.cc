/*
 * Sets up the server once and then takes each accepted connection down one of two paths. Create
 * checks the settings and makes the leaf key and template that later connections share. Serve
 * reads the hello and keeps the bytes it took: a refused hello goes to Relay with those bytes, an
 * accepted one is replayed into a TLS server that presents the session's leaf. Record lengths
 * found by detection then decide whether tickets follow the handshake.
 */
#include "platform/tls/reality_server.h"

#include <cstdio>

#include "platform/tls/reality_detect.h"
#include "platform/tls/server_key_exchange.h"

namespace tivane::platform::tls {

Result<std::pair<std::shared_ptr<EVP_PKEY>, Bytes>> MakeRealityLeafTemplate(const std::string& name);

Result<std::shared_ptr<RealityServer>> RealityServer::Create(RealityServerConfig config) {
  if (config.type != "tcp" && config.type != "unix" && !config.type.empty()) {
    return Error(Code::kConfig, "REALITY: unknown dest network \"" + config.type + "\"");
  }
  if (config.type.empty()) config.type = "tcp";
  if (config.xver > 2) return Error(Code::kConfig, "REALITY: PROXY protocol version " + std::to_string(config.xver));
  // A key X25519 refuses shows up here, not at the first client.
  uint8_t base[32] = {9};
  auto probe = X25519Agree(config.private_key, base);
  if (!probe.ok())
    return Error(Code::kConfig, "REALITY: unusable private key: " + probe.err().message());
  // The set is sorted, so this is the smallest name, not the first one configured.
  std::string name = config.server_names.empty() ? std::string("localhost") : *config.server_names.begin();
  auto leaf = MakeRealityLeafTemplate(name);
  if (!leaf.ok()) return leaf.err();
  std::shared_ptr<RealityServer> s(new RealityServer(std::move(config)));
  s->leaf_key_ = std::move(leaf->first);
  s->leaf_tbs_ = std::move(leaf->second);
  return s;
}

Result<std::unique_ptr<RealityConn>> RealityServer::Serve(std::unique_ptr<Transport> transport,
                                                          const HandshakeLimits& limits) {
  Bytes read;
  transport->SetDeadline(limits.deadline);
  Result<RealitySession> session = Error(Code::kDecode, "no hello");
  {
    // Leaving this block unregisters the callback, and waits for one already running on another
    // thread, before the transport is moved away below.
    std::stop_callback wake(limits.stop, [&] { transport->Shutdown(); });
    auto message = ReadClientHelloMessage(*transport, read);
    if (message.ok()) {
      auto parsed = ParseClientHello(*message);
      session = parsed.ok() ? AuthenticateHello(config_, *parsed, *message)
                            : Result<RealitySession>(parsed.err());
    } else {
      session = message.err();
    }
  }
  transport->SetDeadline(std::nullopt);
  if (limits.stop.stop_requested()) return Error(Code::kCancelled, "the handshake was cancelled");
  if (!session.ok()) {
    // A read that timed out or was closed ends here without a relay; other refusals, a malformed
    // hello included, go to dest.
    Code c = session.err().code();
    if (c == Code::kTimeout || c == Code::kClosed) return session.err();
    Status s = Relay(std::move(transport), read, session.err().message());
    return s;
  }
  auto tls = std::make_shared<ServerConfig>();
  tls->alpn = config_.alpn;
  tls->key_log = config_.key_log;
  PresentLeaf(*tls, *session);
  auto conn = std::make_unique<RealityConn>(std::make_unique<ReplayTransport>(std::move(transport), std::move(read)),
                                            std::move(tls), *session);
  Status s = conn->tls().Handshake(limits);
  // No relay from here on: the TLS server may already have answered the client itself, so a
  // failure just ends the connection.
  if (!s.ok()) return s;
  // What dest sends after its handshake, when detection has found it.
  if (auto lens = DetectedRecordLens(config_.dest, conn->tls().state().server_name)) {
    s = SendTicketRecords(conn->tls(), *lens);
    if (!s.ok()) return s;
  }
  if (config_.show) std::printf("REALITY authenticated client, short id of %zu bytes\n", session->short_id.size());
  return conn;
}

}  // namespace tivane::platform::tls

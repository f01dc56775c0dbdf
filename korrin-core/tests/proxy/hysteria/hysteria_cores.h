/*
 * Turns a HysteriaSide into a full core configuration and starts it. Both ends take their
 * dispatcher and proxyman entries from BaseConfig and their transport, TLS and QUIC settings from
 * HysteriaStream; the server adds a receiver, an optional user and a direct outbound, the client
 * its one outbound. They can talk when both get the same TestPki and port and the client's auth is
 * one the server accepts. HysteriaServerConfig is separate from the start, so a caller can also
 * serialize the configuration and start it in another process.
 */
#pragma once

// A Hysteria server core (the inbound on the "hysteria" transport, then the
// direct outbound) and a client core (the Hysteria outbound as its only
// outbound), configured as a user would, for flows from a test inbound.

#include <memory>
#include <string>

#include "app/proxyman/config.pb.h"
#include "common/geodata/rule_parser.h"
#include "common/serial/typed_message.h"
#include "pki.h"
#include "proxy/hysteria/account/config.pb.h"
#include "proxy/hysteria/config.pb.h"
#include "testutil/flow_core.h"
#include "transport/internet/hysteria/config.pb.h"
#include "transport/internet/hysteria/files.h"
#include "transport/internet/tls/config.pb.h"

namespace korrin::testutil {

// Brace initialisers rely on this member order: {"pass", "", {}} is a shared secret, and swapping
// the two strings would still compile.
struct HysteriaSide {
  std::string auth;       // client: sent; server: the shared secret when no users
  std::string user_auth;  // server: one user with this auth and "alice@example.com"
  transport::internet::QuicParams quic;
};

inline transport::internet::StreamConfig HysteriaStream(
    const tivane::platform::tls::testing::TestPki& pki, bool server, const HysteriaSide& side) {
  transport::internet::StreamConfig s;
  s.set_protocol_name("hysteria");
  auto* t = s.add_transport_settings();
  t->set_protocol_name("hysteria");
  transport::internet::hysteria::Config hc;
  // Both ends put auth into the transport settings; user_auth reaches only the server's proxy
  // settings, in HysteriaServerConfig.
  hc.set_auth(side.auth);
  hc.set_udp_idle_timeout(60);
  *t->mutable_settings() = *common::serial::ToTypedMessage(&hc);
  transport::internet::tls::Config tc;
  auto* cert = tc.add_certificate();
  if (server) {
    cert->set_certificate(transport::internet::hysteria::testing::Slurp(pki.cert_path));
    cert->set_key(transport::internet::hysteria::testing::Slurp(pki.key_path));
  } else {
    // The client presents no certificate of its own here: its entry is the CA to verify the server
    // by.
    cert->set_certificate(pki.ca_pem);
    cert->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
    tc.set_server_name("localhost");
  }
  // The security type is the settings message's own type name, so it matches the entry added next.
  s.set_security_type(tc.GetTypeName());
  *s.add_security_settings() = *common::serial::ToTypedMessage(&tc);
  *s.mutable_quic_params() = side.quic;
  return s;
}

inline core::Config BaseConfig() {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::InboundConfig im;
  *c.add_app() = *common::serial::ToTypedMessage(&im);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  return c;
}

inline core::Config HysteriaServerConfig(const tivane::platform::tls::testing::TestPki& pki,
                                         const std::string& ip, uint16_t port,
                                         const HysteriaSide& side) {
  core::Config c = BaseConfig();
  app::proxyman::ReceiverConfig rc;
  auto* range = rc.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  // The field takes the address's bytes, not its text, so ip must be a literal address and not a
  // host name.
  const auto ip_bytes = common::net::ParseAddress(ip).IP();
  rc.mutable_listen()->set_ip(std::string(ip_bytes.begin(), ip_bytes.end()));
  *rc.mutable_stream_settings() = HysteriaStream(pki, true, side);
  proxy::hysteria::ServerConfig sc;
  if (!side.user_auth.empty()) {
    auto* u = sc.add_users();
    u->set_email("alice@example.com");
    proxy::hysteria::account::Account a;
    a.set_auth(side.user_auth);
    *u->mutable_account() = *common::serial::ToTypedMessage(&a);
  }
  auto* in = c.add_inbound();
  in->set_tag("hysteria-in");
  *in->mutable_receiver_settings() = *common::serial::ToTypedMessage(&rc);
  *in->mutable_proxy_settings() = *common::serial::ToTypedMessage(&sc);
  // The test's targets are on private addresses, which a Hysteria server's
  // direct outbound refuses unless told otherwise.
  proxy::freedom::Config direct;
  auto* allow = direct.add_final_rules();
  auto ranges = common::geodata::ParseIPRules({"127.0.0.0/8", "10.0.0.0/8"});
  for (auto& r : *ranges) *allow->add_ip() = r;
  *c.add_outbound() = Outbound("direct", direct);
  return c;
}

inline std::shared_ptr<core::Instance> HysteriaServerCore(
    const tivane::platform::tls::testing::TestPki& pki, const std::string& ip, uint16_t port,
    const HysteriaSide& side) {
  return StartedInstance(HysteriaServerConfig(pki, ip, port, side));
}

inline std::shared_ptr<core::Instance> HysteriaClientCore(
    const tivane::platform::tls::testing::TestPki& pki, const std::string& server_ip, uint16_t port,
    const HysteriaSide& side) {
  // No inbound is configured: flows enter through the Dispatcher feature that a test takes from
  // the started instance. The secret is not in ClientConfig but in the sender's stream settings.
  core::Config c = BaseConfig();
  proxy::hysteria::ClientConfig cc;
  const auto ip_bytes = common::net::ParseAddress(server_ip).IP();
  cc.mutable_server()->mutable_address()->set_ip(std::string(ip_bytes.begin(), ip_bytes.end()));
  cc.mutable_server()->set_port(port);
  app::proxyman::SenderConfig sender;
  *sender.mutable_stream_settings() = HysteriaStream(pki, false, side);
  core::OutboundHandlerConfig o = Outbound("hysteria-out", cc);
  *o.mutable_sender_settings() = *common::serial::ToTypedMessage(&sender);
  *c.add_outbound() = o;
  return StartedInstance(c);
}

}  // namespace korrin::testutil

/*
 * Turns the JSON settings text into a Settings value and that value into the core's protobuf
 * configuration, and holds the X25519 and base64url helpers. ParseSettings does the checking, and
 * BuildCoreConfig relies on it, reporting no errors of its own. Between the two calls main may
 * overwrite single fields from the command line. A non-empty TLS certificate is what selects TLS
 * over REALITY, here and in main.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/dispatcher/config.pb.h"
#include "app/log/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "common/serial/typed_message.h"
#include "common/xudp/xudp.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/inbound/config.pb.h"
#include "transport/internet/reality/config.pb.h"
#include "transport/internet/tls/config.pb.h"

namespace tivane::gateway {

namespace {

using nlohmann::json;
namespace serial = korrin::common::serial;

// Returns false so that a check can set the message and leave in one statement.
bool Fail(std::string& err, const std::string& text) {
  err = text;
  return false;
}

// True for an empty string, which lets an empty short id through. The cast matters because
// isxdigit is undefined for negative char values.
bool IsHex(const std::string& s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Turns "a1b2" into the two bytes 0xa1 and 0xb2. It expects checked input: an odd last digit would
// be dropped, and stoi throws on a pair that does not start with a hex digit.
std::string HexBytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// An IP address is stored as raw network-order bytes, 4 for IPv4 and 16 for IPv6; text that is
// neither becomes a domain.
korrin::common::net::IPOrDomain Address(const std::string& text) {
  korrin::common::net::IPOrDomain a;
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    a.set_ip(std::string(reinterpret_cast<char*>(b), 4));
  } else if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    a.set_ip(std::string(reinterpret_cast<char*>(b), 16));
  } else {
    a.set_domain(text);
  }
  return a;
}

}  // namespace

// False only when the file cannot be opened. An empty file gives true and an empty string, so a
// caller that needs content must check for it.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Fills out as it goes: absent optional keys leave its defaults alone, and after a false return it
// may be half filled and should be dropped. The parse itself is told not to throw; wrong types and
// missing keys throw later and are caught at the end.
bool ParseSettings(const std::string& text, Settings& out, std::string& err) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(err, "settings: not a JSON object");
  try {
    if (j.contains("listen")) out.listen = j.at("listen").get<std::string>();
    unsigned char b[16];
    // Runs whether or not the key was given, so the default has to be an IP address as well.
    if (inet_pton(AF_INET, out.listen.c_str(), b) != 1 && inet_pton(AF_INET6, out.listen.c_str(), b) != 1) {
      return Fail(err, "settings: \"listen\" must be an IP address: " + out.listen);
    }
    if (j.contains("port")) {
      // Read as 64 bits and checked before narrowing; cast straight to 16 bits, 70000 would turn
      // into 4464.
      auto p = j.at("port").get<std::int64_t>();
      if (p < 1 || p > 65535) return Fail(err, "settings: \"port\" must be 1 to 65535");
      out.port = static_cast<std::uint16_t>(p);
    }
    if (j.contains("tls")) {
      if (j.contains("reality"))
        return Fail(err, "settings: \"tls\" and \"reality\" exclude each other");
      const json& t = j.at("tls");
      if (!t.is_object() || !t.contains("certificate") || !t.contains("key")) {
        return Fail(err, "settings: \"tls\" needs \"certificate\" and \"key\" (PEM files)");
      }
      for (auto [key, out_pem] :
           {std::pair{"certificate", &out.tlsCertificatePem}, std::pair{"key", &out.tlsKeyPem}}) {
        const std::string path = t.at(key).get<std::string>();
        // An empty file must fail here: with an empty certificate BuildCoreConfig would take the
        // REALITY branch although the settings asked for TLS.
        if (!ReadFile(path, *out_pem) || out_pem->empty())
          return Fail(err, std::string("settings: cannot read \"tls.") + key + "\": " + path);
      }
    } else {
      if (!j.contains("reality") || !j.at("reality").is_object())
        return Fail(err, "settings: \"reality\" is missing");
      const json& r = j.at("reality");
      if (!r.contains("dest")) return Fail(err, "settings: \"reality.dest\" is missing");
      out.dest = r.at("dest").get<std::string>();
      if (r.contains("server_names"))
        out.serverNames = r.at("server_names").get<std::vector<std::string>>();
      // Tests the resulting list and not the key, so "server_names": [] is refused too.
      if (out.serverNames.empty()) return Fail(err, "settings: \"reality.server_names\" is empty");
      if (!r.contains("private_key"))
        return Fail(err, "settings: \"reality.private_key\" is missing");
      auto key = korrin::common::xudp::DecodeBase64URL(r.at("private_key").get<std::string>());
      // The exact size also protects the copy below, whose target holds 32 bytes. 32 bytes are 256
      // bits, and at 6 bits a character that takes 43 characters.
      if (!key || key->size() != 32) {
        return Fail(err,
                    "settings: \"reality.private_key\" must be 32 bytes in unpadded base64url (43 "
                    "characters)");
      }
      std::copy(key->begin(), key->end(), out.privateKey.begin());
      if (r.contains("short_ids")) out.shortIds = r.at("short_ids").get<std::vector<std::string>>();
      for (const auto& id : out.shortIds) {
        // Sixteen digits make 8 bytes. "abc" fails for its odd length, which HexBytes would
        // otherwise cut short without a word.
        if (id.size() > 16 || id.size() % 2 || !IsHex(id)) {
          return Fail(err,
                      "settings: short id \"" + id + "\" must be up to 16 hex digits, in pairs");
        }
      }
      if (r.contains("max_time_diff_ms"))
        out.maxTimeDiffMs = r.at("max_time_diff_ms").get<std::uint64_t>();
    }
    if (!j.contains("users") || !j.at("users").is_array() || j.at("users").empty()) {
      return Fail(err, "settings: \"users\" must list at least one user");
    }
    for (const auto& u : j.at("users")) {
      User user;
      // A user without "id" makes at() throw, and the handler below turns that into the error
      // text.
      user.id = u.at("id").get<std::string>();
      if (u.contains("flow")) user.flow = u.at("flow").get<std::string>();
      // The id stands in for a missing email, so the client entry still carries a name.
      user.email = u.contains("email") ? u.at("email").get<std::string>() : user.id;
      out.users.push_back(std::move(user));
    }
    if (j.contains("stats")) out.stats = j.at("stats").get<std::string>();
    if (j.contains("stats_interval_ms")) out.statsIntervalMs = j.at("stats_interval_ms").get<std::uint32_t>();
    if (j.contains("allow_private")) out.allowPrivate = j.at("allow_private").get<bool>();
    if (j.contains("reverse")) {
      const auto& r = j.at("reverse");
      out.reverseListen = r.at("listen").get<std::string>();
      out.reverseTo = r.at("to").get<std::string>();
      // main cuts both values at the last colon and counts on there being one.
      if (out.reverseListen.find(':') == std::string::npos || out.reverseTo.find(':') == std::string::npos) {
        return Fail(err, "settings: \"reverse\" needs \"listen\" and \"to\" as HOST:PORT");
      }
    }
    if (j.contains("encryption")) {
      const auto& e = j.at("encryption");
      for (const auto& k : e.at("keys")) {
        auto key = korrin::common::xudp::DecodeBase64URL(k.get<std::string>());
        // The two lengths are the key kinds EncryptionServer::Init takes: 32 bytes for X25519, 64
        // for an ML-KEM-768 seed.
        if (!key || (key->size() != 32 && key->size() != 64)) {
          return Fail(err, "settings: \"encryption.keys\" holds 32 or 64 bytes each in unpadded base64url");
        }
        // The order of the list is kept, because Init expects the keys in the client's order.
        out.encryptionKeys.push_back(*key);
      }
      if (out.encryptionKeys.empty()) return Fail(err, "settings: \"encryption.keys\" is empty");
      if (e.contains("xor_mode")) out.encryptionXorMode = e.at("xor_mode").get<std::uint32_t>();
      if (e.contains("ticket_seconds")) out.encryptionTicketSeconds = e.at("ticket_seconds").get<std::uint32_t>();
      if (e.contains("padding")) out.encryptionPadding = e.at("padding").get<std::string>();
    }
    if (j.contains("log_level")) out.logLevel = j.at("log_level").get<std::string>();
    // BuildCoreConfig maps any name it does not list to Warning, so without this check a misspelt
    // level would pass unnoticed.
    if (out.logLevel != "error" && out.logLevel != "warning" && out.logLevel != "info" && out.logLevel != "debug") {
      return Fail(err, "settings: \"log_level\" must be error, warning, info or debug");
    }
  } catch (const json::exception& e) {
    // One handler for every at() and get() above: "port": "443", a string where a number belongs,
    // ends here with the library's message.
    return Fail(err, std::string("settings: ") + e.what());
  }
  return true;
}

// Expects settings that ParseSettings accepted. The result has four app entries, one inbound
// tagged "gateway-in", which main looks up by that name, and one direct outbound.
korrin::core::Config BuildCoreConfig(const Settings& s) {
  namespace k = korrin;
  korrin::core::Config c;
  k::app::log::Config log;
  log.set_error_log_type(k::app::log::Console);
  log.set_error_log_level(s.logLevel == "error"     ? k::common::log::Error
                          : s.logLevel == "info"    ? k::common::log::Info
                          : s.logLevel == "debug"   ? k::common::log::Debug
                                                    : k::common::log::Warning);
  *c.add_app() = *serial::ToTypedMessage(&log);
  k::app::dispatcher::Config dc;
  *c.add_app() = *serial::ToTypedMessage(&dc);
  k::app::proxyman::InboundConfig im;
  *c.add_app() = *serial::ToTypedMessage(&im);
  k::app::proxyman::OutboundConfig om;
  *c.add_app() = *serial::ToTypedMessage(&om);

  k::app::proxyman::ReceiverConfig recv;
  // A range whose two ends are equal, so the inbound listens on a single port.
  auto* range = recv.mutable_port_list()->add_range();
  range->set_from(s.port);
  range->set_to(s.port);
  *recv.mutable_listen() = Address(s.listen);
  auto* stream = recv.mutable_stream_settings();
  stream->set_protocol_name("tcp");
  if (!s.tlsCertificatePem.empty()) {
    k::transport::internet::tls::Config tc;
    auto* cert = tc.add_certificate();
    cert->set_certificate(s.tlsCertificatePem);
    cert->set_key(s.tlsKeyPem);
    // The security type is the message's own type name, and the settings added next are that same
    // message; the REALITY branch pairs them the same way.
    stream->set_security_type(tc.GetTypeName());
    *stream->add_security_settings() = *serial::ToTypedMessage(&tc);
  } else {
    k::transport::internet::reality::Config rc;
    rc.set_dest(s.dest);
    for (const auto& n : s.serverNames) rc.add_server_names(n);
    rc.set_private_key(std::string(reinterpret_cast<const char*>(s.privateKey.data()), 32));
    // The settings hold short ids as hex text, while this message gets the raw bytes.
    for (const auto& id : s.shortIds) rc.add_short_ids(HexBytes(id));
    rc.set_max_time_diff(s.maxTimeDiffMs);
    stream->set_security_type(rc.GetTypeName());
    *stream->add_security_settings() = *serial::ToTypedMessage(&rc);
  }

  k::proxy::vless::inbound::Config vc;
  // Stays "none" even with encryption keys configured: main then wraps each connection through
  // EncryptionServer instead.
  vc.set_decryption("none");
  for (const auto& u : s.users) {
    k::proxy::vless::Account a;
    a.set_id(u.id);
    a.set_flow(u.flow);
    auto* cu = vc.add_clients();
    cu->set_email(u.email);
    *cu->mutable_account() = *serial::ToTypedMessage(&a);
  }
  auto* in = c.add_inbound();
  in->set_tag("gateway-in");
  *in->mutable_receiver_settings() = *serial::ToTypedMessage(&recv);
  *in->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);

  k::proxy::freedom::Config direct;
  if (s.allowPrivate) {
    // Test origins live on loopback and private networks, which the direct
    // outbound refuses to VLESS users by default.
    auto* allow = direct.add_final_rules();
    allow->set_action(k::proxy::freedom::Allow);
  }
  auto* out = c.add_outbound();
  out->set_tag("direct");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&direct);
  return c;
}

// Derives the public half from the raw private key. If OpenSSL does not accept the key, the result
// stays all zeros.
std::array<std::uint8_t, 32> PublicKey(const std::array<std::uint8_t, 32>& priv) {
  std::array<std::uint8_t, 32> pub{};
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  // Goes in as the buffer's size and comes back as the number of bytes written.
  std::size_t n = pub.size();
  if (k) EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n);
  return pub;
}

std::array<std::uint8_t, 32> NewPrivateKey() {
  std::array<std::uint8_t, 32> priv{};
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  std::size_t n = priv.size();
  EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &n);
  return priv;
}

// Unpadded base64url. Bytes enter acc from the right and leave from the top in groups of 6 bits:
// 0xFB 0xFF gives 62 and 63, so "-_", and the 4 bits left over are filled with zeros to 60, which
// is "8".
std::string Base64URL(const std::uint8_t* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Old bits fall off the top of acc without harm, since at most 12 bits are pending at any
    // time.
    acc = acc << 8 | p[i];
    bits += 8;
    while (bits >= 6) {
      out.push_back(a[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  // A 32-byte key gives 42 characters in the loop with 4 bits left, and this line adds the 43rd.
  // When n is a multiple of 3 nothing is left over.
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace tivane::gateway

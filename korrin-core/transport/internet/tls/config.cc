/*
 * Turns the transport's TLS settings into the TLSConfig that connections run with. GetTLSConfig
 * starts from the root store, copies the plain settings, applies the caller's options in order,
 * and then lets configured values and defaults settle the rest. The parsers translate curve,
 * version and cipher suite text into numeric codes; a curve or suite that cannot be matched is
 * dropped and an unmatched version becomes 0, so neither fails the build. The lookup tables are
 * filled on first use and only read afterwards.
 */
#include "transport/internet/tls/config.h"

#include "transport/internet/tls/ech.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/errors/errors.h"
#include "transport/internet/tls/roots.h"
#include "transport/internet/tls/served.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// IANA name to code, for every suite libssl implements (secure or not).
const std::map<std::string, std::uint16_t, std::less<>>& SuiteNames() {
  static const auto table = [] {
    std::map<std::string, std::uint16_t, std::less<>> t;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return t;
    // Level 0 and this list keep libssl from filtering out weak or unencrypted suites, so their
    // names can be looked up too.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
      for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        if (const char* name = SSL_CIPHER_standard_name(c)) {
          t.emplace(name, static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c)));
        }
      }
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    // Errors left in the thread's queue could be taken for the failure of a later TLS call on the
    // same thread.
    ERR_clear_error();
    return t;
  }();
  return table;
}

std::vector<std::string> PinList(const Config& c) {
  return {c.pinned_peer_cert_sha256().begin(), c.pinned_peer_cert_sha256().end()};
}

}  // namespace

const Config* ConfigFromStreamSettings(const MemoryStreamConfig* settings) {
  if (!settings || !settings->SecuritySettings) return nullptr;
  // The result is a borrowed pointer into settings and is valid only while the settings object
  // keeps its security settings.
  return dynamic_cast<const Config*>(settings->SecuritySettings.get());
}

Option WithDestination(const common::net::Destination& dest) {
  // The text is copied into the option, so the option may outlive dest.
  std::string name = dest.Address.String();
  return [name](TLSConfig& c) {
    if (c.ServerName.empty()) c.ServerName = name;
  };
}

Option WithOverrideName(std::string name) {
  return [name = std::move(name)](TLSConfig& c) { c.ServerName = name; };
}

Option WithNextProto(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](TLSConfig& c) {
    if (c.NextProtos.empty()) c.NextProtos = protocols;
  };
}

bool IsFromMitm(std::string_view name) { return Lower(name) == "frommitm"; }

std::string parseServerName(const Config& c) {
  return IsFromMitm(c.server_name()) ? std::string() : c.server_name();
}

std::vector<std::uint16_t> ParseCurveName(const std::vector<std::string>& names) {
  // Keys must be lower case, since the lookup lowers the name first: {"X25519", "foo",
  // "CurveP256"} yields {29, 23}.
  static const std::map<std::string, std::uint16_t, std::less<>> kCurves = {
      {"curvep256", 23},        {"curvep384", 24},           {"curvep521", 25},
      {"x25519", 29},           {"x25519mlkem768", 4588},    {"secp256r1mlkem768", 4587},
      {"secp384r1mlkem1024", 4589},
  };
  std::vector<std::uint16_t> out;
  for (const std::string& n : names) {
    auto it = kCurves.find(Lower(n));
    if (it == kCurves.end()) {
      errors::LogWarning(Context(), "unsupported curve name: ", n);
      continue;
    }
    out.push_back(it->second);
  }
  return out;
}

std::uint16_t ParseVersion(std::string_view v) {
  if (v == "1.0") return 0x0301;
  if (v == "1.1") return 0x0302;
  if (v == "1.2") return 0x0303;
  if (v == "1.3") return 0x0304;
  return 0;
}

std::vector<std::uint16_t> ParseCipherSuites(std::string_view list) {
  std::vector<std::uint16_t> out;
  const auto& names = SuiteNames();
  while (!list.empty()) {
    // With "A: B" the first pass looks up "A" and leaves " B"; the second finds no colon, trims to
    // "B" and empties the list, which ends the loop. An empty piece, as in "A::B", matches no name
    // and adds nothing.
    size_t colon = list.find(':');
    std::string_view name = Trim(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    auto it = names.find(name);
    if (it != names.end()) out.push_back(it->second);
  }
  return out;
}

Result<std::shared_ptr<TLSConfig>> GetTLSConfig(const Config& c, const std::vector<Option>& options) {
  auto pool = getCertPool(c);
  // A pool that cannot be built is logged and the configuration goes on
  // without one of its own: the clients then verify against the system's roots.
  std::shared_ptr<const ptls::RootStore> roots;
  if (pool.ok()) {
    roots = (*pool)->store;
  } else {
    errors::LogErrorInner(Context(), pool.err(), "failed to load system root certificate");
  }
  auto cfg = std::make_shared<TLSConfig>();
  std::vector<std::string> names(c.verify_peer_cert_by_name().begin(), c.verify_peer_cert_by_name().end());
  cfg->RootCAs = roots;
  cfg->Carrier = std::make_shared<RandCarrier>(cfg->RootCAs, names, PinList(c));
  cfg->NextProtos.assign(c.next_protocol().begin(), c.next_protocol().end());
  cfg->SessionTicketsDisabled = !c.enable_session_resumption();
  cfg->ClientSessionCache = SharedClientSessionCache();
  // A name list or a pin list takes the chain and name check over.
  cfg->InsecureSkipVerify = !names.empty() || c.pinned_peer_cert_sha256_size() > 0;
  // The position matters. The configured protocols are already in place, so WithNextProto fills
  // only an empty list, while the server name is still unset, so WithDestination can supply one.
  for (const Option& o : options) o(*cfg);

  cfg->GetCertificate = ServerCertificates(c);

  // A configured name replaces whatever the options set, WithOverrideName included. Only an empty
  // name or the "frommitm" marker, in any case, leaves the options' choice standing.
  if (std::string name = parseServerName(c); !name.empty()) cfg->ServerName = name;
  if (c.curve_preferences_size() > 0) {
    cfg->CurvePreferences = ParseCurveName({c.curve_preferences().begin(), c.curve_preferences().end()});
  }
  // This default must follow the options, or WithNextProto would find a filled list and do
  // nothing.
  if (cfg->NextProtos.empty()) cfg->NextProtos = {"h2", "http/1.1"};
  cfg->MinVersion = ParseVersion(c.min_version());
  cfg->MaxVersion = ParseVersion(c.max_version());
  if (!c.cipher_suites().empty()) cfg->CipherSuites = ParseCipherSuites(c.cipher_suites());
  if (!c.master_key_log().empty() && c.master_key_log() != "none") {
    auto file = ptls::KeyLogFile::Open(c.master_key_log());
    if (file.ok()) {
      cfg->KeyLog = *file;
    } else {
      errors::LogErrorInner(Context(), errors::New(file.err().message()), "failed to open ",
                            c.master_key_log(), " as master key log");
    }
  }
  if (!c.ech_config_list().empty() || !c.ech_server_keys().empty()) {
    if (error e = ApplyECH(c, *cfg)) errors::LogErrorInner(Context(), e, "Failed to apply ECH configuration");
  }
  return cfg;
}

}  // namespace korrin::transport::internet::tls

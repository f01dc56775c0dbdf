// Full TLS 1.3 handshakes between our client and our server over a socket
// pair, without and with Encrypted Client Hello (the ECH one seals and
// opens the inner hello and computes the acceptance confirmation), for a
// plain hello and Chrome's, and with a HelloRetryRequest (the server wants
// P-256, which the hellos offer without a share). All run in the same
// program, so the differences are what ECH costs.
//
// BM_CoreListener: the same through the core, over loopback TCP: the "tcp"
// transport's TLS listener (libssl without ECH keys, our server with them)
// and the core's fingerprinted client (Chrome 133) from GetTLSConfig, with
// and without an ECH config list; the ECH listener's plain handshake is the
// baseline of its ECH one.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "loopback_dial.h"
#include "pki.h"
#include "platform/tls/client.h"
#include "platform/tls/ech.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"

namespace {

using namespace tivane::platform::tls;

// A self-signed Ed25519 leaf; the client skips the chain check, not the signature.
ServerCertificate Leaf() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key.get());
  X509_sign(x, key.get(), nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes chain(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return {{chain}, key};
}

struct Ech {
  EchKey key;
  Bytes list;
};

Ech MakeEch() {
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  Bytes raw{0xfe, 0x0d, 0, 0, 0x01, 0x00, 0x20, 0x00, 0x20};
  raw.insert(raw.end(), kp->public_key.begin(), kp->public_key.end());
  const char name[] = "public.example";
  raw.insert(raw.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, static_cast<uint8_t>(sizeof name - 1)});
  raw.insert(raw.end(), name, name + sizeof name - 1);
  raw.insert(raw.end(), {0x00, 0x00});
  raw[3] = static_cast<uint8_t>(raw.size() - 4);
  auto config = ParseEchConfig(ByteSpan(raw.data(), raw.size()));
  return {EchKey{kp->private_key, *config}, EncodeEchConfigList({*config})};
}

void BM_Handshake(benchmark::State& state) {
  const bool ech = state.range(0) != 0;
  const HelloSpec spec = state.range(1) != 0 ? *FindPreset("chrome_133") : PlainSpec();
  static const ServerCertificate leaf = Leaf();
  static const Ech keys = MakeEch();
  auto cfg = std::make_shared<ServerConfig>();
  cfg->certificate = leaf;
  if (ech) cfg->ech_keys = {keys.key};
  const bool retry = state.range(2) != 0;
  if (retry) cfg->groups = {group::kSecp256r1};
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      break;
    }
    SocketTransport client_side(fds[0]);
    Status server_status;
    std::thread server([&, fd = fds[1]] {
      SocketTransport t(fd);
      Server s(t, cfg);
      server_status = s.Handshake();
    });
    ClientConfig cc;
    cc.verify.skip_chain_check = true;
    cc.extra_signature_schemes = {sig::kEd25519};
    if (ech) cc.ech_config_list = keys.list;
    HelloOptions options;
    options.server_name = "hidden.example";
    Client c(client_side, std::move(cc), *BuildClientHello(spec, options));
    Status s = c.Handshake();
    server.join();
    if (!s.ok() || !server_status.ok() || c.state().ech_accepted != ech ||
        c.state().retried != retry) {
      state.SkipWithError((s.ok() ? server_status : s).ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Handshake)
    ->ArgNames({"ech", "chrome", "retry"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseRealTime();

namespace core = korrin::transport::internet;
namespace pt = tivane::platform::tls::testing;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using tivane::bench::DialLoopback;

std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A CA and leaves for the hidden and the public name, as PEM.
struct CorePki {
  CorePki() {
    ca_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    ca = pt::MakeCert({"Bench CA", {}, {}, true}, ca_key.get(), nullptr, nullptr);
    ca_pem = pt::CertPem(ca.get());
    for (const char* name : {"hidden.example", "public.example"}) {
      auto key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
      auto cert = pt::MakeCert({name, {name}, {}}, key.get(), ca.get(), ca_key.get());
      leaves.push_back({pt::CertPem(cert.get()), pt::KeyPem(key.get())});
    }
  }
  PkeyPtr ca_key;
  X509Ptr ca;
  std::string ca_pem;
  std::vector<std::pair<std::string, std::string>> leaves;
};

std::shared_ptr<core::MemoryStreamConfig> WithTLS(core::tls::Config c) {
  auto d = core::ToMemoryStreamConfig(nullptr);
  auto s = std::make_shared<core::MemoryStreamConfig>(**d);
  s->SecurityType = core::tls::Config::descriptor()->full_name();
  s->SecuritySettings = std::make_shared<core::tls::Config>(std::move(c));
  return s;
}

// Each accepted connection runs its handshake on first read and ends when
// the client has closed.
void Serve(std::shared_ptr<korrin::common::net::Conn> c) {
  uint8_t b[64];
  while (!c->Read(b).err) {
  }
  (void)c->Close();
}

void BM_CoreListener(benchmark::State& state) {
  const bool ech_listener = state.range(0) != 0;
  const bool ech_client = state.range(1) != 0;
  static const CorePki pki;
  static const Ech keys = MakeEch();
  core::tcp::Registered();
  core::tls::Config lc;
  for (const auto& [cert, key] : pki.leaves) {
    auto* e = lc.add_certificate();
    e->set_certificate(cert);
    e->set_key(key);
    e->set_one_time_loading(true);
  }
  if (ech_listener) {
    lc.set_ech_server_keys(U16(keys.key.private_key.size()) + Str(keys.key.private_key) +
                           U16(keys.key.config.raw.size()) + Str(keys.key.config.raw));
  }
  const uint16_t port = FreePort();
  auto listener = core::tcp::ListenTCP(korrin::Context(), korrin::common::net::LoopbackIPv4(),
                                       korrin::common::net::Port(port), WithTLS(lc), Serve);
  if (!listener.ok()) {
    state.SkipWithError(listener.err()->Error().c_str());
    return;
  }
  core::tls::Config cc;
  cc.set_disable_system_root(true);
  cc.set_server_name("hidden.example");
  auto* ca = cc.add_certificate();
  ca->set_certificate(pki.ca_pem);
  ca->set_usage(core::tls::Certificate::AUTHORITY_VERIFY);
  if (ech_client) cc.set_ech_config_list(core::tls::ech_internal::EncodeStdBase64(Str(keys.list)));
  auto tc = core::tls::GetTLSConfig(cc);
  const core::tls::Fingerprint* fp = core::tls::GetFingerprint("");
  for (auto _ : state) {
    auto u = core::tls::UClient(DialLoopback(port), **tc, *fp);
    korrin::error e = u.ok() ? (*u)->Handshake() : u.err();
    if (e || (*u)->ConnectionState().ECHAccepted != ech_client) {
      state.SkipWithError(e ? e->Error().c_str() : "ECH was not taken");
      break;
    }
    (void)(*u)->Close();
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*listener)->Close();
}

BENCHMARK(BM_CoreListener)
    ->ArgNames({"ech_keys", "ech_client"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace

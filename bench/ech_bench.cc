// Full TLS 1.3 handshakes between our client and our server over a socket
// pair, without and with Encrypted Client Hello (the ECH one seals and
// opens the inner hello and computes the acceptance confirmation), for a
// plain hello and Chrome's, and with a HelloRetryRequest (the server wants
// P-256, which the hellos offer without a share). All run in the same
// program, so the differences are what ECH costs.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <thread>

#include "platform/tls/client.h"
#include "platform/tls/ech.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"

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

}  // namespace

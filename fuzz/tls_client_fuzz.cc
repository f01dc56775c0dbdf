// The whole client handshake with the fuzzer as the server: whatever comes
// back, the handshake ends with an error or a verified server, never a crash.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/tls/client.h"
#include "platform/tls/presets.h"
#include "tls_span_transport.h"

using namespace tivane::platform::tls;

using FuzzTransport = tivane::fuzz::SpanTransport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HelloSpec spec = PlainSpec({}, {group::kX25519, group::kSecp256r1});
  FuzzTransport t(data, size);
  // A fixed random source: the same input replays the same handshake, keys included.
  RandomSource fixed = [n = uint8_t{0}](std::span<uint8_t> out) mutable {
    for (auto& b : out) b = ++n;
  };
  auto hello = BuildClientHello(spec, {"example.com", std::nullopt, fixed});
  if (!hello.ok()) std::abort();
  ClientConfig config;
  config.verify.skip_chain_check = true;  // let forged chains reach the later states
  Client client(t, std::move(config), std::move(*hello));
  Status s = client.Handshake();
  if (s.ok() && client.state().peer_certificates == nullptr) std::abort();
  return 0;
}

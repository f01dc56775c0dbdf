// Hellos from outside through the ECH code: the server's attempt to open an
// outer hello, the extension rewrite the client uses, the inner hello's
// decoding, and the client's search for the confirmation in a
// HelloRetryRequest. Rewritten and re-encoded hellos must parse again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/tls/constants.h"
#include "platform/tls/ech.h"
#include "platform/tls/hello_parser.h"

using namespace tivane::platform::tls;

namespace {

std::vector<EchKey> Keys() {
  const uint8_t ikm[32] = {1, 2, 3};
  auto kp = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, ByteSpan(ikm, sizeof ikm));
  if (!kp.ok()) std::abort();
  Bytes raw{0xfe, 0x0d, 0, 0, 0x2a, 0x00, 0x20, 0x00, 0x20};
  raw.insert(raw.end(), kp->public_key.begin(), kp->public_key.end());
  raw.insert(raw.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 'p', 0x00, 0x00});
  raw[3] = static_cast<uint8_t>(raw.size() - 4);
  auto config = ParseEchConfig(ByteSpan(raw.data(), raw.size()));
  if (!config.ok()) std::abort();
  return {EchKey{kp->private_key, *config}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<EchKey> keys = Keys();
  ByteSpan in(data, size);
  if (auto inner = OpenEchHello(keys, in)) {
    if (!ParseClientHello(*inner).ok()) std::abort();
  }
  auto parsed = ParseClientHello(in);
  auto marked = SetHelloExtension(in, ext::kEncryptedClientHello, kEchInnerBody);
  if (parsed.ok() && marked.ok()) {
    auto again = ParseClientHello(*marked);
    if (!again.ok() || !again->ech_inner || again->server_name != parsed->server_name) std::abort();
  }
  const uint8_t sid[32] = {9};
  auto decoded = DecodeEchInner(in, ByteSpan(sid, sizeof sid));
  if (decoded.ok()) {
    auto encoded = EncodeEchInner(*decoded, 0, 0);
    if (!encoded.ok()) std::abort();
    auto back = DecodeEchInner(*encoded, ByteSpan(sid, sizeof sid));
    if (!back.ok() || *back != *decoded) std::abort();
  }
  // The first byte splits the rest into an outer extension block and an
  // inner hello that may name its extensions.
  if (size > 1) {
    ByteSpan rest = in.subspan(1);
    size_t cut = std::min<size_t>(data[0], rest.size());
    auto expanded =
        DecodeEchInner(rest.subspan(cut), ByteSpan(sid, sizeof sid), rest.subspan(0, cut));
    if (expanded.ok()) {
      auto encoded = EncodeEchInner(*expanded, 0, 0);
      if (!encoded.ok()) std::abort();
      auto back = DecodeEchInner(*encoded, ByteSpan(sid, sizeof sid));
      if (!back.ok() || *back != *expanded) std::abort();
    }
  }
  auto at = EchRetryConfirmationAt(in);
  if (at.ok() && *at && **at + kEchConfirmationSize > size) std::abort();
  return 0;
}

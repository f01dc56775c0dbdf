// Peer bytes through the VLESS encryption record reader, with and without
// masked headers. Chunks the input marks are sealed as real records first,
// so that opening, the split read and the masking walk all run: no crash,
// a refused header is refused by its length, and a record that was sealed
// here reads back whole when nothing before it broke the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxy/vless/encryption/encryption.h"
#include "testutil/span_conn.h"

namespace {

using namespace korrin;
namespace enc = korrin::proxy::vless::encryption;

const std::vector<std::uint8_t> kKey(96, 7);
const std::array<std::uint8_t, 16> kIV{1, 2, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 40000) return 0;
  const bool masked = data[0] & 1;
  const std::size_t readSize = 1 + data[1] * 64;
  data += 2;
  size -= 2;
  // Each chunk: a length byte whose top bit asks for a sealed record, then
  // the bytes.
  auto sealer = enc::NewAEAD(kIV, kKey, true);
  auto mask = enc::NewCTR(kKey, kIV);
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> sealedPlain;  // plaintext of the leading sealed records
  bool leading = true;
  for (std::size_t at = 0; at < size;) {
    const bool seal = data[at] & 0x80;
    const std::size_t n = std::min<std::size_t>(data[at] & 0x7F, size - at - 1);
    const std::uint8_t* chunk = data + at + 1;
    at += 1 + n;
    if (seal) {
      std::vector<std::uint8_t> rec(enc::kHeaderLen + n + enc::kTagLen);
      enc::EncodeHeader(rec.data(), n + enc::kTagLen);
      if (n == 0) {
        leading = false;  // 16 bytes: refused
      }
      sealer->Seal(rec.data() + enc::kHeaderLen, {chunk, n}, {rec.data(), enc::kHeaderLen});
      if (masked) mask->XORKeyStream(std::span(rec).first(enc::kHeaderLen));
      stream.insert(stream.end(), rec.begin(), rec.end());
      if (leading) sealedPlain.insert(sealedPlain.end(), chunk, chunk + n);
    } else {
      leading = false;
      stream.insert(stream.end(), chunk, chunk + n);
    }
  }
  // Short reads, so that the masking walk meets headers cut anywhere.
  auto raw = std::make_shared<testutil::SpanConn>(std::move(stream), 7);
  enc::CommonConn c(raw, true);
  c.UnitedKey = kKey;
  c.PeerAead = enc::NewAEAD(kIV, kKey, true);
  if (masked) c.Conn = std::make_shared<enc::XorConn>(raw, enc::NewCTR(kKey, kIV), enc::NewCTR(kKey, kIV), 0, 0);
  std::vector<std::uint8_t> got, b(readSize);
  for (;;) {
    auto r = c.Read(b);
    if (r.err) break;
    if (r.n == 0 || r.n > b.size()) std::abort();
    got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  if (got.size() < sealedPlain.size() || !std::equal(sealedPlain.begin(), sealedPlain.end(), got.begin())) {
    std::abort();
  }
  for (std::size_t i = 0; i + enc::kHeaderLen <= size; i += 97) {
    auto h = enc::DecodeHeader(std::span<const std::uint8_t, enc::kHeaderLen>(data + i, enc::kHeaderLen));
    const bool inRange = h.length >= enc::kMinRecordLen && h.length <= enc::kMaxRecordLen;
    if ((h.err == nullptr) != inRange) std::abort();
  }
  return 0;
}

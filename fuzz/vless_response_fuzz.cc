// Arbitrary gateway bytes through the VLESS response header and the UDP
// length framing: no crash, failures come as errors, datagrams fit buffers.
#include <cstdint>
#include <cstdlib>

#include "fuzz/span_reader.h"
#include "proxy/vless/encoding/encoding.h"

namespace {
using namespace korrin;
using tivane::fuzz::SpanReader;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_shared<SpanReader>(data, size);
  common::protocol::RequestHeader h;
  auto addons = proxy::vless::encoding::DecodeResponseHeader(*stream, h);
  if (!addons.ok()) return 0;
  proxy::vless::encoding::LengthPacketReader r(stream);
  for (int i = 0; i < 1000; ++i) {
    auto res = r.ReadMultiBuffer();
    for (const auto& b : res.mb) {
      if (!b || b->Len() > 8192) std::abort();
    }
    if (res.err) break;
  }
  return 0;
}

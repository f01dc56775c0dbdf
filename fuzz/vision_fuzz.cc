// Arbitrary inner bytes through the Vision block parser and the TLS detector,
// split at fuzzer-chosen points: no crash, no read past a buffer, and parsed
// content never exceeds what came in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/context/context.h"
#include "proxy/vision.h"

namespace {
using namespace korrin;
namespace buf = common::buf;

buf::BufferPtr Piece(const std::uint8_t* d, std::size_t n) {
  auto b = buf::New();
  b->Write({d, n});
  return b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = std::max<std::size_t>(1, data[0] * 32 + 1);
  const bool uplink = data[1] & 1;
  data += 2;
  size -= 2;
  std::array<std::uint8_t, 16> user{};
  std::copy_n(data, std::min<std::size_t>(16, size), user.begin());
  proxy::TrafficState s(user);
  const auto ctx = common::context::Background();
  buf::MultiBuffer all;
  std::size_t out = 0;
  for (std::size_t at = 0; at < size; at += step) {
    const std::size_t n = std::min({step, size - at, std::size_t{8192}});
    buf::MultiBuffer one(Piece(data + at, n));
    proxy::VisionFilterTls(one, s, ctx);
    auto got = proxy::VisionUnpadding(Piece(data + at, n), s, uplink, ctx);
    if (got) out += static_cast<std::size_t>(got->Len());
    all.push_back(Piece(data + at, n));
  }
  if (out > size) std::abort();
  (void)proxy::IsCompleteRecord(all);
  auto reshaped = proxy::ReshapeMultiBuffer(ctx, all);
  for (const auto& b : reshaped) {
    if (b && b->Len() > 8192) std::abort();
  }
  return 0;
}

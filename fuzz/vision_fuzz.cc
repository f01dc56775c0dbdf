// Arbitrary inner bytes through the Vision block parser and the TLS detector,
// split at fuzzer-chosen points: no crash, no read past a buffer, parsed
// content never exceeds what came in, and reshaping cuts a full buffer where
// a byte-wise search for its last record start says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  // Up to whole 8192-byte buffers, which reshaping cuts.
  const std::size_t step = std::max<std::size_t>(1, data[0] * 33 + 1);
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
  // The sizes a byte-wise search for the last record start gives.
  std::vector<std::int32_t> want;
  bool split = false;
  for (const auto& b : all) {
    const std::int32_t n = b->Len();
    if (n < proxy::kMaxBlockContent) {
      want.push_back(n);
      continue;
    }
    split = true;
    const auto v = b->Bytes();
    std::int32_t cut = 4096;
    for (std::int32_t i = n - 3; i >= 0; --i) {
      if (v[i] == 0x17 && v[i + 1] == 0x03 && v[i + 2] == 0x03) {
        if (i >= proxy::kBlockHeaderMax && i <= proxy::kMaxBlockContent) cut = i;
        break;
      }
    }
    want.push_back(cut);
    want.push_back(n - cut);
  }
  auto reshaped = proxy::ReshapeMultiBuffer(ctx, all);
  std::vector<std::int32_t> got;
  for (const auto& b : reshaped) {
    if (b && b->Len() > 8192) std::abort();
    got.push_back(b ? b->Len() : 0);
  }
  if (split && got != want) std::abort();
  return 0;
}

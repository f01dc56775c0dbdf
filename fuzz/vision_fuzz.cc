// Arbitrary inner bytes through the Vision block parser and the TLS detector,
// split at fuzzer-chosen points: no crash, no read past a buffer, parsed
// content never exceeds what came in, and reshaping cuts a full buffer where
// a byte-wise search for its last record start says. The same pieces read
// through the record-end reader come out whole and in order, each list but
// the last ending where a record ends while the stream is records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/context/context.h"
#include "proxy/vision.h"
#include "proxy/vision_io.h"

namespace {
using namespace korrin;
namespace buf = common::buf;

buf::BufferPtr Piece(const std::uint8_t* d, std::size_t n) {
  auto b = buf::New();
  b->Write({d, n});
  return b;
}

class Pieces final : public buf::Reader {
 public:
  explicit Pieces(std::vector<buf::BufferPtr> v) : v_(std::move(v)) {}
  buf::ReadResult ReadMultiBuffer() override {
    if (next_ == v_.size()) return {{}, io::ErrEOF()};
    return {buf::MultiBuffer(std::move(v_[next_++])), nullptr};
  }

 private:
  std::vector<buf::BufferPtr> v_;
  std::size_t next_ = 0;
};

// The offsets where the records of s end, up to the first header that is not
// one; -1 marks that point.
std::vector<std::int64_t> RecordEnds(const std::string& s) {
  std::vector<std::int64_t> ends{0};
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  while (at < s.size()) {
    // A header cut by the end of the stream is judged on the bytes it has.
    const bool bad = byte(at) < 0x14 || byte(at) > 0x18 ||
                     (at + 1 < s.size() && byte(at + 1) != 3) ||
                     (at + 2 < s.size() && byte(at + 2) > 4);
    if (bad) {
      ends.push_back(-1);
      return ends;
    }
    if (at + 5 > s.size()) break;
    at += 5 + (static_cast<std::uint8_t>(s[at + 3]) << 8 | static_cast<std::uint8_t>(s[at + 4]));
    if (at <= s.size()) ends.push_back(static_cast<std::int64_t>(at));
  }
  return ends;
}

void CheckRecordEnds(const std::uint8_t* data, std::size_t size, std::size_t step) {
  std::vector<buf::BufferPtr> pieces;
  for (std::size_t at = 0; at < size; at += step) {
    pieces.push_back(Piece(data + at, std::min({step, size - at, std::size_t{8192}})));
  }
  std::string in;
  for (const auto& p : pieces)
    in.append(reinterpret_cast<const char*>(p->Bytes().data()), p->Bytes().size());
  auto state = std::make_shared<proxy::TrafficState>(std::array<std::uint8_t, 16>{});
  proxy::RecordEndReader r(std::make_shared<Pieces>(std::move(pieces)), state, true);
  std::string out;
  std::vector<std::int64_t> cuts;
  for (;;) {
    auto res = r.ReadMultiBuffer();
    out += res.mb.String();
    if (res.err) break;
    cuts.push_back(static_cast<std::int64_t>(out.size()));
  }
  if (out != in) std::abort();
  const auto ends = RecordEnds(in);
  for (const std::int64_t c : cuts) {
    if (c == static_cast<std::int64_t>(in.size())) continue;
    // A cut before the first header that is no record's must be a record's end.
    const bool records = ends.back() != -1 || c < ends[ends.size() - 2];
    if (records && std::find(ends.begin(), ends.end(), c) == ends.end()) std::abort();
  }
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
  CheckRecordEnds(data, size, step);
  return 0;
}

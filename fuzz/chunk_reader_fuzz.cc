// Arbitrary bytes through the chunk stream reader and the buffered reader.
// The chunk reader must deliver exactly the chunk payloads a plain reference
// parse finds, and end with the error the reference predicts; the buffered
// reader, driven by a mix of reads, must give back the stream unchanged.
//
// Input: byte 0 picks the stream's largest read, byte 1 the chunk maximum,
// byte 2 seeds the mix of buffered reads; the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "common/buf/buffered_reader.h"
#include "common/buf/reader.h"
#include "common/crypto/chunk.h"

namespace buf = korrin::common::buf;
namespace crypto = korrin::common::crypto;
namespace io = korrin::io;
using korrin::error;

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The stream, in reads of at most `piece` bytes, then the end.
class Source final : public io::Reader {
 public:
  Source(std::span<const std::uint8_t> d, std::size_t piece) : d_(d), piece_(piece) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    if (d_.empty()) return {0, io::ErrEOF()};
    std::size_t n = std::min({p.size(), piece_, d_.size()});
    std::copy_n(d_.data(), n, p.data());
    d_ = d_.subspan(n);
    return {n, nullptr};
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t piece_;
};

struct Reference {
  std::string payload;
  error end;
};

Reference Parse(std::span<const std::uint8_t> s, std::uint32_t max) {
  Reference ref;
  ref.end = io::ErrEOF();
  std::size_t pos = 0;
  for (std::uint32_t chunks = 1; !max || chunks <= max; ++chunks) {
    if (s.size() - pos < 2) {
      if (pos != s.size()) ref.end = io::ErrUnexpectedEOF();
      break;
    }
    std::size_t size = (std::size_t{s[pos]} << 8) | s[pos + 1];
    pos += 2;
    if (size == 0) break;
    std::size_t take = std::min(size, s.size() - pos);
    ref.payload.append(reinterpret_cast<const char*>(s.data() + pos), take);
    pos += take;
    if (take < size) break;  // the stream ended inside the chunk
  }
  return ref;
}

void CheckChunks(std::span<const std::uint8_t> s, std::size_t piece, std::uint32_t max) {
  Reference ref = Parse(s, max);
  auto r = crypto::NewChunkStreamReaderWithChunkCount(
      std::make_shared<crypto::PlainChunkSizeParser>(), std::make_shared<Source>(s, piece), max);
  std::string got;
  error end;
  for (std::size_t i = 0; i <= s.size() + 2 && !end; ++i) {
    buf::ReadResult res = r->ReadMultiBuffer();
    Check(res.mb.IsEmpty() || !res.err, "bytes together with an error");
    for (const auto& b : res.mb) Check(!b || b->Len() <= buf::BufferSize, "oversized buffer");
    got += res.mb.String();
    end = res.err;
  }
  Check(got == ref.payload, "payload differs from the reference parse");
  Check(end == ref.end, "the end differs from the reference parse");
}

void CheckBuffered(std::span<const std::uint8_t> s, std::size_t piece, std::uint8_t seed) {
  buf::BufferedReader r(buf::NewReader(std::make_shared<Source>(s, piece)));
  std::string got;
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i <= s.size() + 2; ++i) {
    x = x * 1103515245u + 12345u;
    std::size_t k = 1 + (x >> 8) % 9000;
    error err;
    switch ((x >> 24) % 4) {
      case 0: {
        std::string p(k, '\0');
        io::IOResult res = r.Read({reinterpret_cast<std::uint8_t*>(p.data()), k});
        Check(res.n <= k, "Read past its space");
        got.append(p.data(), res.n);
        err = res.err;
        break;
      }
      case 1: {
        korrin::Result<std::uint8_t> c = r.ReadByte();
        if (c.ok()) got.push_back(static_cast<char>(*c));
        err = c.err();
        break;
      }
      case 2: {
        buf::ReadResult res = r.ReadAtMost(static_cast<std::int32_t>(std::min<std::size_t>(k, 8192)));
        Check(res.mb.Len() <= static_cast<std::int32_t>(k), "ReadAtMost past its size");
        got += res.mb.String();
        err = res.err;
        break;
      }
      default: {
        buf::ReadResult res = r.ReadMultiBuffer();
        got += res.mb.String();
        err = res.err;
        break;
      }
    }
    if (err) {
      Check(err == io::ErrEOF(), "an error other than the end");
      break;
    }
  }
  Check(got == std::string(reinterpret_cast<const char*>(s.data()), s.size()),
        "buffered reads changed the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0] * 64u;
  std::uint32_t max = data[1] % 4;
  std::uint8_t seed = data[2];
  std::span<const std::uint8_t> stream(data + 3, size - 3);
  CheckChunks(stream, piece, max);
  CheckBuffered(stream, piece, seed);
  return 0;
}

// VLESS encryption records against platform/tls's record layer, in one run
// and at the same plaintext sizes, both AES-256-GCM: sealing a record (the
// writer's work) and reading whole records off a fast stream (framing,
// header checks and opening). VLESS records carry at most 8192 bytes, so a
// 16384-byte write is two of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/tls/record_layer.h"
#include "platform/tls/record_protection.h"
#include "proxy/vless/encryption/encryption.h"
#include "testutil/span_conn.h"

namespace {

using namespace korrin;
namespace enc = korrin::proxy::vless::encryption;
namespace tls = tivane::platform::tls;

// The writer, the stream's sealer and the reader all take this key and context; the reader can
// open the stream only while they agree.
const std::vector<std::uint8_t> kKey(96, 7);
const std::array<std::uint8_t, 16> kCtx{1};

void BM_VlessRecordWrite(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  enc::CommonConn c(std::make_shared<testutil::SpanConn>(std::vector<std::uint8_t>{}), true);
  // The key and the cipher are set by hand, so no handshake runs and the loop times records only.
  c.UnitedKey = kKey;
  c.Aead = enc::NewAEAD(kCtx, kKey, true);
  std::vector<std::uint8_t> plain(len, 0x5a);
  for (auto _ : state) {
    if (c.Write(plain).err) state.SkipWithError("write failed");
  }
  // Counts plaintext only, without headers and tags, as the TLS benchmarks do, so the rates can be
  // compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// Seals about 1 MiB of records before timing starts, then reads them in laps. Each iteration reads
// len plaintext bytes, which at 16384 takes more than one record.
void BM_VlessRecordRead(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  // The stream as the writer makes it.
  auto sealer = enc::NewAEAD(kCtx, kKey, true);
  std::size_t inStream = 0;
  std::vector<std::uint8_t> stream;
  // At 16384 each record holds 8192 bytes; the smaller sizes fit one record whole.
  std::vector<std::uint8_t> plain(std::min(len, enc::kMaxRecordPlain), 0x5a);
  while (stream.size() < (1u << 20)) {
    std::vector<std::uint8_t> rec(enc::kHeaderLen + plain.size() + enc::kTagLen);
    // The length in the header covers the ciphertext and its tag but not the header itself. The
    // header must be complete before Seal, which authenticates it as additional data.
    enc::EncodeHeader(rec.data(), plain.size() + enc::kTagLen);
    sealer->Seal(rec.data() + enc::kHeaderLen, plain, std::span<const std::uint8_t>(rec.data(), enc::kHeaderLen));
    stream.insert(stream.end(), rec.begin(), rec.end());
    ++inStream;
  }
  // The records over and over: a read never waits and never ends.
  auto loop = std::make_shared<testutil::SpanConn>(
      std::move(stream), std::numeric_limits<std::size_t>::max(), testutil::SpanConn::End::kRepeat);
  enc::CommonConn c(loop, true);
  c.UnitedKey = kKey;
  c.PeerAead = enc::NewAEAD(kCtx, kKey, true);
  std::vector<std::uint8_t> out(len);
  std::size_t read = 0;  // records of this lap; a Read into room for one takes one
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < len) {
      // Seal is given no nonce, so the cipher keeps its own place in the record sequence. A new
      // lap begins again with the first record and needs a new cipher. The test sits inside the
      // inner loop because a lap can end between two reads of one iteration.
      if (read == inStream) {
        // Setting up the key is not part of reading a record, so the clock stops for it.
        state.PauseTiming();
        c.PeerAead = enc::NewAEAD(kCtx, kKey, true);  // the stream starts over
        read = 0;
        state.ResumeTiming();
      }
      ++read;
      auto r = c.Read(std::span(out).subspan(got));
      if (r.err) {
        state.SkipWithError(r.err->Error().c_str());
        return;
      }
      got += r.n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

const std::uint8_t kTlsKey[32] = {7};
const std::uint8_t kTlsIv[12] = {9};

// Each call returns a new object whose TLS 1.3 record sequence starts at zero. The read benchmark
// relies on that to begin a lap again.
std::unique_ptr<tls::RecordProtection> Tls(tls::Aead::Direction d) {
  return std::move(*tls::RecordProtection::Tls13(tls::AeadKind::kAes256Gcm, std::span<const std::uint8_t>(kTlsKey, 32),
                                                 kTlsIv, d));
}

void BM_TlsRecordSeal(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  auto seal = Tls(tls::Aead::Direction::kSeal);
  std::vector<std::uint8_t> plain(len, 0x5a), out;
  // A TLS 1.3 record without padding adds 22 bytes (5 of header, 1 of content type, 16 of tag), so
  // the buffer doesn't grow inside the timed loop.
  out.reserve(len + 64);
  for (auto _ : state) {
    // Seal appends to its output, so without the clear the buffer would grow with every iteration.
    out.clear();
    if (!seal->Seal(tls::ContentType::kApplicationData, plain, out).ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// Feeds the record layer the same bytes without end and drops whatever is written, so no socket or
// wait enters the timing.
class LoopTransport final : public tls::Transport {
 public:
  explicit LoopTransport(std::vector<std::uint8_t> stream) : stream_(std::move(stream)) {}
  tls::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // A read never crosses the end of the stream. With 1000 bytes and position 990, a request for
    // 64 returns 10, and the next read starts at 0.
    if (at_ == stream_.size()) at_ = 0;
    std::size_t n = std::min(out.size(), stream_.size() - at_);
    std::copy_n(stream_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  tls::Status Write(std::span<const std::uint8_t>) override { return tls::Ok(); }
  void SetDeadline(tls::Deadline) override {}
  void Shutdown() override {}
  tls::Status CloseWrite() override { return tls::Ok(); }

 private:
  std::vector<std::uint8_t> stream_;
  std::size_t at_ = 0;
};

void BM_TlsRecordRead(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  auto seal = Tls(tls::Aead::Direction::kSeal);
  std::vector<std::uint8_t> stream, payload(len, 0x5a);
  std::size_t inStream = 0;
  // Appends whole records until the stream reaches 1 MiB. Even 16384 bytes fit one TLS record, so
  // here each iteration reads exactly one.
  while (stream.size() < (1u << 20)) {
    if (!seal->Seal(tls::ContentType::kApplicationData, payload, stream).ok()) state.SkipWithError("seal failed");
    ++inStream;
  }
  LoopTransport t(std::move(stream));
  tls::RecordLayer records(t);
  records.set_tls13(true);
  std::size_t read = 0;
  for (auto _ : state) {
    // Zero is the first iteration, when no read protection is set yet; inStream is the end of a
    // lap, where the sequence must start again with the stream.
    if (read == inStream || read == 0) {
      state.PauseTiming();
      records.SetReadProtection(Tls(tls::Aead::Direction::kOpen));
      read = 0;
      state.ResumeTiming();
    }
    auto r = records.ReadRecord();
    ++read;
    if (!r.ok()) {
      state.SkipWithError(r.err().ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

}  // namespace

BENCHMARK(BM_VlessRecordWrite)->Arg(64)->Arg(1024)->Arg(8192)->Arg(16384);
BENCHMARK(BM_TlsRecordSeal)->Arg(64)->Arg(1024)->Arg(8192)->Arg(16384);
BENCHMARK(BM_VlessRecordRead)->Arg(64)->Arg(1024)->Arg(8192)->Arg(16384);
BENCHMARK(BM_TlsRecordRead)->Arg(64)->Arg(1024)->Arg(8192)->Arg(16384);

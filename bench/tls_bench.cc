// Record-layer throughput (16 KiB records) and full handshakes per second.
// bench/tls_bench.sh runs this next to `openssl speed` and `openssl s_time`;
// the handshake benchmarks need the server it starts (TIVANE_TLS_BENCH_PORT,
// TIVANE_TLS_BENCH_CA).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tls/client.h"
#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/record_layer.h"
#include "platform/tls/record_protection.h"

namespace {

using namespace tivane::platform::tls;

constexpr size_t kRecord = 16384;

const uint8_t kKey[32] = {7};
const uint8_t kIv[12] = {9};

// Takes as much of the front of kKey as the cipher needs: 16 bytes for AES-128-GCM, all 32 for
// AES-256-GCM and ChaCha20-Poly1305. Each call gives a separate protection at the start of its
// sequence, so a sealer and an opener made for the same kind agree record by record. The kind must
// be one that Tls13 accepts, since the result is dereferenced straight away.
std::unique_ptr<RecordProtection> Make(AeadKind kind, Aead::Direction d) {
  return std::move(*RecordProtection::Tls13(kind, std::span<const uint8_t>(kKey, AeadKeySize(kind)), kIv, d));
}

void BM_RecordSeal(benchmark::State& state) {
  auto kind = static_cast<AeadKind>(state.range(0));
  auto seal = Make(kind, Aead::Direction::kSeal);
  std::vector<uint8_t> plain(kRecord, 0x5a), out;
  // Keeps vector growth out of the timing. A full TLS 1.3 record is 16384 bytes plus a 5-byte
  // header, 1 content type byte and a 16-byte tag, 16406 in all, which fits in the 16448 reserved.
  out.reserve(kRecord + 64);
  for (auto _ : state) {
    // Seal appends to its output, so the last record has to go first; clear keeps the reserved
    // capacity.
    out.clear();
    if (!seal->Seal(ContentType::kApplicationData, plain, out).ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

void BM_RecordOpen(benchmark::State& state) {
  auto kind = static_cast<AeadKind>(state.range(0));
  // Sealing happens up front so that the loop times opening alone. A batch holds 4 MiB of
  // plaintext, and a larger one makes the pauses below rarer at the cost of memory.
  constexpr size_t kBatch = 256;
  auto seal = Make(kind, Aead::Direction::kSeal);
  std::vector<uint8_t> plain(kRecord, 0x5a);
  std::vector<std::vector<uint8_t>> sealed(kBatch);
  for (auto& r : sealed) (void)seal->Seal(ContentType::kApplicationData, plain, r);
  auto open = Make(kind, Aead::Direction::kOpen);
  std::vector<uint8_t> out;
  size_t i = 0;
  for (auto _ : state) {
    // After 256 records the opener expects sequence number 256, but sealed[0] was made with number
    // 0 and would fail authentication. Making the new opener is kept out of the measured time.
    if (i == kBatch) {
      state.PauseTiming();
      open = Make(kind, Aead::Direction::kOpen);  // sequence numbers start again
      i = 0;
      state.ResumeTiming();
    }
    const auto& r = sealed[i++];
    ContentType type;
    // The first 5 bytes are the record header (type, version, length), which TLS 1.3 authenticates
    // as additional data; the rest is the ciphertext with its tag.
    if (!open->Open(std::span<const uint8_t>(r).first(5), std::span<const uint8_t>(r).subspan(5), type, out).ok()) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

BENCHMARK(BM_RecordSeal)->Arg(static_cast<int>(AeadKind::kAes128Gcm))->Arg(static_cast<int>(AeadKind::kAes256Gcm))
    ->Arg(static_cast<int>(AeadKind::kChaCha20Poly1305));
BENCHMARK(BM_RecordOpen)->Arg(static_cast<int>(AeadKind::kAes128Gcm))->Arg(static_cast<int>(AeadKind::kAes256Gcm))
    ->Arg(static_cast<int>(AeadKind::kChaCha20Poly1305));

// Serves one stream of whole records over and over, in reads of at most
// the caller's buffer: what RecordLayer sees from a fast socket.
class LoopTransport final : public Transport {
 public:
  explicit LoopTransport(std::vector<uint8_t> stream) : stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // Wraps only at the start of a read, so one read never joins the end of the stream to its
    // beginning. With 10 bytes left and a 64-byte buffer the caller gets 10, and the next read
    // starts at byte 0. An empty stream gives reads of 0 bytes.
    if (at_ == stream_.size()) at_ = 0;
    size_t n = std::min(out.size(), stream_.size() - at_);
    std::copy_n(stream_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  // Discards what it is given, which lets an empty LoopTransport serve as the sink a writing
  // RecordLayer needs.
  Status Write(std::span<const uint8_t>) override { return Ok(); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }

 private:
  std::vector<uint8_t> stream_;
  size_t at_ = 0;
};

// RecordLayer::ReadRecord over plaintext records of range(0) bytes: framing
// and header checks without the cipher's cost.
void BM_RecordLayerRead(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> stream;
  std::vector<uint8_t> payload(len, 0x17);
  LoopTransport sink({});
  RecordLayer writer(sink);
  // Stops at the first whole record that reaches 1 MiB, so the wrap in LoopTransport falls on a
  // record boundary. With 64-byte payloads a record is 69 bytes and the stream holds 15197 of
  // them, 1048593 bytes. No protection is set on either layer, so the stream can repeat without
  // any sequence to restart.
  while (stream.size() < (1u << 20)) {
    if (!writer.SealRecords(ContentType::kApplicationData, payload, stream).ok()) state.SkipWithError("frame failed");
  }
  LoopTransport t(std::move(stream));
  RecordLayer records(t);
  for (auto _ : state) {
    auto r = records.ReadRecord();
    if (!r.ok()) {
      state.SkipWithError(r.err().ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordLayerRead)->Arg(64)->Arg(1024)->Arg(16384);

// TLS 1.3 AES-128-GCM records of `len` bytes, as a connection reads them
// (framing, header checks and opening), each handed to `take`; with a room,
// opened into it.
template <class Take>
void ReadSealedRecords(benchmark::State& state, size_t len, PlaintextRoom* room, Take take) {
  auto seal = Make(AeadKind::kAes128Gcm, Aead::Direction::kSeal);
  std::vector<uint8_t> stream, payload(len, 0x17);
  size_t records_in_stream = 0;
  // The count has to match the stream exactly, because it decides when the read keys are replaced.
  // A 64-byte payload seals to 86 bytes, giving 12193 records; a 16384-byte one seals to 16406,
  // giving 64.
  while (stream.size() < (1u << 20)) {
    if (!seal->Seal(ContentType::kApplicationData, payload, stream).ok()) state.SkipWithError("seal failed");
    ++records_in_stream;
  }
  LoopTransport t(std::move(stream));
  RecordLayer records(t);
  records.set_tls13(true);
  size_t read = 0;
  for (auto _ : state) {
    // Runs when the next record is the first of the stream again. It leaves read at 0, but the
    // increment after ReadRecord makes that 1 within the same pass, so the branch below is taken
    // only in the very first iteration.
    if (read == records_in_stream) {
      state.PauseTiming();
      records.SetReadProtection(Make(AeadKind::kAes128Gcm, Aead::Direction::kOpen));  // the stream starts over
      read = 0;
      state.ResumeTiming();
    } else if (read == 0) {
      records.SetReadProtection(Make(AeadKind::kAes128Gcm, Aead::Direction::kOpen));
    }
    auto r = records.ReadRecord(room);
    ++read;
    if (!r.ok()) {
      state.SkipWithError(r.err().ToString().c_str());
      break;
    }
    take(*r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_RecordLayerReadSealed(benchmark::State& state) {
  ReadSealedRecords(state, static_cast<size_t>(state.range(0)), nullptr,
                    [](const Record& r) { benchmark::DoNotOptimize(r.data.data()); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordLayerReadSealed)->Arg(64)->Arg(1024)->Arg(16384);

// Reads the way the core takes them, into 8 KiB buffers recycled from a
// pool of 64: each 16 KiB record opened into the layer's own buffer and
// copied into the buffers (range(0) 0), or opened straight into them (1).
constexpr size_t kBlock = 8192;
void BM_RecordLayerReadIntoBuffers(benchmark::State& state) {
  class Pool final : public PlaintextRoom {
   public:
    // Lists blocks from next_ onwards without claiming them; Commit does that once the size is
    // known. 16384 bytes give two blocks, 16385 give three. The returned view is into pieces_ and
    // lasts until the next Reserve. A request must stay within 64 blocks, 512 KiB, or the same
    // block would appear in it twice.
    std::span<const std::span<uint8_t>> Reserve(size_t n) override {
      pieces_.clear();
      for (size_t i = 0, have = 0; have < n; ++i, have += kBlock)
        pieces_.push_back(Block(next_ + i));
      return pieces_;
    }
    // Rounds up to whole blocks, so a partly filled one is not reused for the next record: 16384
    // bytes advance by 2, 8193 also by 2, and 0 by none.
    void Commit(size_t n) override { next_ += (n + kBlock - 1) / kBlock; }
    void Copy(std::span<const uint8_t> data) {
      // Uses up as many blocks as Commit would for the same size, so both variants walk the pool
      // alike. 20000 bytes go out as 8192, 8192 and 3616.
      for (size_t at = 0; at < data.size(); at += kBlock) {
        size_t k = std::min(kBlock, data.size() - at);
        std::memcpy(Block(next_++).data(), data.data() + at, k);
      }
    }

   private:
    // The index grows without limit and is reduced here, so a block is overwritten after 63 others
    // have been taken. That is fine for data nobody reads back.
    std::span<uint8_t> Block(size_t i) { return std::span(blocks_[i % blocks_.size()]); }
    std::vector<std::vector<uint8_t>> blocks_ =
        std::vector<std::vector<uint8_t>>(64, std::vector<uint8_t>(kBlock));
    std::vector<std::span<uint8_t>> pieces_;
    size_t next_ = 0;
  } pool;
  const bool direct = state.range(0) == 1;
  ReadSealedRecords(state, kMaxPlaintext, direct ? &pool : nullptr, [&](const Record& r) {
    // In the direct case the bytes already lie in the blocks handed out by Reserve, so only the
    // position moves; in_room says how many there are.
    if (direct) {
      pool.Commit(r.in_room);
    } else {
      pool.Copy(r.data);
    }
  });
}
BENCHMARK(BM_RecordLayerReadIntoBuffers)->Arg(0)->Arg(1);

// Writes the way the core hands them over: eight 8-KiB buffers a call, sealed
// one record and one transport write per buffer (range(0) 0) or filled across
// the buffers and written once (1). Counts the transport writes per call.
void BM_RecordLayerWriteMultiBuffer(benchmark::State& state) {
  class CountingSink final : public Transport {
   public:
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
    Status Write(std::span<const uint8_t> d) override {
      ++writes;
      benchmark::DoNotOptimize(d.data());
      return Ok();
    }
    void SetDeadline(Deadline) override {}
    void Shutdown() override {}
    Status CloseWrite() override { return Ok(); }
    size_t writes = 0;
  } sink;
  RecordLayer records(sink);
  records.SetWriteProtection(Make(AeadKind::kAes128Gcm, Aead::Direction::kSeal));
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(8192, 0x17));
  // These are views into buffers, which must stay alive and keep their size while the loop runs.
  std::vector<std::span<const uint8_t>> pieces(buffers.begin(), buffers.end());
  const bool gathered = state.range(0) == 1;
  for (auto _ : state) {
    if (gathered) {
      if (!records.WriteGathered(ContentType::kApplicationData, pieces, kMaxPlaintext).ok())
        state.SkipWithError("write failed");
    } else {
      for (auto p : pieces) {
        if (!records.WriteRecords(ContentType::kApplicationData, p).ok())
          state.SkipWithError("write failed");
      }
    }
  }
  // Both variants send the same 65536 bytes per iteration, so their throughput can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * 8192));
  // The sink lives for one run of this function, so its count belongs to these iterations. Eight
  // writes in each give 8, a single one gives 1; the max avoids dividing by zero when no iteration
  // ran.
  state.counters["writes_per_call"] =
      benchmark::Counter(static_cast<double>(sink.writes) /
                         static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_RecordLayerWriteMultiBuffer)->Arg(0)->Arg(1);

void Handshakes(benchmark::State& state, const HelloSpec& spec) {
  const char* port = std::getenv("TIVANE_TLS_BENCH_PORT");
  const char* ca = std::getenv("TIVANE_TLS_BENCH_CA");
  if (port == nullptr || ca == nullptr) {
    state.SkipWithError("run through bench/tls_bench.sh (needs TIVANE_TLS_BENCH_PORT and TIVANE_TLS_BENCH_CA)");
    return;
  }
  std::ifstream f(ca);
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = RootStore::FromPem(pem.str());
  if (!roots.ok()) {
    state.SkipWithError(roots.err().ToString().c_str());
    return;
  }
  // Each pass includes the TCP connect as well as the handshake. The config and the hello are
  // moved into the client, so they are built anew every time, while the parsed roots are reused.
  // The name checked in the certificate is also the one sent in the hello, so the server's
  // certificate has to cover localhost.
  for (auto _ : state) {
    auto t = SocketTransport::Connect("127.0.0.1", static_cast<uint16_t>(std::atoi(port)));
    if (!t.ok()) {
      state.SkipWithError(t.err().ToString().c_str());
      break;
    }
    ClientConfig config;
    config.verify.roots = *roots;
    config.verify.name = "localhost";
    auto hello = BuildClientHello(spec, {"localhost"});
    Client client(**t, std::move(config), std::move(*hello));
    Status s = client.Handshake();
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      break;
    }
    client.SuppressCloseNotify();  // as s_time does: no alert, just close
    (void)client.Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_HandshakePlainX25519(benchmark::State& state) { Handshakes(state, PlainSpec()); }
void BM_HandshakeChrome133(benchmark::State& state) { Handshakes(state, DefaultPreset()); }
// Much of a handshake is spent waiting for the server process, which the CPU time of this thread
// would leave out.
BENCHMARK(BM_HandshakePlainX25519)->UseRealTime();
BENCHMARK(BM_HandshakeChrome133)->UseRealTime();

}  // namespace

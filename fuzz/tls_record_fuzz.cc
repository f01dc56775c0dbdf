// Records from an untrusted peer: framing, then TLS 1.3 and TLS 1.2 opening
// under fixed keys. Nothing may crash or grow without bound, an opened
// record never exceeds the plaintext limit, no read of the transport happens
// while a whole record is buffered, a burst read that takes nothing leaves
// the buffered bytes as they were, and records opened into a room of odd
// pieces (a flow's buffers) come out as opened into the layer's own buffer.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tls/record_layer.h"

using namespace tivane::platform::tls;

namespace {

class FuzzTransport final : public Transport {
 public:
  FuzzTransport(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  void Watch(const RecordLayer* records) { records_ = records; }
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (records_ != nullptr && records_->WholeRecordBuffered()) std::abort();
    // Odd-sized reads exercise reassembly across transport reads.
    size_t k = std::min({out.size(), n_ - at_, size_t{7} + at_ % 300});
    std::memcpy(out.data(), d_ + at_, k);
    at_ += k;
    return k;
  }
  Status Write(std::span<const uint8_t>) override { return Ok(); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
  const RecordLayer* records_ = nullptr;
};

// Pieces of a size set by the input, the first one shorter: the free end
// of a buffer, then whole ones.
class PiecesRoom final : public PlaintextRoom {
 public:
  PiecesRoom(size_t piece, size_t first) : piece_(piece), first_(first) {}
  std::span<const std::span<uint8_t>> Reserve(size_t n) override {
    bytes_.assign(n + first_ % 3, 0xEE);
    pieces_.clear();
    for (size_t at = 0; at < bytes_.size();) {
      size_t k = std::min(pieces_.empty() ? first_ : piece_, bytes_.size() - at);
      pieces_.emplace_back(bytes_.data() + at, k);
      at += k;
    }
    return pieces_;
  }
  void Commit(size_t n) override {
    if (n > bytes_.size()) std::abort();
  }
  std::vector<uint8_t> Opened(size_t n) const { return {bytes_.begin(), bytes_.begin() + n}; }

 private:
  size_t piece_, first_;
  std::vector<uint8_t> bytes_;
  std::vector<std::span<uint8_t>> pieces_;
};

// One step's outcome, comparable between the two ways of opening.
struct Outcome {
  bool ok = false;
  Code code = Code::kOk;
  bool record = false;
  ContentType type = ContentType::kApplicationData;
  std::vector<uint8_t> data;
  bool operator==(const Outcome&) const = default;
};

Outcome Take(const Result<std::optional<Record>>& r, const PiecesRoom* room) {
  Outcome o;
  o.ok = r.ok();
  if (!r.ok()) {
    o.code = r.err().code();
    return o;
  }
  o.record = r->has_value();
  if (!o.record) return o;
  const Record& rec = **r;
  if (rec.data.size() > kMaxPlaintext || rec.in_room > kMaxPlaintext) std::abort();
  if (rec.in_room > 0 && (room == nullptr || !rec.data.empty())) std::abort();
  o.type = rec.type;
  o.data = rec.in_room > 0 ? room->Opened(rec.in_room)
                           : std::vector<uint8_t>(rec.data.begin(), rec.data.end());
  return o;
}

void Protect(RecordLayer& records, uint8_t mode) {
  static const uint8_t kKey[32] = {1, 2, 3};
  static const uint8_t kIv[12] = {4, 5, 6};
  AeadKind kind = mode == 3 ? AeadKind::kChaCha20Poly1305 : AeadKind::kAes128Gcm;
  if (mode == 1 || mode == 3) {
    records.set_tls13(true);
    auto p = RecordProtection::Tls13(kind, std::span<const uint8_t>(kKey, AeadKeySize(kind)), kIv, Aead::Direction::kOpen);
    records.SetReadProtection(std::move(*p));
  } else if (mode == 2) {
    auto p = RecordProtection::Tls12(kind, std::span<const uint8_t>(kKey, 16), std::span<const uint8_t>(kIv, 4),
                                     Aead::Direction::kOpen);
    records.SetReadProtection(std::move(*p));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 4;
  FuzzTransport t(data + 1, size - 1), rt(data + 1, size - 1);
  RecordLayer records(t), roomed(rt);
  Protect(records, mode);
  Protect(roomed, mode);
  PiecesRoom room(1 + (data[0] >> 2) * 131, 1 + (data[0] >> 2) * 37 % 8192);
  t.Watch(&records);
  rt.Watch(&roomed);
  for (int i = 0; i < 1000; ++i) {
    // Every third step is a burst read, as a multi-buffer read makes them.
    if (i % 3 == 2) {
      std::vector<uint8_t> before(records.buffered_input().begin(), records.buffered_input().end());
      auto b = records.ReadBufferedRecord();
      if (!(Take(b, nullptr) == Take(roomed.ReadBufferedRecord(&room), &room))) std::abort();
      if (!b.ok()) break;
      if (!b->has_value()) {
        if (!std::equal(before.begin(), before.end(), records.buffered_input().begin(),
                        records.buffered_input().end())) {
          std::abort();
        }
        records.SettleInput();
        roomed.SettleInput();
        continue;
      }
      continue;
    }
    auto r = records.ReadRecord();
    auto rr = roomed.ReadRecord(&room);
    Result<std::optional<Record>> a = r.ok()
                                          ? Result<std::optional<Record>>(std::optional<Record>(*r))
                                          : Result<std::optional<Record>>(r.err());
    Result<std::optional<Record>> b =
        rr.ok() ? Result<std::optional<Record>>(std::optional<Record>(*rr))
                : Result<std::optional<Record>>(rr.err());
    if (!(Take(a, nullptr) == Take(b, &room))) std::abort();
    if (!r.ok()) break;
    if (records.input_capacity() > kReadRoomMax + kReadRoomMin) std::abort();
  }
  return 0;
}

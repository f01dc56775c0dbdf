// Records from an untrusted peer: framing, then TLS 1.3 and TLS 1.2 opening
// under fixed keys. Nothing may crash or grow without bound, an opened
// record never exceeds the plaintext limit, no read of the transport happens
// while a whole record is buffered, and a burst read that takes nothing
// leaves the buffered bytes as they were.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 4;
  FuzzTransport t(data + 1, size - 1);
  RecordLayer records(t);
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
  t.Watch(&records);
  for (int i = 0; i < 1000; ++i) {
    // Every third step is a burst read, as a multi-buffer read makes them.
    if (i % 3 == 2) {
      std::vector<uint8_t> before(records.buffered_input().begin(), records.buffered_input().end());
      auto b = records.ReadBufferedRecord();
      if (!b.ok()) break;
      if (!b->has_value()) {
        if (!std::equal(before.begin(), before.end(), records.buffered_input().begin(),
                        records.buffered_input().end())) {
          std::abort();
        }
        records.SettleInput();
        continue;
      }
      if ((*b)->data.size() > kMaxPlaintext) std::abort();
      continue;
    }
    auto r = records.ReadRecord();
    if (!r.ok()) break;
    if (r->data.size() > kMaxPlaintext) std::abort();
    if (records.input_capacity() > kReadRoomMax + kReadRoomMin) std::abort();
  }
  return 0;
}

#pragma once

// Rooms for opened records in tests: one growing byte string, handed out in
// pieces of a set size so that records are opened across piece boundaries
// the way they are across a flow's buffers.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/tls/record_layer.h"

namespace tivane::platform::tls::testing {

class BytesRoom final : public PlaintextRoom {
 public:
  // Pieces of `piece` bytes (the first one shorter by `offset`, as the free
  // end of a buffer partly filled); `spare` bytes beyond what is asked for.
  explicit BytesRoom(Bytes& out, size_t piece = SIZE_MAX, size_t offset = 0, size_t spare = 0)
      : out_(out), piece_(piece), offset_(offset), spare_(spare) {}
  // What was reserved and never committed goes.
  ~BytesRoom() override { out_.resize(committed_); }
  BytesRoom(const BytesRoom&) = delete;
  BytesRoom& operator=(const BytesRoom&) = delete;
  std::span<const std::span<uint8_t>> Reserve(size_t n) override {
    ++reserves;
    // Reserved bytes left over from before are garbage that must not show.
    out_.resize(committed_ + n + spare_, 0xEE);
    pieces_.clear();
    size_t at = committed_, first = piece_ - std::min(offset_, piece_ - 1);
    while (at < out_.size()) {
      size_t k = std::min(pieces_.empty() ? first : piece_, out_.size() - at);
      pieces_.emplace_back(out_.data() + at, k);
      at += k;
    }
    return pieces_;
  }
  void Commit(size_t n) override {
    committed_ += n;
    out_.resize(committed_);
  }
  size_t reserves = 0;

 private:
  Bytes& out_;
  size_t piece_, offset_, spare_;
  size_t committed_ = out_.size();
  std::vector<std::span<uint8_t>> pieces_;
};

}  // namespace tivane::platform::tls::testing

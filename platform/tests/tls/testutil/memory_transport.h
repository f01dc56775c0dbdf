#pragma once

// A transport over fixed bytes, for tests that script what a peer sends.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tls/transport.h"

namespace tivane::platform::tls::testing {

// Serves fixed bytes, `chunk` at a time; then end of stream. Keeps what is written.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(Bytes data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    size_t n = std::min({out.size(), data_.size() - at_, chunk_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    ++writes;
    return Ok();
  }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }
  Bytes written;
  size_t reads = 0, writes = 0;

 private:
  Bytes data_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace tivane::platform::tls::testing

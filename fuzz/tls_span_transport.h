/*
 * Replays a fixed byte buffer to a TLS endpoint as its incoming stream, while the calls that send
 * or close do nothing and report success.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tls/transport.h"

namespace tivane::fuzz {

// The fuzz input as the peer's bytes of a TLS connection; writes vanish.
class SpanTransport final : public platform::tls::Transport {
 public:
  SpanTransport(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  platform::tls::Result<size_t> Read(std::span<uint8_t> out) override {
    // at_ never passes n_, so the subtraction cannot wrap; at the end, reads succeed with 0 bytes.
    size_t k = std::min(out.size(), n_ - at_);
    std::memcpy(out.data(), d_ + at_, k);
    at_ += k;
    return k;
  }
  platform::tls::Status Write(std::span<const uint8_t>) override { return platform::tls::Ok(); }
  void SetDeadline(platform::tls::Deadline) override {}
  void Shutdown() override {}
  platform::tls::Status CloseWrite() override { return platform::tls::Ok(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace tivane::fuzz

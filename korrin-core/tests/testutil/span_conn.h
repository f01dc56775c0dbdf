#pragma once

// Given bytes as what a peer sends (a fuzz input, a benchmark's stream):
// reads hand them out, at most `chunk` bytes at a time, then end with EOF,
// or with `repeat` start over; writes are taken and dropped. Reads come from
// one thread at a time.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/io/io.h"
#include "common/net/conn.h"

namespace korrin::testutil {

class SpanConn final : public common::net::Conn {
 public:
  enum class End { kEOF, kRepeat };
  explicit SpanConn(std::vector<std::uint8_t> d,
                    std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                    End end = End::kEOF)
      : d_(std::move(d)), chunk_(chunk), end_(end) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    if (pos_ >= d_.size() && end_ == End::kRepeat) pos_ = 0;
    if (pos_ >= d_.size()) return {0, io::ErrEOF()};
    const std::size_t k = std::min({p.size(), d_.size() - pos_, chunk_});
    std::memcpy(p.data(), d_.data() + pos_, k);
    pos_ += k;
    return {k, nullptr};
  }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  error Close() override { return nullptr; }
  common::net::SocketAddr LocalAddr() const override { return {}; }
  common::net::SocketAddr RemoteAddr() const override { return {}; }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

 private:
  std::vector<std::uint8_t> d_;
  std::size_t chunk_;
  End end_;
  std::size_t pos_ = 0;
};

}  // namespace korrin::testutil

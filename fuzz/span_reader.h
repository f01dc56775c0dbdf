#pragma once

#include <algorithm>
#include <cstdint>

#include "common/io/io.h"

namespace tivane::fuzz {

// The fuzz input as a byte stream, ending with ErrEOF.
class SpanReader final : public korrin::io::Reader {
 public:
  SpanReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  korrin::io::IOResult Read(std::span<std::uint8_t> p) override {
    if (pos_ >= n_) return {0, korrin::io::ErrEOF()};
    std::size_t k = std::min(p.size(), n_ - pos_);
    std::copy_n(d_ + pos_, k, p.begin());
    pos_ += k;
    return {k, nullptr};
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace tivane::fuzz

// Arbitrary bytes through the address codec: a successful read must write back
// to a field that reads as the same address and port.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/protocol/address_parser.h"

namespace {

using namespace korrin;

class SpanReader final : public io::Reader {
 public:
  SpanReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    if (pos_ >= n_) return {0, io::ErrEOF()};
    std::size_t k = std::min(p.size(), n_ - pos_);
    std::copy_n(d_ + pos_, k, p.begin());
    pos_ += k;
    return {k, nullptr};
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};

struct Sink final : io::Writer {
  std::vector<std::uint8_t> got;
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    got.insert(got.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto codec = common::protocol::NewStandardAddressParser();
  SpanReader r(data, size);
  auto ap = codec->ReadAddressPort(nullptr, r);
  if (ap.err) return 0;
  Sink s;
  if (codec->WriteAddressPort(s, ap.Address, ap.Port)) std::abort();
  SpanReader again(s.got.data(), s.got.size());
  auto back = codec->ReadAddressPort(nullptr, again);
  if (back.err || !(back.Address == ap.Address) || back.Port != ap.Port) std::abort();
  return 0;
}

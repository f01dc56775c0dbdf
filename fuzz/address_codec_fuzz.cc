// Arbitrary bytes through the address codec: a successful read must write back
// to a field that reads as the same address and port.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/span_reader.h"
#include "common/protocol/address_parser.h"

namespace {

using namespace korrin;
using tivane::fuzz::SpanReader;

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

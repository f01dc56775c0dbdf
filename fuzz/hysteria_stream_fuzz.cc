// Arbitrary stream bytes through the Hysteria TCP request and response
// readers: no crash, lengths within their limits, a request read back from
// what the writer made of it.
#include <cstdint>
#include <cstdlib>

#include "fuzz/span_reader.h"
#include "proxy/hysteria/protocol.h"

namespace {
using namespace korrin;
using tivane::fuzz::SpanReader;

class Sink final : public io::Writer {
 public:
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    got.assign(p.begin(), p.end());
    ++writes;
    return {p.size(), nullptr};
  }
  std::vector<std::uint8_t> got;
  int writes = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    SpanReader r(data, size);
    auto addr = proxy::hysteria::ReadTCPRequest(r);
    if (addr.ok()) {
      if (addr->empty() || addr->size() > 2048) std::abort();
      Sink w;
      if (proxy::hysteria::WriteTCPRequest(w, *addr) || w.writes != 1) std::abort();
      SpanReader back(w.got.data(), w.got.size());
      auto again = proxy::hysteria::ReadTCPRequest(back);
      if (!again.ok() || *again != *addr) std::abort();
    }
  }
  {
    SpanReader r(data, size);
    auto resp = proxy::hysteria::ReadTCPResponse(r);
    if (resp.ok() && resp->message.size() > 2048) std::abort();
  }
  return 0;
}

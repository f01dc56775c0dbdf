// Arbitrary server bytes through the XUDP frame reader: it never crashes, never
// returns more than one datagram, and every datagram fits one buffer.
#include <cstdint>
#include <cstdlib>

#include "fuzz/span_reader.h"
#include "common/xudp/xudp.h"

namespace {

using namespace korrin;
using tivane::fuzz::SpanReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::xudp::PacketReader r(std::make_shared<SpanReader>(data, size));
  for (int i = 0; i < 1000; ++i) {
    auto res = r.ReadMultiBuffer();
    if (res.err) {
      if (!res.mb.empty()) std::abort();
      break;
    }
    if (res.mb.size() != 1 || res.mb[0]->IsEmpty() || res.mb[0]->Len() > 8192) std::abort();
    if (res.mb[0]->UDP && res.mb[0]->UDP->Network != common::net::UDP) std::abort();
    common::buf::ReleaseMulti(res.mb);
  }
  return 0;
}

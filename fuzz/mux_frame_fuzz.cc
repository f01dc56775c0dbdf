// Arbitrary peer bytes through the mux metadata reader, from a stream and
// from a buffer, with and without the inbound extension: no crash, and a
// stream and a buffer holding the same block agree.
#include <cstdint>
#include <cstdlib>

#include "common/mux/frame.h"
#include "fuzz/span_reader.h"

namespace {
using namespace korrin;
using tivane::fuzz::SpanReader;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return 0;
  const bool ext = data[0] & 1;
  ++data;
  --size;
  SpanReader r(data, size);
  auto fromStream = common::mux::Unmarshal(r, ext);
  auto b = common::buf::New();
  b->Write({data, size});
  auto fromBuffer = common::mux::UnmarshalFromBuffer(*b, ext);
  if (fromStream.ok() != fromBuffer.ok()) std::abort();
  if (fromStream.ok() && (fromStream->SessionID != fromBuffer->SessionID ||
                          fromStream->Target.String() != fromBuffer->Target.String() ||
                          fromStream->GlobalID != fromBuffer->GlobalID)) {
    std::abort();
  }
  return 0;
}

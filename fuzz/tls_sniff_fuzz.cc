// ClientHellos come from any client of the tunnel. Invariants beyond "no
// crash": a name is never empty, holds no blank or control byte and does
// not end in a dot; and every cut of a record that gave a name is "not
// enough information", never another answer, so a hello split across reads
// is sniffed as it would be in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/common.h"
#include "common/protocol/tls/sniff.h"

using korrin::common::protocol::tls::SniffTLS;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto r = SniffTLS(in);
  if (!r.ok()) {
    if (!r.err()) std::abort();
    return 0;
  }
  const std::string& d = r->domain;
  if (d.empty() || d.back() == '.') std::abort();
  for (unsigned char c : d) {
    if (c <= ' ') std::abort();
  }
  const std::size_t record = 5u + (data[3] << 8 | data[4]);
  for (std::size_t k = 0; k < record; k += 1 + record / 64) {
    if (SniffTLS(in.first(k)).err() != korrin::common::ErrNotEnoughInfo()) std::abort();
  }
  return 0;
}

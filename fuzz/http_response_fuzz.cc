// Response heads as outbound probes and webhook endpoints send them: either
// a head that holds, or one of the two errors; a head never reaches past the
// bytes given, and its length ends at the blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/common.h"
#include "common/protocol/http/client.h"

namespace http = korrin::common::protocol::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t used = 0;
  auto r = http::ParseResponseHead(in, &used);
  if (!r.ok()) {
    if (r.err() != korrin::common::ErrNotEnoughInfo() &&
        r.err()->Error() != "common/protocol/http: malformed HTTP response")
      std::abort();
    return 0;
  }
  if (used < 16 || used > in.size() || used > http::kMaxHeadBytes) std::abort();
  if (in.substr(used - 4, 4) != "\r\n\r\n" || in.substr(0, used - 4).find("\r\n\r\n") != std::string_view::npos)
    std::abort();
  if (r->status < 100 || r->status > 999) std::abort();
  for (const auto& [name, values] : r->header) {
    if (name.empty() || http::CanonicalHeaderKey(name) != name || values.empty()) std::abort();
    for (const auto& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    }
  }
  return 0;
}

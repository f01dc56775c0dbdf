// The authentication request a Hysteria server reads from any client: the
// request line's fields and headers, one per line of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/internet/hysteria/auth.h"

namespace hy = korrin::transport::internet::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string::npos) nl = in.size();
    lines.push_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  tivane::platform::quic::HttpRequest r;
  if (lines.size() > 0) r.method = lines[0];
  if (lines.size() > 1) r.authority = lines[1];
  if (lines.size() > 2) r.path = lines[2];
  for (size_t i = 3; i + 1 < lines.size(); i += 2) r.headers.push_back({lines[i], lines[i + 1]});
  auto a = hy::ParseAuthRequest(r);
  if (a && (r.method != "POST" || r.authority != "hysteria" || r.path != "/auth")) std::abort();
  for (const auto& h : r.headers) {
    uint64_t v = hy::ParseRate(h.value);
    // Only plain decimals parse (leading zeros allowed).
    size_t first = h.value.find_first_not_of('0');
    if (v != 0 && (first == std::string::npos || std::to_string(v) != h.value.substr(first))) std::abort();
  }
  return 0;
}

// Request heads come from any client of the tunnel. Invariants beyond "no
// crash": a host is never empty, and nothing after the head's first empty
// line turns the answer into a host or changes the host, so a body can never
// steer a flow (the method test alone may tell more once bytes are longer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/protocol/http/sniff.h"

using korrin::common::protocol::http::SniffHTTP;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto r = SniffHTTP(in, korrin::Context());
  if (r.ok() && r->host.empty()) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t line_end = text.find('\n');
  std::size_t blank = std::string_view::npos;
  for (std::size_t at = line_end; at != std::string_view::npos; at = text.find('\n', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("\n") || rest.starts_with("\r\n")) {
      blank = at + 1;
      break;
    }
  }
  if (blank == std::string_view::npos) return 0;
  std::vector<std::uint8_t> more(data, data + size);
  const char tail[] = "Host: steered.example\r\n";
  more.insert(more.end(), tail, tail + sizeof tail - 1);
  auto r2 = SniffHTTP(more, korrin::Context());
  if (r.ok() != r2.ok()) std::abort();
  if (r.ok() && r->host != r2->host) std::abort();
  return 0;
}

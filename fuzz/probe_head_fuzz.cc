// Arbitrary bytes as the head of a health probe's HTTP response: either a
// head whose framing agrees with its status and headers, or the one kind of
// error; never a read outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/probe_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto head = tivane::engine::parseHead(in);
  if (!head.ok()) {
    if (head.err()->Error().rfind("malformed HTTP response: ", 0) != 0) std::abort();
    return 0;
  }
  if (head->status < 100 || head->status > 999) std::abort();
  const bool empty = head->status < 200 || head->status == 204 || head->status == 304;
  if (empty && head->contentLength != 0) std::abort();
  if (!empty && head->transferEncoding && head->contentLength != -1) std::abort();
  if (!empty && !head->transferEncoding && !head->contentLengthHeader && head->contentLength != -1)
    std::abort();
  if (!empty && !head->transferEncoding && head->contentLengthHeader) {
    const std::string& t = head->contentLengthText;
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
      std::abort();
    if (head->contentLength != std::strtoll(t.c_str(), nullptr, 10)) std::abort();
  }
  return 0;
}

// What an upstream sends after its answer's head, and masq_url texts: the
// body decodes to the same bytes however the input is split, a length-framed
// body never grows past its length, and every upstream target is a path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/internet/hysteria/reverse_proxy.h"

namespace hy = korrin::transport::internet::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  korrin::common::protocol::http::Response head;
  head.status = 200;
  uint64_t length = data[0] >> 2;
  switch (data[0] & 3) {
    case 0:
      head.header["Content-Length"] = {std::to_string(length)};
      break;
    case 1:
      head.header["Transfer-Encoding"] = {"chunked"};
      break;
    default:
      break;
  }
  auto whole = hy::BodyDecoder::ForHead(head, false);
  auto split = hy::BodyDecoder::ForHead(head, false);
  if (!whole.ok() || !split.ok()) std::abort();
  std::string a, b;
  bool whole_failed = whole->Feed(in, &a) != nullptr;
  bool split_failed = false;
  size_t step = data[1] % 17 + 1;
  for (size_t at = 0; at < in.size() && !split_failed; at += step) {
    split_failed = split->Feed(in.substr(at, step), &b) != nullptr;
  }
  if (whole_failed != split_failed) std::abort();
  if (!whole_failed && (a != b || whole->done() != split->done())) std::abort();
  if ((data[0] & 3) == 0 && a.size() > length) std::abort();

  auto up = hy::ParseUpstream(in, false);
  if (up.ok()) {
    std::string target = hy::UpstreamTarget(*up, "/p?q");
    if (target.empty() || target.front() != '/') std::abort();
  }
  return 0;
}

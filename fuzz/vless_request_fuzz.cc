// Arbitrary client bytes through the gateway's VLESS request header: no
// crash, every failure names its fault, a success names a known user and,
// for TCP and UDP, a target.
#include <cstdint>
#include <cstdlib>

#include "common/uuid/uuid.h"
#include "fuzz/span_reader.h"
#include "proxy/vless/encoding/encoding.h"
#include "proxy/vless/vless.h"

namespace {
using namespace korrin;
using tivane::fuzz::SpanReader;
namespace enc = proxy::vless::encoding;

// Ids whose first byte is even are known, so that the parser gets past the
// id check on half the inputs.
std::shared_ptr<const common::protocol::MemoryUser> User() {
  static const auto u = [] {
    auto mu = std::make_shared<common::protocol::MemoryUser>();
    proxy::vless::Account a;
    a.set_id("00112233-4455-6677-8899-aabbccddeeff");
    mu->Account = *proxy::vless::AsAccount(a);
    return std::shared_ptr<const common::protocol::MemoryUser>(mu);
  }();
  return u;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SpanReader r(data, size);
  enc::RequestFault fault = enc::RequestFault::None;
  auto req = enc::DecodeRequestHeader(
      r, [](std::span<const std::uint8_t, 16> id) { return id[0] % 2 == 0 ? User() : nullptr; }, &fault);
  if (!req.ok()) {
    if (fault == enc::RequestFault::None || !req.err()) std::abort();
    return 0;
  }
  if (fault != enc::RequestFault::None || !req->Header.User) std::abort();
  const auto cmd = req->Header.Command;
  if ((cmd == common::protocol::RequestCommand::TCP || cmd == common::protocol::RequestCommand::UDP) &&
      !req->Header.Address) {
    std::abort();
  }
  return 0;
}

// The whole client handshake with the fuzzer as the server: whatever comes
// back, the handshake ends with an error or a verified server, never a crash.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/tls/client.h"
#include "platform/tls/presets.h"

using namespace tivane::platform::tls;

namespace {

class FuzzTransport final : public Transport {
 public:
  FuzzTransport(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t k = std::min(out.size(), n_ - at_);
    std::memcpy(out.data(), d_ + at_, k);
    at_ += k;
    return k;
  }
  Status Write(std::span<const uint8_t>) override { return Ok(); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HelloSpec spec = PlainSpec({}, {group::kX25519, group::kSecp256r1});
  FuzzTransport t(data, size);
  auto hello = BuildClientHello(spec, {"example.com"});
  if (!hello.ok()) std::abort();
  ClientConfig config;
  config.verify.skip_chain_check = true;  // let forged chains reach the later states
  Client client(t, std::move(config), std::move(*hello));
  Status s = client.Handshake();
  if (s.ok() && client.state().peer_certificates == nullptr) std::abort();
  return 0;
}

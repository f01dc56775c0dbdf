// The server side with the fuzzer as the client: the REALITY hello reader
// and check, then the TLS 1.3 server handshake over the same bytes. Every
// input ends in an error or a finished handshake, never a crash.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/tls/hello_parser.h"
#include "platform/tls/reality_server.h"
#include "platform/tls/server.h"
#include "tls_span_transport.h"

using namespace tivane::platform::tls;

using FuzzTransport = tivane::fuzz::SpanTransport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RealityServerConfig reality = [] {
    RealityServerConfig c;
    c.server_names = {"example.com"};
    c.private_key.fill(7);
    c.short_ids = {ShortId{}};
    c.max_time_diff = std::chrono::seconds(60);
    return c;
  }();
  static const std::shared_ptr<ServerConfig> tls = [] {
    auto c = std::make_shared<ServerConfig>();
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    c->certificate = {{Bytes{0x30, 0x00}}, key};  // never parsed by the server
    return c;
  }();
  {
    FuzzTransport t(data, size);
    Bytes read;
    auto hello = ReadClientHelloMessage(t, read);
    if (hello.ok()) {
      auto parsed = ParseClientHello(*hello);
      if (parsed.ok()) (void)AuthenticateHello(reality, *parsed, *hello);
    }
  }
  FuzzTransport t(data, size);
  Server server(t, tls);
  (void)server.Handshake();
  return 0;
}

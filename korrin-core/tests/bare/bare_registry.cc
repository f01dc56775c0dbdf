// A program that links the core's libraries and names no component of them:
// every built-in registration must still be there. Built without GoogleTest
// on purpose, so that nothing but this file decides what gets linked.
#include <cstdio>
#include <string>

#include "common/common.h"
#include "transport/internet/config.h"
#include "transport/internet/dialer.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/listener.h"
#include "transport/internet/tcp/security.h"

namespace {

namespace internet = korrin::transport::internet;

int failures = 0;

void Expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "missing registration: %s\n", what.c_str());
    ++failures;
  }
}

// A second registration under a taken name fails; under a free one it succeeds.
void ExpectTaken(const korrin::error& second, const std::string& what) {
  Expect(second != nullptr, what);
}

}  // namespace

int main() {
  for (const char* name : {"tcp", "udp"}) {
    Expect(internet::CreateTransportConfig(name).ok(), std::string("transport config ") + name);
    ExpectTaken(internet::RegisterTransportDialer(name, nullptr), std::string("dialer ") + name);
  }
  ExpectTaken(internet::RegisterTransportListener("tcp", nullptr), "listener tcp");
  for (const char* type :
       {"korrin.transport.internet.tls.Config", "korrin.transport.internet.reality.Config"}) {
    Expect(internet::tcp::FindSecurityClient(type) != nullptr, std::string("security ") + type);
  }
  ExpectTaken(internet::RegisterDialSystem(nullptr), "dial system of the final masks");
  ExpectTaken(internet::RegisterFinalMaskBuilder(nullptr), "final mask builder");
  ExpectTaken(korrin::common::RegisterConfig("korrin.app.log.Config", nullptr), "log config");
  if (failures == 0) std::puts("all built-in registrations present");
  return failures == 0 ? 0 : 1;
}

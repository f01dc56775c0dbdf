#include "engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/engine_state.h"
#include "testutil/params_text.h"

namespace tivane::engine {
namespace {

int64_t epoch() {
  EngineState& s = State();
  tivane::platform::sync::MutexLock lk(s.mu);
  return s.epoch;
}

TEST(EngineStartStop, StopWhenStoppedChangesNothing) {
  const int64_t before = epoch();
  EXPECT_EQ(Stop(), nullptr);
  EXPECT_EQ(epoch(), before);
}

TEST(EngineStartStop, RefusalsLeaveTheEngineStopped) {
  const int64_t before = epoch();
  auto noVpn = StartVless(testutil::ParamsText("all"), 0);
  ASSERT_NE(noVpn, nullptr);
  EXPECT_EQ(noVpn->Error(), "no VPN interface");
  auto bad = StartVless("MODE=all\n", 3);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Error(), "unsafe connection settings refused");
  auto noIf = StartVless(testutil::ParamsText("smart", "IFINDEX=16777216\n"), 3);
  ASSERT_NE(noIf, nullptr);
  EXPECT_EQ(noIf->Error(), "network interface not found");
  EXPECT_EQ(epoch(), before);
  EngineState& s = State();
  tivane::platform::sync::MutexLock lk(s.mu);
  EXPECT_EQ(s.instance, nullptr);
}

// A packet socket stands in for the TUN descriptor: the engine only reads
// and writes whole packets on its own duplicate.
TEST(EngineStartStop, StartOnADescriptorThenStop) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  const int64_t before = epoch();
  ASSERT_EQ(StartVless(testutil::ParamsText("all"), sp[0]), nullptr);
  EXPECT_EQ(epoch(), before + 1);
  int dup;
  {
    EngineState& s = State();
    tivane::platform::sync::MutexLock lk(s.mu);
    ASSERT_NE(s.instance, nullptr);
    EXPECT_TRUE(s.instance->IsRunning());
    dup = s.descriptor;
  }
  EXPECT_NE(dup, sp[0]);
  EXPECT_TRUE(fcntl(dup, F_GETFD) & FD_CLOEXEC);
  ASSERT_NE(std::getenv("korrin.tun.fd"), nullptr);
  EXPECT_EQ(std::string(std::getenv("korrin.tun.fd")), std::to_string(dup));

  // A second start is refused after the text was parsed and built.
  auto again = StartVless(testutil::ParamsText("all"), sp[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Error(), "the engine is already running");
  auto againBad = StartVless("MODE=all\n", sp[0]);
  ASSERT_NE(againBad, nullptr);
  EXPECT_EQ(againBad->Error(), "unsafe connection settings refused");
  EXPECT_EQ(epoch(), before + 1);

  EXPECT_EQ(Stop(), nullptr);
  EXPECT_EQ(epoch(), before + 2);
  {
    EngineState& s = State();
    tivane::platform::sync::MutexLock lk(s.mu);
    EXPECT_EQ(s.instance, nullptr);
    EXPECT_EQ(s.descriptor, 0);
  }
  // The engine's duplicate is closed; the caller's descriptor is not.
  EXPECT_EQ(fcntl(sp[0], F_GETFD) >= 0, true);
  close(sp[0]);
  close(sp[1]);
}

TEST(EngineStartStop, FailedCoreStartLeavesNothingRunning) {
  // Without a descriptor the TUN inbound opens its own interface, which must
  // be named utunN: the core's start fails and everything made is undone.
  const int64_t before = epoch();
  auto e = StartNamed(testutil::ParamsText("all"), "tun");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("interface name must be utunN"), std::string::npos) << e->Error();
  EXPECT_EQ(std::getenv("korrin.tun.fd"), nullptr);
  EXPECT_EQ(epoch(), before);
  EngineState& s = State();
  tivane::platform::sync::MutexLock lk(s.mu);
  EXPECT_EQ(s.instance, nullptr);
}

TEST(EngineStartStop, CloseTunnelJoinsBothErrors) {
  // No inbound manager in an empty instance: the tunnel error; a bad
  // descriptor adds its own, one per line.
  auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), korrin::core::Config());
  ASSERT_TRUE(inst.ok());
  auto onlyTunnel = closeTunnel(**inst, 0);
  ASSERT_NE(onlyTunnel, nullptr);
  EXPECT_EQ(onlyTunnel->Error(), "no inbound manager");
  auto both = closeTunnel(**inst, 987654);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Error().rfind("no inbound manager\nclose", 0), 0u) << both->Error();
}

}  // namespace
}  // namespace tivane::engine

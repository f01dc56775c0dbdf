// The gateway's address as the tunnel takes it, and the telemetry's words
// for a failure and for a drop.

#include <gtest/gtest.h>

#include "TivaneKit/address_resolver.h"
#include "TivaneKit/reliability_code.h"
#include "platform/async/executor.h"

namespace tivane::kit {
namespace {

// After resolve() one side is set and the other is empty: the address when the task returned, the
// error when it threw.
struct Answer {
  std::optional<std::string> address;
  std::optional<TivaneError> error;
};

// Runs the lookup on a loop of its own until the task is done. get() then hands over the result or
// rethrows what the task threw. A TivaneError becomes data for the table, while another exception
// type passes through and fails the test.
Answer resolve(const std::string& name) {
  platform::async::VirtualLoop loop;
  auto h = platform::async::spawn(loop, AddressResolver::ipv4(name));
  loop.runUntil([&] { return h.done(); });
  try {
    return {h.get(), std::nullopt};
  } catch (const TivaneError& e) {
    return {std::nullopt, e};
  }
}

TEST(AddressResolverTest, LiteralsPassNamesResolveToTheirFirstIPv4AndFailuresSayWhy) {
  std::string label(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and the last 61 bring the name to 253,
  // the longest that DNS allows as text. With "c" added the last label has 62, still a legal
  // length, so the total of 254 alone gets that row refused.
  std::string name253 = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    std::optional<std::string> address;
    std::optional<TivaneError> error;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5", std::nullopt},
      {"localhost", "127.0.0.1", std::nullopt},
      {"", std::nullopt, TivaneError::local(LocalFailure::ipv4Required)},
      {name253 + "c", std::nullopt, TivaneError::local(LocalFailure::ipv4Required)},
      // Looked up, and unknown.
      {name253, std::nullopt, TivaneError::network()},
      {"no-such-host.invalid", std::nullopt, TivaneError::network()},
      // Not dotted-quad text, so a name: a resolver that reads it as a
      // number still answers IPv4.
      {"0x7f.1", "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Keeps the long names from swamping the failure output. The two long rows share their first
    // 40 characters, so there it is the expected error that tells them apart.
    SCOPED_TRACE(c.name.substr(0, 40));
    Answer a = resolve(c.name);
    EXPECT_EQ(a.address, c.address);
    // Presence is compared before the values, because the check below dereferences both optionals
    // and is skipped when one is empty. A row with one side missing has already failed here.
    EXPECT_EQ(a.error.has_value(), c.error.has_value());
    if (a.error && c.error) {
      EXPECT_TRUE(*a.error == *c.error);
    }
  }
}

TEST(ReliabilityCodeTest, DropsGetTheirReasonCodeAndFinality) {
  using K = DropReason;
  // moving and unhealthy go to reason() alone; of() and finalDrop() judge by the error.
  // tunnelStopped shows it: plain it gives engine, unhealthy it gives health and moving it gives
  // move, while its code stays tunnel_stopped and the drop is not final in the three rows.
  struct Case {
    const char* name;
    TivaneError error;
    bool moving, unhealthy;
    K reason;
    std::string code;
    bool final;
  } cases[] = {
      {"not found on a live connection", TivaneError::api(404, "NOT_FOUND", ""), false, false,
       K::revoked, "NOT_FOUND", true},
      {"revoked while moving", TivaneError::api(500, "DEVICE_REVOKED", ""), true, false, K::revoked,
       "DEVICE_REVOKED", true},
      {"429 without a record", TivaneError::http(429), false, false, K::refused, "http_429", false},
      {"503 without a record", TivaneError::http(503), false, false, K::other, "http_503", false},
      {"403 without a record", TivaneError::http(403), false, false, K::refused, "http_403", true},
      {"api error without a code", TivaneError::api(502, "", ""), false, false, K::other,
       "http_502", false},
      {"stopped, unhealthy", TivaneError::local(LocalFailure::tunnelStopped), false, true,
       K::health, "tunnel_stopped", false},
      {"stopped", TivaneError::local(LocalFailure::tunnelStopped), false, false, K::engine,
       "tunnel_stopped", false},
      {"engine failed", TivaneError::local(LocalFailure::tunnelFailed), false, false, K::engine,
       "engine_failed", false},
      {"moving", TivaneError::local(LocalFailure::tunnelStopped), true, false, K::move,
       "tunnel_stopped", false},
      {"no server", TivaneError::api(503, "GATEWAY_UNAVAILABLE", ""), false, false,
       K::location_down, "GATEWAY_UNAVAILABLE", false},
      {"unreachable", TivaneError::api(502, "TUNNEL_UNREACHABLE", ""), false, false, K::health,
       "tunnel_unreachable", false},
      {"no internet", TivaneError::local(LocalFailure::noNetwork), false, false, K::network,
       "no_internet", false},
      {"time-out", TivaneError::timeout(), false, false, K::network, "timeout", false},
      {"unreadable", TivaneError::invalidResponse(), false, false, K::other, "invalid_response",
       false},
      {"lease expired", TivaneError::local(LocalFailure::leaseExpired), false, false, K::lease,
       "lease_expired", false},
      {"another VPN", TivaneError::local(LocalFailure::otherVPNActive), false, false, K::other,
       "other_vpn", true},
      {"run of capitals", TivaneError::local(LocalFailure::invalidDNS), false, false, K::other,
       "invalid_dns", true},
      {"https required", TivaneError::local(LocalFailure::httpsRequired), false, false, K::other,
       "https_required", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A revocation outranks a move: DEVICE_REVOKED with moving set still gives revoked, where
    // tunnelStopped with moving set gives move.
    EXPECT_EQ(ReliabilityCode::reason(c.error, c.moving, c.unhealthy), c.reason);
    EXPECT_EQ(ReliabilityCode::of(c.error), c.code);
    // Finality does not follow from the reason: 429 and 403 without a record both give refused,
    // yet of the two just the 403 is final.
    EXPECT_EQ(ReliabilityCode::finalDrop(c.error), c.final);
  }
}

}  // namespace
}  // namespace tivane::kit

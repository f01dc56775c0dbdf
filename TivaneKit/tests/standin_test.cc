// The device road against tools/service-standin, which checks the device's
// signatures with python3-cryptography on its own.

#include <gtest/gtest.h>

#include <chrono>

#include "TivaneKit/api_routes.h"
#include "testutil/standin.h"

namespace tivane::kit {
namespace {

struct Fixed : EndpointSelection {
  explicit Fixed(std::string e) : endpoint(std::move(e)) {}
  std::string select() override { return endpoint; }
  void failed(const std::string&) override {}
  std::string endpoint;
};

Date systemNow() {
  using namespace std::chrono;
  return Date::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

// The routes against one running stand-in.
struct Service {
  explicit Service(const testing::StandIn& standin)
      : session(HttpSessionOptions{12, 12, standin.caFile()}),
        endpoints(standin.url("/v1")),
        api("https://service.invalid/v1", session, endpoints),
        routes(api, systemNow) {}
  HttpSession session;
  Fixed endpoints;
  ApiExchange api;
  ApiRoutes routes;
};

TEST(StandInTest, EnrolChallengeAndSignedLeaseVerifiedByTheService) {
  // Service clock an hour ahead: the 120 s lease moves onto our clock by
  // the Date header, less its one second of slack.
  testing::StandIn standin({"session-token", 3600});
  ASSERT_TRUE(standin.running());
  Service service(standin);
  ApiRoutes& routes = service.routes;
  DeviceIdentity identity;

  Device device = routes.enroll("session-token", "Mac", "macos", identity.publicKeyPEM(), std::nullopt);
  EXPECT_EQ(device.name, "Mac");

  const Date before = systemNow();
  LeaseResponse lease = routes.signedLease("session-token", device.id, LeaseTarget::location("sg"), identity, {});
  const Date after = systemNow();
  EXPECT_GE(lease.lease.expiresAt, before + 117.0);
  EXPECT_LE(lease.lease.expiresAt, after + 120);

  // Another key's signature of a fresh challenge is refused by the service.
  DeviceIdentity stranger;
  Challenge c = routes.challenge("session-token", device.id);
  try {
    routes.lease("session-token", device.id, LeaseTarget::location("sg"), c.challengeId, stranger.sign(c.nonce), {});
    ADD_FAILURE() << "a foreign signature was accepted";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::api(403, "INVALID_CHALLENGE", "invalid_challenge"));
  }
  // The challenge was one-time: even the right signature is now refused.
  try {
    routes.lease("session-token", device.id, LeaseTarget::location("sg"), c.challengeId, identity.sign(c.nonce), {});
    ADD_FAILURE() << "a used challenge was accepted";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::api(403, "INVALID_CHALLENGE", "invalid_challenge"));
  }
  // A wrong token ends with the service's envelope.
  try {
    routes.challenge("other", device.id);
    ADD_FAILURE() << "no error";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::api(401, "UNAUTHENTICATED", "unauthenticated"));
  }
}

TEST(StandInTest, AppVersionSignedByTheService) {
  testing::StandIn standin({"session-token", 0});
  ASSERT_TRUE(standin.running());
  Service service(standin);
  ApiRoutes& routes = service.routes;
  const std::map<std::string, std::string> keys = {{"u1", standin.updateKey()}};

  auto info = routes.appVersion("macos", keys);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "2.5.0");
  EXPECT_EQ(info->url, "/downloads/Tivane-VPN-macOS-arm64.dmg");
  EXPECT_EQ(info->minimum, std::nullopt);
  // The built-in key is not the stand-in's: nothing.
  EXPECT_EQ(routes.appVersion("macos", UpdateManifest::keys()), std::nullopt);
  // A platform without an installer name: nothing.
  EXPECT_EQ(routes.appVersion("linux", keys), std::nullopt);
}

}  // namespace
}  // namespace tivane::kit

/*
 * Checks the values derived from account data and the decoding of its JSON on hand-built input,
 * with no server and with time passed in as a plain value. Tests fill in a struct or decode a
 * short text, then compare what its methods return, often on both sides of a limit. The tests
 * share no state, so they can run in any order. The tables name or print the failing case, since
 * one loop checks them all.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TivaneKit/account.h"
#include "TivaneKit/signin.h"

namespace tivane::kit {
namespace {

// A protocol of nullopt stands for a gateway that came without one, which differs from one with an
// unsupported protocol.
Gateway gw(std::string id, std::string name, std::string city, std::optional<std::string> protocol) {
  return Gateway{std::move(id), std::move(name), "SG", std::move(city), true, std::move(protocol)};
}

Location loc(std::string id, std::vector<std::string> protocols) {
  Location l;
  l.id = std::move(id);
  l.protocols = std::move(protocols);
  return l;
}

// Only gateways with protocol "vless-reality" become locations: B has none and D has "wireguard",
// so A and C remain, in their input order. A takes its city as name; C has an empty city and falls
// back to the gateway name "SG-1".
TEST(AccountTest, LocationsFromGatewaysWhenTheServiceSendsNone) {
  Account a;
  a.gateways = {gw("A", "JK-1", "Jakarta", "vless-reality"), gw("B", "X", "Y", std::nullopt),
                gw("C", "SG-1", "", "vless-reality"), gw("D", "Z", "Z", "wireguard")};
  auto got = a.supportedLocations();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Jakarta");
  EXPECT_EQ(got[1].name, "SG-1");
  EXPECT_EQ(got[1].city, "");
  for (const auto& l : got) {
    EXPECT_TRUE(l.fromGateway);
    EXPECT_EQ(l.spot(), std::nullopt);
    // A made location leases by gateway id, since its id names a gateway and not a location of the
    // service.
    EXPECT_EQ(l.leaseTarget(), LeaseTarget::gateway(l.id));
    EXPECT_EQ(l.protocols, std::vector<std::string>{"vless-reality"});
  }
  EXPECT_FALSE(a.hasOnlyUnsupportedLocations());

  // Written and read back, a made location is a plain location again.
  Location back = decodeJson<Location>(encodeJson(got[0]));
  // The fromGateway mark does not survive the JSON, so the same id "A" now leases as a location
  // instead of a gateway. Code that stores a made location loses that difference.
  EXPECT_FALSE(back.fromGateway);
  EXPECT_EQ(back.leaseTarget(), LeaseTarget::location("A"));
}

// An engaged but empty locations list still overrides the gateways; only nullopt falls back to
// them. "Only unsupported" needs at least one entry to be unsupported, so having nothing at all
// gives false. One supported protocol among several is enough for a location to count.
TEST(AccountTest, UnsupportedLocationCases) {
  struct Case {
    const char* name;
    std::optional<std::vector<Location>> locations;
    std::vector<Gateway> gateways;
    size_t supported;
    bool onlyUnsupported;
  } cases[] = {
      {"empty list is a value", std::vector<Location>{}, {gw("A", "n", "c", "vless-reality")}, 0, false},
      {"all other protocols", std::vector<Location>{loc("x", {"wireguard"})}, {}, 0, true},
      {"no locations, unsupported gateways", std::nullopt, {gw("A", "n", "c", "wireguard")}, 0, true},
      {"nothing at all", std::nullopt, {}, 0, false},
      {"one supported", std::vector<Location>{loc("x", {"wireguard", "vless-reality"})}, {}, 1, false},
  };
  for (const auto& c : cases) {
    Account a;
    a.locations = c.locations;
    a.gateways = c.gateways;
    EXPECT_EQ(a.supportedLocations().size(), c.supported) << c.name;
    EXPECT_EQ(a.hasOnlyUnsupportedLocations(), c.onlyUnsupported) << c.name;
  }
}

// A quota of 0 gives a fraction of 0 instead of a division by zero. Use above the quota stops at 0
// remaining and a fraction of 1 (150 of 100), but negative use is not clamped: -50 of 100 leaves
// 150 and gives -0.5. The last two rows would overflow int64_t in a plain subtraction; kMax -
// (-10) has to stay at kMax, and -kMax - kMax has to end at 0.
TEST(AccountTest, AllowanceFigures) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t quota, used, remaining;
    double fraction;
  } cases[] = {{0, 10, 0, 0}, {100, 150, 0, 1}, {100, 25, 75, 0.25}, {100, -50, 150, -0.5}, {kMax, -10, kMax, -10.0 / 9223372036854775807.0},
               {-kMax, kMax, 0, 0}};
  for (const auto& c : cases) {
    Account a;
    a.subscription.quotaBytes = c.quota;
    a.usage.usedBytes = c.used;
    EXPECT_EQ(a.remainingBytes(), c.remaining) << c.quota << " " << c.used;
    EXPECT_DOUBLE_EQ(a.usedFraction(), c.fraction) << c.quota << " " << c.used;
  }
}

TEST(AccountTest, DeviceTimes) {
  Date now{1000000};
  Device d;
  EXPECT_FALSE(d.linkInUse(now));
  EXPECT_FALSE(d.hasActiveLease(now));
  // The window is under 120 seconds: 119 seconds ago counts as in use, exactly 120 does not. A
  // time ahead of now counts too, so a clock that runs ahead does not hide a device.
  d.lastSeenAt = now + -119.0;
  EXPECT_TRUE(d.linkInUse(now));
  d.lastSeenAt = now + -120.0;
  EXPECT_FALSE(d.linkInUse(now));
  d.lastSeenAt = now + 30.0;
  EXPECT_TRUE(d.linkInUse(now)) << "seen in the future";
  // A lease that ends exactly now is already over.
  d.leaseExpiresAt = now;
  EXPECT_FALSE(d.hasActiveLease(now));
  // The presence of revokedAt decides, not its time: a date 1e6 seconds ahead already makes the
  // device revoked.
  d.revokedAt = now + 1e6;
  EXPECT_TRUE(d.isRevoked());
  Account a;
  Device keep;
  keep.id = "k";
  // The kept device has neither a last-seen time nor a lease, so being listed as active depends on
  // neither of them.
  a.devices = {d, keep, d};
  ASSERT_EQ(a.activeDevices().size(), 1u);
  EXPECT_EQ(a.activeDevices()[0].id, "k");
}

TEST(AccountTest, SmallDerivedValues) {
  Location l;
  l.id = "id";
  l.city = "Tokyo";
  EXPECT_EQ(l.displayName(), "Tokyo");
  l.city = "";
  EXPECT_EQ(l.displayName(), "id");
  l.city = " ";
  EXPECT_EQ(l.displayName(), " ") << "blanks are not empty";

  // The limits themselves are valid, so 90 and -180 pass while 90.5 fails. NaN has to be refused
  // as well, although it compares false with both limits and would slip past a plain "out of
  // range" test.
  EXPECT_EQ(MapPoint::make(90, -180), (MapPoint{90, -180}));
  EXPECT_EQ(MapPoint::make(90.5, 0), std::nullopt);
  EXPECT_EQ(MapPoint::make(10, std::nullopt), std::nullopt);
  EXPECT_EQ(MapPoint::make(NAN, 0), std::nullopt);
  EXPECT_EQ(MapPoint::make(0, INFINITY), std::nullopt);
  EXPECT_NE(LeaseTarget::location("x"), LeaseTarget::gateway("x"));

  Subscription s;
  EXPECT_FALSE(s.isTrial());
  // The plan id is compared with its case.
  s.planId = "Trial";
  EXPECT_FALSE(s.isTrial());
  s.planId = "trial";
  EXPECT_TRUE(s.isTrial());

  DailyUsage day{"2025-03-14", 1, 2};
  // The day stands for noon UTC: 1741910400 is midnight on 2025-03-14, and 43200 seconds are
  // twelve hours.
  EXPECT_EQ(day.day(), Date{1741910400 + 43200});
  EXPECT_EQ(day.id(), "2025-03-14");
  EXPECT_EQ(day.totalBytes(), 3);
  // The download count is still 2, so a plain sum would overflow.
  day.uploadBytes = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(day.totalBytes(), std::numeric_limits<int64_t>::max()) << "saturates";
  // An unreadable date must not fail the whole decode; it only leaves day() empty.
  for (const char* bad : {"14/03/2025", ""}) {
    auto d = decodeJson<DailyUsage>(std::string(R"({"date":")") + bad + R"(","uploadBytes":1,"downloadBytes":2})");
    EXPECT_EQ(d.day(), std::nullopt) << "still decodes";
  }

  Usage u1, u2;
  u1.daily = {DailyUsage{"a", 1, 1}, DailyUsage{"b", 1, 1}};
  // The same two days in the other order make a different Usage, so equality depends on the order
  // of the list.
  u2.daily = {u1.daily[1], u1.daily[0]};
  EXPECT_NE(u1, u2);

  // Equality covers the kind of proof as well as its text.
  EXPECT_NE(PasswordProof::currentPassword("x"), PasswordProof::emailCode("x"));
  EXPECT_EQ(PasswordProof::currentPassword("x"), PasswordProof::currentPassword("x"));
  EXPECT_EQ(PasswordProof::none(), PasswordProof::none());
}

TEST(AccountTest, SignInEdges) {
  // Every field of a poll answer may be absent, so an empty object is a valid answer. A user that
  // is present must be complete, though, or the decode throws.
  auto poll = decodeJson<BrowserPollResponse>(std::string_view("{}"));
  EXPECT_FALSE(poll.user || poll.token || poll.status);
  EXPECT_THROW(decodeJson<BrowserPollResponse>(std::string_view(R"({"user":{"id":"u"}})")), DecodeError)
      << "a present but incomplete user fails the poll";
  auto start = decodeJson<SignInStartResponse>(std::string_view(R"({"next":"password","newAccount":null})"));
  EXPECT_EQ(start.next, "password");
  // An explicit null reads as an absent value.
  EXPECT_EQ(start.newAccount, std::nullopt);
  auto b = decodeJson<BrowserSignIn>(std::string_view(
      R"({"requestId":"r","pollToken":"p","code":"c","url":"https://e.com/x","expiresAt":"2026-03-01T12:00:00Z","intervalSeconds":2})"));
  EXPECT_EQ(b.expiresAt, Date{1772366400});
}

}  // namespace
}  // namespace tivane::kit

/*
 * Pins the update rules to concrete cases: how versions compare, when a record leads to no prompt,
 * an optional one or a required one, and which records and downloads qualify. The prompt cases
 * pass the time in, so they do not depend on the real clock. A last test covers the version texts
 * built from a bundle's entries.
 */
#include <gtest/gtest.h>

#include "TivaneKit/update_policy.h"

namespace tivane::kit {
namespace {

// Groups compare as numbers, so 1.10 is above 1.9, and missing ones count as 0. An unreadable or
// overflowing group also counts as 0, while an empty one is skipped: 1..2 reads as 1, 2.
TEST(UpdatePolicyTest, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"2", "10", -1}, {"1.0.1", "1", 1},  {"1.x", "1.0", 0},
      {"", "0", 0},        {"1..2", "1.2", 0}, {"1.-1", "1", -1}, {"1.+2", "1.2", 0}, {"1.99999999999999999999", "1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdatePolicy::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(UpdatePolicy::compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

AppVersionInfo info(std::string latest, std::optional<std::string> minimum) {
  return {std::move(latest), std::move(minimum), "/downloads/x.dmg", std::nullopt, std::nullopt, std::nullopt};
}

TEST(UpdatePolicyTest, Prompt) {
  using P = UpdatePolicy::Prompt;
  const Date now = Date::fromUnix(1000), later = Date::fromUnix(2000);
  EXPECT_EQ(UpdatePolicy::prompt("1.0", std::nullopt, std::nullopt, later, now), P::none);
  EXPECT_EQ(UpdatePolicy::prompt("1.0", info("1.1", "1.0"), std::nullopt, later, now), P::optional);
  // A running version below the minimum prompts even though 1.1 is silenced until later; the next
  // line, without a minimum, stays quiet.
  EXPECT_EQ(UpdatePolicy::prompt("1.0", info("1.1", "1.1"), std::string("1.1"), later, now), P::required);
  EXPECT_EQ(UpdatePolicy::prompt("1.0", info("1.1", std::nullopt), std::string("1.1"), later, now), P::none);
  // The silence ends at its time, not after it: with now equal to later, the prompt is back.
  EXPECT_EQ(UpdatePolicy::prompt("1.0", info("1.1", std::nullopt), std::string("1.1"), later, later), P::optional);
  EXPECT_EQ(UpdatePolicy::prompt("1.0", info("1.2", std::nullopt), std::string("1.1"), later, now), P::optional);
  EXPECT_EQ(UpdatePolicy::prompt("1.1", info("1.1", std::nullopt), std::nullopt, later, now), P::none);
  EXPECT_EQ(UpdatePolicy::prompt("1.2", info("1.1", std::nullopt), std::nullopt, later, now), P::none);
  EXPECT_FALSE(UpdatePolicy::newer("1.1", info("1.1", std::nullopt)));
  EXPECT_TRUE(UpdatePolicy::newer("1.0", info("1.1", std::nullopt)));
}

TEST(UpdatePolicyTest, UsableAndCheckable) {
  auto with = [](std::string latest, std::optional<std::string> minimum, std::string url) {
    AppVersionInfo i = info(std::move(latest), std::move(minimum));
    i.url = std::move(url);
    return UpdatePolicy::usable(i);
  };
  // Five groups pass here, though a manifest's version stops at four.
  EXPECT_TRUE(with("1.2.3.4.5", "1.0", "/downloads/a"));
  EXPECT_TRUE(with("1", std::nullopt, "https://cdn.example/a"));
  EXPECT_FALSE(with("1.2.3.4.5.6", std::nullopt, "/a"));
  EXPECT_FALSE(with("1.0", "1.a", "/a"));
  EXPECT_FALSE(with("1.0", std::nullopt, "http://cdn.example/a"));
  EXPECT_FALSE(with("1.0", std::nullopt, "downloads/a"));
  EXPECT_FALSE(with("1234567", std::nullopt, "/a"));

  const std::string hex(64, 'a');
  auto checkable = [](std::optional<std::string> sha, std::optional<int64_t> size) {
    return AvailableUpdate{"1.1", false, std::nullopt, "https://x/a", std::move(sha), size}.checkable();
  };
  EXPECT_TRUE(checkable(hex, 1));
  // Upper-case digits pass here, while a manifest's hash must be lower case.
  EXPECT_TRUE(checkable(std::string(64, 'F'), 1));
  EXPECT_FALSE(checkable(hex, 0));
  EXPECT_FALSE(checkable(hex, std::nullopt));
  EXPECT_FALSE(checkable(std::nullopt, 10));
  EXPECT_FALSE(checkable(std::string(63, 'a'), 10));
  EXPECT_FALSE(checkable(std::string(65, 'a'), 10));
  // Keeps the length at 64, so the refusal comes from the digit check.
  EXPECT_FALSE(checkable(std::string(63, 'a') + "g", 10));
}

TEST(AppVersionTest, Texts) {
  AppBundle both{Json{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "212"}}};
  // The build is a number and not a string here, so it reads as absent and the brackets disappear.
  AppBundle shortOnly{Json{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", 212}}};
  AppBundle none{std::nullopt};
  EXPECT_EQ(AppVersion::withBuild(both), "2.4.1 (212)");
  EXPECT_EQ(AppVersion::withBuild(shortOnly), "2.4.1");
  EXPECT_EQ(AppVersion::title(both), "Tivane VPN 2.4.1");
  EXPECT_EQ(AppVersion::title(none), "Tivane VPN");
  EXPECT_EQ(AppVersion::withBuild(none), "");
  EXPECT_EQ(AppVersion::shortVersion(AppBundle::main()), TIVANE_APP_VERSION);
}

}  // namespace
}  // namespace tivane::kit

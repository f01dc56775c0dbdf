/*
 * Checks that the lists built into the engine decode to the expected entries and that a missing or
 * damaged list gives its own error text. The first test reads the shipped data; the second builds
 * a small site list by hand and passes it in place of that data.
 */
#include "engine/geodata.h"

#include <gtest/gtest.h>

namespace tivane::engine {
namespace {

TEST(EmbeddedLists, EntriesDecodeWithTheirShippedSizes) {
  auto ads = adSites();
  ASSERT_TRUE(ads.ok());
  EXPECT_EQ(ads->size(), 6540u);
  EXPECT_EQ(ads->front().type(), Domain::Full);
  EXPECT_EQ(ads->front().value(), "0ce3c-1fd43.api.pushwoosh.com");

  auto trackers = trackerSites();
  ASSERT_TRUE(trackers.ok());
  EXPECT_EQ(trackers->size(), 104u);

  auto blocked = blockedSites();
  ASSERT_TRUE(blocked.ok());
  ASSERT_EQ(blocked->size(), ads->size() + trackers->size());
  // Ad entries come first, so index 6540 holds the first tracker.
  EXPECT_EQ((*blocked)[ads->size()].value(), trackers->front().value());

  auto cn = china();
  ASSERT_TRUE(cn.ok());
  EXPECT_EQ(cn->domains.size(), 6487u);
  EXPECT_EQ(cn->domains.front().type(), Domain::RootDomain);
  EXPECT_EQ(cn->domains.front().value(), "000dn.com");
  ASSERT_EQ(cn->cidrs.size(), 5501u);
  // Addresses are raw bytes in network order; the explicit length 4 keeps the literal from ending
  // at its first zero byte.
  EXPECT_EQ(cn->cidrs.front().ip(), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(cn->cidrs.front().prefix(), 24u);
}

TEST(EmbeddedLists, MissingOrBrokenEntriesNameTheList) {
  korrin::common::geodata::GeoSiteList sites;
  auto* empty = sites.add_entry();
  empty->set_code("ADS");  // no domains: not taken
  auto* other = sites.add_entry();
  other->set_code("ads");  // code compared exactly
  other->add_domain()->set_value("x.example");
  std::string bytes = sites.SerializeAsString();

  auto r = siteEntry("ADS", "the ad list is missing", bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error(), "the ad list is missing");

  // These bytes announce a length-delimited field whose length is cut off, so the parsing itself
  // fails before a code can be compared.
  auto broken = siteEntry("ADS", "the ad list is missing", "\x0a\xff");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err()->Error(), "the embedded site list does not decode");

  auto noChina = china(bytes, ipListBytes());
  ASSERT_FALSE(noChina.ok());
  EXPECT_EQ(noChina.err()->Error(), "the China lists are missing");
}

}  // namespace
}  // namespace tivane::engine

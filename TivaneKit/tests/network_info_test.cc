/*
 * Checks how a network reply is cleaned, which texts pass as IPv4, when network details are asked
 * for and kept, and what the connect header says in English and Indonesian. The policy and header
 * calls take their times, phase and language as arguments, so no test waits or needs a connection.
 */
#include <gtest/gtest.h>

#include "TivaneKit/l10n.h"
#include "TivaneKit/network_info.h"

namespace tivane::kit {
namespace {

TEST(NetworkInfoTest, Cleaned) {
  struct Case {
    NetworkInfo in;
    // Empty when the address itself is refused. Other bad fields are only dropped: "id" becomes
    // "ID", "IDN" and "I1" go, and the two numbers stand or fall together, so 95 with 10 loses
    // both and so does 10 without a partner.
    std::optional<NetworkInfo> out;
  } cases[] = {
      {{"203.0.113.7", "id", 1, 2}, NetworkInfo{"203.0.113.7", "ID", 1, 2}},
      {{"203.0.113.7", "IDN", 1, 2}, NetworkInfo{"203.0.113.7", std::nullopt, 1, 2}},
      {{"203.0.113.7", "I1", std::nullopt, std::nullopt}, NetworkInfo{"203.0.113.7", std::nullopt, {}, {}}},
      {{"2001:db8::1", std::nullopt, 95, 10}, NetworkInfo{"2001:db8::1", std::nullopt, {}, {}}},
      {{"1.1.1.1", std::nullopt, 10, std::nullopt}, NetworkInfo{"1.1.1.1", std::nullopt, {}, {}}},
      {{"1", "ID", 0, 0}, std::nullopt},
      {{std::string(46, '1') + ".", "ID", 0, 0}, std::nullopt},
      {{"example", "ID", 0, 0}, std::nullopt},
      {{"1.1.1.1 ", "ID", 0, 0}, std::nullopt},
      {{"fe80::1%en0", "ID", 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.cleaned(), c.out) << c.in.ip;
}

TEST(NetworkInfoTest, IsIPv4) {
  for (const char* good : {"0.0.0.0", "255.255.255.255", "10.0.0.1"}) EXPECT_TRUE(NetworkInfo::isIPv4(good)) << good;
  // Four parts of ASCII digits, each 0 to 255, are required. A leading zero, a sign, an empty part
  // or a digit from another script, as in the last entry, is refused.
  for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "01.2.3.4", "+1.2.3.4", "-0.1.2.3", "::1",
                          "1.2.3.4.", "", "1.2.3.\xd9\xa1"})
    EXPECT_FALSE(NetworkInfo::isIPv4(bad)) << bad;
}

TEST(NetworkInfoTest, FetchPolicy) {
  const Date now{10000};
  using P = ConnectionPhase;
  // Being connected wins over the true flag, which otherwise asks even when no time has passed.
  EXPECT_FALSE(NetworkFetchPolicy::askOnShow(P::connected, now, true, now));
  EXPECT_TRUE(NetworkFetchPolicy::askOnShow(P::disconnected, now, true, now));
  EXPECT_TRUE(NetworkFetchPolicy::askOnShow(P::disconnected, std::nullopt, false, now));
  // Without the flag the earlier time must be at least 60 seconds old: 59 is too fresh, 60 asks. A
  // time ahead of now asks too.
  EXPECT_FALSE(NetworkFetchPolicy::askOnShow(P::disconnected, now + -59.0, false, now));
  EXPECT_TRUE(NetworkFetchPolicy::askOnShow(P::disconnected, now + -60.0, false, now));
  EXPECT_TRUE(NetworkFetchPolicy::askOnShow(P::disconnected, now + 1.0, false, now));
  // An answer is kept when both numbers match and the phase is still disconnected.
  EXPECT_FALSE(NetworkFetchPolicy::keep(3, 3, P::connecting));
  EXPECT_FALSE(NetworkFetchPolicy::keep(3, 4, P::disconnected));
  EXPECT_TRUE(NetworkFetchPolicy::keep(3, 3, P::disconnected));
}

Location place(std::string name, std::string city, std::string country) {
  Location l;
  l.id = "x";
  l.name = std::move(name);
  l.city = std::move(city);
  l.country = std::move(country);
  return l;
}

TEST(ConnectHeaderTest, PlaceAndMake) {
  const auto en = std::optional<std::string>("en");
  const auto id = std::optional<std::string>("id");
  // The country is added in the asked language unless the label already names it, so Singapore
  // appears once.
  EXPECT_EQ(ConnectHeader::place(place("Singapore", "", "SG"), en), "Singapore");
  EXPECT_EQ(ConnectHeader::place(place("Singapore", "", "SG"), id), "Singapura");
  EXPECT_EQ(ConnectHeader::place(place("Jakarta", "Jakarta", "ID"), en), "Jakarta, Indonesia");
  EXPECT_EQ(ConnectHeader::place(place("China", "", "CN"), id), "Tiongkok") << "the English name, asked in Indonesian";
  // The Indonesian name is not matched when English is asked, so it is treated as a place and gets
  // its country.
  EXPECT_EQ(ConnectHeader::place(place("Tiongkok", "", "CN"), en), "Tiongkok, China");
  EXPECT_EQ(ConnectHeader::place(place("Jakarta", "", "XX"), en), "Jakarta");
  // The city is preferred to the name, and a match with the country takes the country's own
  // spelling.
  EXPECT_EQ(ConnectHeader::place(place("Willemstad", "cura\u00e7ao", "CW"), en), "Cura\u00e7ao");
  EXPECT_EQ(ConnectHeader::place(place("CURACAO", "", "CW"), en), "Cura\u00e7ao") << "case and diacritics";

  using P = ConnectionPhase;
  using E = ConnectHeader::Eyebrow;
  NetworkInfo net{"203.0.113.7", "ID", {}, {}};
  auto h = ConnectHeader::make(P::disconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               false, en);
  EXPECT_EQ(h, (ConnectHeader{E::notProtected, "Not protected", "", ""}));
  h = ConnectHeader::make(P::disconnected, "ignored", net, std::nullopt, std::nullopt, std::nullopt, false, en);
  EXPECT_EQ(h, (ConnectHeader{E::notProtected, "Not protected", "Indonesia", "Your IP 203.0.113.7"}));
  // A given message fills the detail even when it is empty; with none, as in the next call, the
  // default text stands there.
  h = ConnectHeader::make(P::connecting, std::string(""), net, std::nullopt, "Tokyo", std::nullopt, false, en);
  EXPECT_EQ(h, (ConnectHeader{E::busy, "Connecting\u2026", "Tokyo", ""}));
  h = ConnectHeader::make(P::connecting, std::nullopt, net, std::nullopt, std::nullopt, std::nullopt, false, id);
  EXPECT_EQ(h, (ConnectHeader{E::busy, "Menyambungkan\u2026", "", "Menyiapkan terowongan aman\u2026"}));
  Location jk = place("Jakarta", "Jakarta", "ID");
  // A location outranks the plain name in the title.
  h = ConnectHeader::make(P::connected, std::nullopt, net, jk, "ignored", std::nullopt, false, en);
  EXPECT_EQ(h, (ConnectHeader{E::protected_, "Protected", "Jakarta, Indonesia", ""}));
  h = ConnectHeader::make(P::connected, std::nullopt, net, jk, std::nullopt, "198.51.100.1", true, en);
  EXPECT_EQ(h.detail, "IP 198.51.100.1 \u00B7 Smart Route on");
  h = ConnectHeader::make(P::connected, std::nullopt, net, std::nullopt, std::nullopt, std::nullopt, true, en);
  EXPECT_EQ(h.detail, "Smart Route on");
  // While disconnecting, the title is the place without its country.
  h = ConnectHeader::make(P::disconnecting, std::nullopt, net, jk, std::nullopt, std::nullopt, false, en);
  EXPECT_EQ(h, (ConnectHeader{E::busy, "Disconnecting\u2026", "Jakarta",
                              "Closing the tunnel and restoring your normal connection."}));
}

}  // namespace
}  // namespace tivane::kit

/*
 * Checks how tunnel parameters are built from settings and parsed back from KEY=value lines. The
 * build tests start from good settings and change one thing at a time, so the failure named is the
 * one that change causes. The parse tests do the same with a built text, taking lines out and
 * adding others. The IPv4 check is compared with Python's on thousands of samples.
 */
#include "TivaneKit/tunnel_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "TivaneKit/error.h"
#include "testutil/fake_helper.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// Returned by value, so each case can spoil its own copy.
VlessSettings good() { return testing::sampleSettings(); }

// Gives the reason build() refused, or nothing when it accepted. Routing mode and ad blocking are
// fixed, as the cases vary only the settings and the address.
std::optional<LocalFailure> buildFailure(const std::optional<VlessSettings>& s, const std::string& address = "203.0.113.5") {
  try {
    VlessParams::build(s, address, RoutingMode::smart, false);
  } catch (const TivaneError& e) {
    return e.localFailure();
  }
  return std::nullopt;
}

// True when parse() accepts the text. A refusal must always be the same unsafeSettings error,
// whichever line caused it; another TivaneError fails the test here and still counts as a refusal.
bool parses(const std::string& text) {
  try {
    VlessParams::parse(text);
    return true;
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::unsafeSettings));
    return false;
  }
}

TEST(VlessParams, BuildsTheLinesInOrder) {
  auto s = good();
  EXPECT_EQ(VlessParams::build(s, "203.0.113.5", RoutingMode::smart, true),
            "ADDRESS=203.0.113.5\nPORT=443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=www.example.com\n"
            "PBK=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nSID=0123abcd\nFP=chrome\n"
            "DNS=192.0.2.1,198.51.100.7\nMODE=smart\nBLOCK=ads\n");
  // An empty short id is valid and is written as a bare "SID=" line, unlike an absent one, which
  // build() refuses in the cases further down.
  s.shortId = "";
  auto text = VlessParams::build(s, "203.0.113.5", RoutingMode::all, false);
  EXPECT_NE(text.find("\nSID=\n"), std::string::npos);
  // MODE being the last line also shows that no BLOCK line is written when ad blocking is off.
  EXPECT_TRUE(text.ends_with("MODE=all\n"));
  auto p = VlessParams::parse(text);
  EXPECT_EQ(p.shortId, "");
  EXPECT_EQ(p.mode, RoutingMode::all);
  EXPECT_FALSE(p.blockAds);
  EXPECT_EQ(p.dns, (std::vector<std::string>{"192.0.2.1", "198.51.100.7"}));
}

TEST(VlessParams, BuildReportsTheFirstFailedCheck) {
  struct Case {
    const char* name;
    std::function<void(VlessSettings&)> change;
    std::optional<LocalFailure> want;
  };
  using F = LocalFailure;
  // The ports come in pairs around both limits: 0 and 65536 fail, 1 and 65535 pass.
  const Case cases[] = {
      {"port 0", [](auto& s) { s.port = 0; }, F::invalidPort},
      {"port 65536", [](auto& s) { s.port = 65536; }, F::invalidPort},
      {"port 1", [](auto& s) { s.port = 1; }, std::nullopt},
      {"port 65535", [](auto& s) { s.port = 65535; }, std::nullopt},
      {"upper-case id", [](auto& s) { s.id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; }, F::invalidSettings},
      {"flow without security", [](auto& s) { s.security.reset(); }, F::unsupportedSettings},
      {"no flow, wrong others",
       [](auto& s) {
         // The name, the key and the DNS list are wrong as well, so this result shows that the
         // flow is checked before them.
         s.flow.reset();
         s.serverName = "bad";
         s.publicKey = "x";
         s.dns.reset();
       },
       F::unsupportedSettings},
      {"no flow, bad id",
       [](auto& s) {
         // Two faults again, but here the id is reported, so it is checked before the flow.
         s.flow.reset();
         s.id = "nope";
       },
       F::invalidSettings},
      {"flow in lower case", [](auto& s) { s.flow = "vision"; }, F::unsupportedSettings},
      {"sni is an address", [](auto& s) { s.serverName = "192.0.2.1"; }, F::invalidSettings},
      {"sni single label", [](auto& s) { s.serverName = "localhost"; }, F::invalidSettings},
      {"sni numeric top label", [](auto& s) { s.serverName = "example.123"; }, F::invalidSettings},
      {"sni with quote", [](auto& s) { s.serverName = "a\".example.com"; }, F::invalidSettings},
      {"key too short", [](auto& s) { s.publicKey.pop_back(); }, F::invalidSettings},
      {"short id absent", [](auto& s) { s.shortId.reset(); }, F::invalidSettings},
      {"short id odd", [](auto& s) { s.shortId = "abc"; }, F::invalidSettings},
      {"short id upper", [](auto& s) { s.shortId = "ABCD"; }, F::invalidSettings},
      {"fingerprint case", [](auto& s) { s.fingerprint = "Chrome"; }, F::invalidSettings},
      {"dns empty", [](auto& s) { s.dns = std::vector<std::string>{}; }, F::invalidDNS},
      {"dns absent", [](auto& s) { s.dns.reset(); }, F::invalidDNS},
      {"dns four", [](auto& s) { s.dns = std::vector<std::string>{"1.1.1.1", "1.0.0.1", "8.8.8.8", "9.9.9.9"}; },
       F::invalidDNS},
      {"dns not v4", [](auto& s) { s.dns = std::vector<std::string>{"2001:db8::1"}; }, F::invalidDNS},
  };
  for (const auto& c : cases) {
    auto s = good();
    c.change(s);
    EXPECT_EQ(buildFailure(s), c.want) << c.name;
  }
  EXPECT_EQ(buildFailure(std::nullopt), LocalFailure::noSettings);
  EXPECT_EQ(buildFailure(good(), "gw1.example.net"), LocalFailure::ipv4Required);
}

TEST(VlessParams, ParseRefusesWhatTheHelperRefuses) {
  const std::string base = VlessParams::build(good(), "203.0.113.5", RoutingMode::smart, false);
  // Cuts from the first "KEY=" through the line feed that ends it. The key must be present:
  // erase() throws when nothing was found.
  auto without = [&](const std::string& key) {
    std::string t = base;
    auto at = t.find(key + "=");
    t.erase(at, t.find('\n', at) - at + 1);
    return t;
  };
  EXPECT_TRUE(parses(base));
  EXPECT_TRUE(parses(base.substr(0, base.size() - 1)));  // no final line feed
  EXPECT_TRUE(parses(without("MODE")));
  // A text without MODE means all traffic, not the smart mode that base was built with.
  EXPECT_EQ(VlessParams::parse(without("MODE")).mode, RoutingMode::all);
  // 0 stands for no IFINDEX line; writing the line with 0 is refused below.
  EXPECT_EQ(VlessParams::parse(base).ifIndex, 0);
  EXPECT_EQ(VlessParams::parse(base + "IFINDEX=7\n").ifIndex, 7);
  struct Case {
    std::string text;
    bool ok;
  };
  // A replaced line is removed and then added at the end, so the accepted PORT=65535 also shows
  // that parse() does not depend on the order. base has no BLOCK line, so adding one is not a
  // duplicate.
  const Case cases[] = {
      {base + "\n", false},  // an empty last line has no "="
      {base + "BLOCK=ads\n", true},
      {base + "BLOCK=yes\n", false},
      {base + "SID=\n", false},      // a second SID, even empty
      {base + "IFINDEX=7\n", true},  // the helper's addition in smart mode
      {base + "IFINDEX=16777216\n", true},
      {base + "IFINDEX=16777217\n", false},
      {base + "IFINDEX=0\n", false},
      {base + "IFINDEX=07\n", false},
      {base + "EXTRA=1\n", false},
      {base + "mode=all\n", false},
      {without("MODE") + "MODE=Smart\n", false},
      {without("PORT") + "PORT=+443\n", false},
      {without("PORT") + "PORT=0443\n", false},
      {without("PORT") + "PORT=65536\n", false},
      {without("PORT") + "PORT=65535\n", true},
      {without("SNI") + "SNI=a\\b.example.com\n", false},
      {without("SNI") + "SNI=www.example.com\r\n", false},
      {without("DNS") + "DNS=1.1.1.1,1.0.0.1,8.8.8.8,9.9.9.9\n", false},
      {without("DNS") + "DNS=\n", false},
      {without("DNS") + "DNS=1.1.1.1,\n", false},
      {without("DNS"), false},
      {without("SID"), false},
      {without("ADDRESS") + "ADDRESS=010.0.0.1\n", false},
      {"ADDRESS\n" + base, false},
      {base + "BLOCK=ads\n" + std::string(4096, '#'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;

  // A server name is at most 253 bytes in labels of at most 63, as the
  // helper bounds it: a text brought to 4096 bytes by such labels is refused.
  auto withHostOf = [&](size_t n) {
    // Full labels of 63 letters are added until at most 63 bytes are left for the last one. The 3
    // held back leave room for the dot and two letters: for 64 bytes the label is 61 letters, then
    // the dot and "cc", where a full label would leave the last one empty.
    std::string host;
    while (n - host.size() > 63)
      host += std::string(std::min<size_t>(63, n - host.size() - 3), 'a') + ".";
    return without("SNI") + "SNI=" + host + std::string(n - host.size(), 'c') + "\n";
  };
  // 253 bytes come out as three labels of 63, each with its dot, and a last one of 61. One byte
  // more makes that 62, still a valid label, so only the total length can be the reason for the
  // refusal.
  EXPECT_TRUE(parses(withHostOf(VlessParams::kMaxHostBytes)));
  EXPECT_FALSE(parses(withHostOf(VlessParams::kMaxHostBytes + 1)));
  // withHostOf(0) is the text with an empty name, so the difference is the length of a name that
  // fills it to the limit exactly. The text itself is then not too long, and the name must be what
  // is refused.
  const size_t fill = VlessParams::kMaxBytes - withHostOf(0).size();
  EXPECT_EQ(withHostOf(fill).size(), VlessParams::kMaxBytes);
  EXPECT_FALSE(parses(withHostOf(fill)));
}

// Python's ipaddress module as the second opinion on dotted quads.
TEST(VlessParams, IsIPv4AgreesWithPythonIpaddress) {
  // Picked near misses: leading zeros, signs, spaces, a final line feed, and a first digit from
  // outside ASCII that a Unicode-aware digit test would take.
  std::vector<std::string> samples = {"0.0.0.0", "255.255.255.255", "256.0.0.1", "010.0.0.1", "1.2.3", "1.2.3.4.",
                                      " 1.2.3.4", "1.2.3.4 ", "1..2.3", "", "1.2.3.-4", "+1.2.3.4", "1.2.3.4\n",
                                      "١.2.3.4", "0x1.2.3.4", "00.1.2.3", "1.2.3.0004", "192.168.1.1"};
  // A fixed seed gives the same number sequence on each run, so a disagreement can be reproduced.
  std::mt19937 rng(20261216);
  // The dot and the 0 stand in here twice and are drawn twice as often, which brings more texts
  // close to an address. Lengths run from 0 to 15, and 15 is the length of the longest dotted
  // quad.
  const std::string alphabet = "0123456789.. 0x";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t n = rng() % 16;
    for (size_t k = 0; k < n; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    samples.push_back(s);
  }
  // Random characters seldom form four numbers, so these samples have the right shape and vary
  // only the range. A number below 300 is at most 255 in 256 of 300 cases, so about 53 in 100 of
  // these are valid addresses.
  for (int i = 0; i < 1000; ++i) {
    samples.push_back(std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) + "." +
                      std::to_string(rng() % 300) + "." + std::to_string(rng() % 300));
  }
  // All samples go through one interpreter run as a JSON array. JSON keeps spaces, line feeds and
  // the empty text intact, and the answers come back in the same order.
  auto out = testing::runPython(
      "import ipaddress, json, sys\n"
      "def ok(s):\n"
      "    try:\n"
      "        ipaddress.IPv4Address(s)\n"
      "        return True\n"
      "    except ValueError:\n"
      "        return False\n"
      "print(json.dumps([ok(s) for s in json.load(sys.stdin)]))\n",
      nlohmann::json(samples).dump());
  auto verdicts = nlohmann::json::parse(out);
  // The loop pairs answers with samples by index, so a difference in length has to end the test
  // here.
  ASSERT_EQ(verdicts.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(VlessParams::isIPv4(samples[i]), verdicts[i].get<bool>()) << "'" << samples[i] << "'";
  }
}

}  // namespace
}  // namespace tivane::kit

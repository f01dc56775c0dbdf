/*
 * Checks how rule strings become protobuf records and how failures read. The fixture writes small
 * site and IP list files, and the table tests then feed the parsers one string at a time,
 * comparing the result with a record in text form or with the full error text. Further tests cover
 * the default domain type, the order of a list, the rejection of a whole list for one bad rule,
 * and a missing file. References to lists are checked while parsing, so the files must be in place
 * before a parser is called.
 */
#include "common/geodata/rule_parser.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/errors/errors.h"
#include "geo_files.h"

namespace korrin::common::geodata {
namespace {

using testing::AssetDir;

// Site and IP list files holding the lists the cases refer to.
class RuleParse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The codes are stored in upper case, the form the parser looks up: "geosite:cn" finds CN.
    dir_.Write("geosite.dat",
               testing::SiteListFile({{"CN", {{Domain::RootDomain, "cn", {}}}},
                                      {"CATEGORY-ADS", {{Domain::Full, "ad.x", {"ads"}}}}}));
    // FOO carries the attributes a and b only, yet a rule asking for x is accepted below: parsing
    // checks that the list exists, not that an attribute does.
    dir_.Write("custom.dat",
               testing::SiteListFile({{"FOO", {{Domain::Full, "foo.x", {"a", "b"}}}}}));
    dir_.Write("geoip.dat",
               testing::IPListFile({{"CN", {{testing::Bytes({1, 0, 1, 0}), 24}}},
                                    {"PRIVATE", {{testing::Bytes({10, 0, 0, 0}), 8}}}}));
  }
  // The test framework makes a new fixture object for each test, so every test gets its own
  // AssetDir.
  AssetDir dir_;
};

// want: the record in text form, or the error's full text.
struct Case {
  std::string input;
  std::string want;
  bool fails;
};

// The expected text is parsed first and the messages are then compared field by field, so spacing
// in the table does not matter. A text that does not parse fails here too, but only this helper
// returns and the caller's loop goes on.
template <class Msg>
void ExpectRecord(const Msg& got, const std::string& text, const std::string& input) {
  Msg want;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &want)) << text;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << input << ": got {" << got.ShortDebugString() << "}, want {" << want.ShortDebugString()
      << "}";
}

// Builds the two levels of an error: the rule as typed, then the cause. For "geosite:" this gives
// "common/geodata: illegal domain rule: geosite: > common/geodata: empty code".
std::string Illegal(const std::string& kind, const std::string& input, const std::string& cause) {
  return "common/geodata: illegal " + kind + " rule: " + input + " > common/geodata: " + cause;
}

TEST_F(RuleParse, DomainRuleStrings) {
  // Puts the input both in the case and in the expected message, so the two cannot drift apart.
  auto err = [](const std::string& input, const std::string& cause) {
    return Case{input, Illegal("domain", input, cause), true};
  };
  // List codes come out in upper case and attributes in lower case, with further attributes joined
  // by @: Foo@A@b gives FOO and "a@b". Custom values keep their case. A dotless rule becomes a
  // regular expression that allows no dot on either side of the text, so "ab" turns into
  // ^[^.]*ab[^.]*$, and an empty text leaves just ^[^.]*$.
  const Case cases[] = {
      {"geosite:cn", R"(geosite { file: "geosite.dat" code: "CN" })", false},
      {"geosite:category-ads@ads",
       R"(geosite { file: "geosite.dat" code: "CATEGORY-ADS" attrs: "ads" })", false},
      {"ext:custom.dat:Foo@A@b", R"(geosite { file: "custom.dat" code: "FOO" attrs: "a@b" })",
       false},
      {"ext-domain:custom.dat:foo", R"(geosite { file: "custom.dat" code: "FOO" })", false},
      {"ext-site:custom.dat:foo@X", R"(geosite { file: "custom.dat" code: "FOO" attrs: "x" })",
       false},
      err("geosite:cn@", "empty attr"),
      err("geosite:cn@@ads", "empty attr"),
      err("geosite:", "empty code"),  // before any file is opened
      err("geosite:@ads", "empty code"),
      err("ext:custom.dat", "syntax error"),
      err("ext-site:", "syntax error"),
      err("ext::cn", "empty file"),
      err("geosite:nothere", "failed to check code NOTHERE from geosite.dat > EOF"),
      // Only the list's presence is checked, not the kind of file that holds it.
      {"ext:geoip.dat:private", R"(geosite { file: "geoip.dat" code: "PRIVATE" })", false},
      err("ext:geoip.dat:category-ads", "failed to check code CATEGORY-ADS from geoip.dat > EOF"),
      {"regexp:^a.*b$", R"(custom { type: Regex value: "^a.*b$" })", false},
      {"regexp:", R"(custom { type: Regex value: "" })", false},
      {"domain:Example.ORG", R"(custom { type: RootDomain value: "Example.ORG" })", false},
      {"full:a.b", R"(custom { type: Full value: "a.b" })", false},
      {"keyword:", R"(custom { type: Substr value: "" })", false},
      {"abc.de", R"(custom { type: Full value: "abc.de" })", false},  // short: the default
      {"example.org", R"(custom { type: Full value: "example.org" })", false},
      {"!example.org", R"(custom { type: Full value: "!example.org" })", false},
      {"Domain:x.org", R"(custom { type: Full value: "Domain:x.org" })",
       false},  // prefixes are case-sensitive
      {"geosite", R"(custom { type: Full value: "geosite" })", false},
      {"dotless:", R"(custom { type: Regex value: "^[^.]*$" })", false},
      {"dotless:ab", R"(custom { type: Regex value: "^[^.]*ab[^.]*$" })", false},
      err("dotless:a.b", "substr in dotless rule should not contain a dot"),
  };
  for (const Case& c : cases) {
    // Each string is parsed alone, so one failing row cannot hide the result of another. Full is
    // the default, which is why a string without a known prefix is expected as Full.
    auto got = ParseDomainRules({c.input}, Domain::Full);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.err()->Error(), c.want);
      // A failed result holds no records, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.err()->Error();
    ASSERT_EQ(got->size(), 1u);
    ExpectRecord(got->front(), c.want, c.input);
  }
}

// An explicit prefix wins over the default: with Substr as the default, "full:x.org" still comes
// out as Full.
TEST_F(RuleParse, DomainDefaultTypeAppliesToBarePatternsOnly) {
  auto got = ParseDomainRules({"a.org", "long-name.example", "full:x.org"}, Domain::Substr);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].custom().type(), Domain::Substr);
  EXPECT_EQ((*got)[1].custom().type(), Domain::Substr);
  EXPECT_EQ((*got)[2].custom().type(), Domain::Full);
}

TEST_F(RuleParse, IPRuleStrings) {
  auto err = [](const std::string& input, const std::string& cause) {
    return Case{input, Illegal("ip", input, cause), true};
  };
  // The ip fields hold raw bytes written as text format escapes, which the raw string literals
  // pass on untouched. "\n" is byte 10 and "\270" is octal for 184, or 0xb8, so " \1\r\270" starts
  // the address 2001:db8::. Each exclamation mark flips reverse_match, and marks before and after
  // "geoip:" count together: "!geoip:!cn" has two and ends up not reversed. A missing or empty
  // length means the full width, 32 or 128.
  const Case cases[] = {
      {"10.0.0.0/8", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } })", false},
      {"!10.0.0.0/8", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } reverse_match: true })", false},
      {"!!10.0.0.0/8", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } })", false},
      {"!!!10.0.0.0/8", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } reverse_match: true })",
       false},
      {"10.0.0.1", R"(custom { cidr { ip: "\n\0\0\1" prefix: 32 } })", false},
      {"10.0.0.5/8", R"(custom { cidr { ip: "\n\0\0\5" prefix: 8 } })", false},  // host bits kept
      {"10.0.0.1/", R"(custom { cidr { ip: "\n\0\0\1" prefix: 32 } })", false},
      {"10.0.0.0/08", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } })", false},
      {"::1", R"(custom { cidr { ip: "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1" prefix: 128 } })", false},
      {"[2001:db8::]/32",
       R"(custom { cidr { ip: " \1\r\270\0\0\0\0\0\0\0\0\0\0\0\0" prefix: 32 } })", false},
      // A mapped address is an IPv4 address to the address parser.
      {"::ffff:10.0.0.0/8", R"(custom { cidr { ip: "\n\0\0\0" prefix: 8 } })", false},
      err("10.0.0.0/33", "CIDR prefix length 33 exceeds max 32"),
      err("::/129", "CIDR prefix length 129 exceeds max 128"),
      err("10.0.0.0/4294967295", "CIDR prefix length 4294967295 exceeds max 32"),
      err("10.0.0.0/x",
          "invalid CIDR prefix length: x > common/geodata: parsing \"x\": invalid syntax"),
      err("10.0.0.0/-1",
          "invalid CIDR prefix length: -1 > common/geodata: parsing \"-1\": invalid syntax"),
      err("10.0.0.0/4294967296",
          "invalid CIDR prefix length: 4294967296 > common/geodata: parsing \"4294967296\": value "
          "out of range"),
      err("example.org/8", "unsupported address family"),
      err("", "unsupported address family"),
      err("!", "unsupported address family"),
      err("geoip", "unsupported address family"),  // too short for the geoip: prefix
      {"geoip:cn", R"(geoip { file: "geoip.dat" code: "CN" })", false},
      {"!geoip:cn", R"(geoip { file: "geoip.dat" code: "CN" reverse_match: true })", false},
      {"geoip:!cn", R"(geoip { file: "geoip.dat" code: "CN" reverse_match: true })", false},
      {"!geoip:!cn", R"(geoip { file: "geoip.dat" code: "CN" })", false},
      {"geoip:!!private", R"(geoip { file: "geoip.dat" code: "PRIVATE" })", false},
      {"ext-ip:geoip.dat:Cn", R"(geoip { file: "geoip.dat" code: "CN" })", false},
      err("geoip:", "empty code"),
      err("!geoip:!", "empty code"),
      err("ext:geoip.dat", "syntax error"),
      err("ext-ip::cn", "empty file"),
      err("geoip:xx", "failed to check code XX from geoip.dat > EOF"),
      // Only the list's presence is checked, not the kind of file that holds it.
      {"ext:geosite.dat:category-ads", R"(geoip { file: "geosite.dat" code: "CATEGORY-ADS" })",
       false},
      err("ext:geosite.dat:private", "failed to check code PRIVATE from geosite.dat > EOF"),
  };
  for (const Case& c : cases) {
    auto got = ParseIPRules({c.input});
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.err()->Error(), c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.err()->Error();
    // One string gives exactly one record, including a reference to a list, which stays a
    // reference and is not expanded.
    ASSERT_EQ(got->size(), 1u);
    ExpectRecord(got->front(), c.want, c.input);
  }
}

// The records keep the order of the input even when list references and plain addresses are mixed.
TEST_F(RuleParse, ListKeepsOrderAndFailsWhole) {
  auto ok = ParseIPRules({"geoip:cn", "10.0.0.0/8", "!::1"});
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_TRUE((*ok)[0].has_geoip());
  EXPECT_EQ((*ok)[1].custom().cidr().prefix(), 8u);
  EXPECT_TRUE((*ok)[2].custom().reverse_match());

  // The bad rule sits between two good ones, and no partial list comes back. The error names only
  // the rule that failed, not its position.
  auto bad = ParseIPRules({"10.0.0.0/8", "10.0.0.0/40", "::1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err()->Error(),
            Illegal("ip", "10.0.0.0/40", "CIDR prefix length 40 exceeds max 32"));

  // Domain rules fail as a whole in the same way, here on an @ with nothing after it.
  auto bad_domain = ParseDomainRules({"full:a.org", "geosite:cn@", "b.org"}, Domain::RootDomain);
  ASSERT_FALSE(bad_domain.ok());
  EXPECT_EQ(bad_domain.err()->Error(), Illegal("domain", "geosite:cn@", "empty attr"));
}

TEST_F(RuleParse, MissingFileIsTheCause) {
  auto got = ParseDomainRules({"ext:missing.dat:cn"}, Domain::Full);
  ASSERT_FALSE(got.ok());
  // Only the start of the message is compared, because the wording after the last separator
  // belongs to the system's error. The check on errno below identifies the failure instead.
  EXPECT_TRUE(
      got.err()->Error().starts_with("common/geodata: illegal domain rule: ext:missing.dat:cn > "
                                     "common/geodata: failed to open missing.dat > "))
      << got.err()->Error();
  // The wrapping must keep the underlying error reachable, so that a caller can still tell a
  // missing file from other failures.
  EXPECT_EQ(ErrnoOf(errors::Cause(got.err())), ENOENT);
}

TEST(RuleDomainTypeName, TextNames) {
  EXPECT_EQ(DomainTypeName(Domain::Substr), "Substr");
  EXPECT_EQ(DomainTypeName(Domain::Regex), "Regex");
  // The printed name differs from the enumerator: RootDomain is shown as "Domain".
  EXPECT_EQ(DomainTypeName(Domain::RootDomain), "Domain");
  EXPECT_EQ(DomainTypeName(Domain::Full), "Full");
  // A number without a name gives an empty string, unlike log severities, which print the number.
  EXPECT_EQ(DomainTypeName(static_cast<Domain::Type>(7)), "");
}

}  // namespace
}  // namespace korrin::common::geodata

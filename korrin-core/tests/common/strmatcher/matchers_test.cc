/*
 * Covers the single matchers, the rewriting of domain patterns, and the Punycode and lowercase
 * helpers. The tests with New show that it keeps a pattern as written, while NewDomainPattern
 * brings names into lowercase ASCII form first and leaves expressions alone. Most tests are tables
 * whose rows are independent, so a new rule can be pinned down by adding a row. Errors are
 * compared by a part of their text, which makes those words part of the contract.
 */
#include "common/strmatcher/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strmatcher/punycode.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher {
namespace {

using ::testing::HasSubstr;

TEST(Matchers, MatchTable) {
  struct Case {
    Type type;
    std::string pattern;
    std::string input;
    bool match;
  };
  // A domain matches the name itself or a name in which a dot stands right before it. So
  // "a.example.com" and ".example.com" pass, while "myexample.com" fails on the "y". Keywords are
  // compared byte for byte here, unlike in the automaton, which folds case.
  const Case cases[] = {
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Full, "example.com", "Example.com", false},  // byte-exact
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.example.com", true},
      {Type::Domain, "example.com", "a.b.example.com", true},
      {Type::Domain, "example.com", "myexample.com", false},
      {Type::Domain, "example.com", "example.com.", false},
      {Type::Domain, "example.com", "xample.com", false},
      {Type::Domain, "example.com", ".example.com", true},
      {Type::Substr, "", "", true},
      {Type::Substr, "", "anything", true},
      {Type::Substr, "amp", "example.com", true},
      {Type::Substr, "AMP", "example.com", false},
      {Type::Regex, "^a.*z$", "abcz", true},
      {Type::Regex, "b", "abc", true},  // unanchored search
      {Type::Regex, "^b", "abc", false},
      {Type::Regex, "a.c", "a\nc", false},  // "." does not match a newline
      {Type::Regex, "(?i)ABC", "xabcx", true},
      {Type::Regex, "\\d+\\.\\w", "v12.x", true},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ((*m)->Match(c.input), c.match) << (*m)->String() << " on " << c.input;
  }
}

TEST(Matchers, Describe) {
  struct Case {
    Type type;
    std::string string;
  };
  const Case cases[] = {{Type::Full, "full:a.B"},
                        {Type::Domain, "domain:a.B"},
                        {Type::Substr, "keyword:a.B"},
                        {Type::Regex, "regexp:a.B"}};
  for (const auto& c : cases) {
    auto m = New(c.type, "a.B");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->Type(), c.type);
    EXPECT_EQ((*m)->Pattern(), "a.B");  // unchanged, uppercase kept
    EXPECT_EQ((*m)->String(), c.string);
  }
}

TEST(Matchers, BadInputIsRefused) {
  // The list holds function pointers, so both factories must keep the same signature for this loop
  // to compile.
  for (auto make : {New, NewDomainPattern}) {
    // A cast can produce an enum value without a name, so the factories have to answer it with an
    // error and not rely on the type.
    auto unknown = make(static_cast<Type>(4), "a");
    ASSERT_FALSE(unknown.ok());
    EXPECT_THAT(unknown.err()->Error(), HasSubstr("unknown matcher type"));
    auto bad = make(Type::Regex, "(abc");
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.err()->Error(), HasSubstr("missing ): (abc"));  // RE2's own words
  }
  auto rep = New(Type::Regex, "a**");
  ASSERT_FALSE(rep.ok());
  EXPECT_THAT(rep.err()->Error(), HasSubstr("bad repetition operator"));
}

TEST(Matchers, NewDomainPatternNormalises) {
  auto d = NewDomainPattern(Type::Domain, "Example.COM");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Pattern(), "example.com");
  EXPECT_TRUE((*d)->Match("www.example.com"));
  // The literal is split because a hex escape takes in as many hex digits as follow: the "c" of
  // "cher" would otherwise become part of \xbc.
  auto k = NewDomainPattern(Type::Substr,
                            "B\xc3\xbc"
                            "cher");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)->Pattern(), "xn--bcher-kva");
  auto r = NewDomainPattern(Type::Regex, "A_B");  // expressions are not touched
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Pattern(), "A_B");
  // The underscore is refused here, although New would take the same pattern as it stands.
  auto bad = NewDomainPattern(Type::Full, "a_b.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err()->Error(),
              HasSubstr("pattern string does not conform to Letter-Digit-Hyphen (LDH) subset"));
}

TEST(ToDomain, Table) {
  const std::string kLDH = "pattern string does not conform to Letter-Digit-Hyphen (LDH) subset";
  struct Case {
    std::string in;
    // An empty value alone does not announce an error: the row for the empty input succeeds with
    // an empty result. The err field decides which branch the loop takes.
    std::string out;  // empty when an error is expected
    std::string err;
  };
  // Each label is converted by itself, so "ü.ü" becomes two "xn--" labels and plain labels around
  // a converted one keep their text. Dots at the start or end and empty input pass through
  // unchanged.
  const Case cases[] = {
      {"Example.COM", "example.com", ""},
      {"example.com", "example.com", ""},
      {"", "", ""},
      {".a-1.", ".a-1.", ""},
      {"a_b.com", "", kLDH},
      {"a b", "", kLDH},
      {"a*b", "", kLDH},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example", ""},
      {"B\xc3\xbc"
       "cher.EXAMPLE",
       "xn--bcher-kva.example", ""},  // lowercased after conversion
      {"\xc3\xbc.\xc3\xbc", "xn--tda.xn--tda", ""},
      // A bad byte after the first non-ASCII one is caught on the converted text.
      {"\xc3\xbc_x.com", "", kLDH},
      {"\xff.com", "", "invalid UTF-8 in domain label"},
      {"a.\xc3(", "", "invalid UTF-8 in domain label"},
  };
  for (const auto& c : cases) {
    auto got = ToDomain(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.err()->Error();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_THAT(got.err()->Error(), HasSubstr(c.err)) << c.in;
    }
  }
}

TEST(Punycode, MatchesPythonCodec) {
  struct Vector {
    std::string label;
    std::string encoded;
  };
  const Vector vectors[] = {
#include "tests/common/strmatcher/punycode_vectors.inc"
  };
  for (const auto& v : vectors) {
    std::u32string runes;
    // DecodeRune returns the number of bytes it read, which moves i on. A return of 0 would repeat
    // the same position forever, so the assertion in the loop also guarantees that it ends.
    for (std::size_t i = 0; i < v.label.size();) {
      char32_t r = 0;
      std::size_t n = DecodeRune(v.label, i, r);
      ASSERT_NE(n, 0u);
      runes += r;
      i += n;
    }
    auto enc = PunycodeEncode(runes);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, v.encoded) << v.label;
    // The plain labels on both sides show that only the middle one is encoded and given the
    // prefix.
    auto name = PunycodeToASCII("x." + v.label + ".y");
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "x.xn--" + v.encoded + ".y");
  }
}

TEST(Punycode, OverlongLabelFails) {
  // After 5000 code points, the jump to U+10FFFF outgrows a 32-bit delta.
  std::u32string runes(5000, U'\u0080');
  // The gap is about 1.11 million code points, and the delta grows by the gap times the 5001
  // positions possible after 5000 characters. That is about 5.57 billion, above the 32-bit limit
  // of 4,294,967,295, so the encoder has to report an error instead of wrapping round.
  runes += U'\U0010FFFF';
  auto enc = PunycodeEncode(runes);
  ASSERT_FALSE(enc.ok());
  EXPECT_THAT(enc.err()->Error(), HasSubstr("punycode: label too long to encode"));
}

TEST(LowerSimple, Table) {
  struct Case {
    std::string in, out;
  };
  // The mapping goes one code point at a time, and the result can change length: the Kelvin sign
  // shrinks from three bytes to one, while Ⱥ grows from two to three. Code that lowers text in
  // place or keeps offsets into the original would break on these rows. The last row includes an
  // encoded surrogate, which is not valid UTF-8 and so stays as it is.
  const Case cases[] = {
      {"ABC.xyz-09", "abc.xyz-09"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},  // ÄÖÜ
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ: no final-sigma rule
      {"\xc4\xb0", "i"},                                         // İ: simple mapping
      {"\xe2\x84\xaa", "k"},                                     // Kelvin sign
      {"\xc8\xba", "\xe2\xb1\xa5"},                              // Ⱥ grows to 3 bytes
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                  // Deseret, 4 bytes
      {"\xc3\xa4\xe4\xb8\xad", "\xc3\xa4\xe4\xb8\xad"},          // already lower, no case
      {"A\xff"
       "B\xc3("
       "C\xed\xa0\x80",
       "a\xff"
       "b\xc3("
       "c\xed\xa0\x80"},  // bad bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerSimple(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korrin::common::strmatcher

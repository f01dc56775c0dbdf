/*
 * Converts domain names between text and wire form in both directions and checks what each
 * direction refuses. Wire forms are compared as strings of raw bytes, with explicit lengths
 * because they contain zero bytes. The limits tested are 63 bytes for a label and 255 for a whole
 * name, where the count includes the length bytes and the root's zero. Other tests cover
 * comparison with and without letter case, and whether a text counts as fully qualified.
 */
#include "platform/dns/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tivane::platform::dns {
namespace {

// Copies by range, so zero bytes inside the name are kept.
std::string Wire(const Name& n) { return std::string(n.wire().begin(), n.wire().end()); }

struct TextCase {
  std::string text;
  std::string wire;       // expected wire form
  std::string canonical;  // ToString of the result
};

TEST(DnsName, ParsesPresentationFormAndPrintsItBack) {
  // Number escapes in the text are decimal, but those in the C++ wire literals are octal: \12
  // announces the 10 bytes of back\slash. Printing normalizes, so \065 comes back as a plain A,
  // while a space, a zero byte, @ and $ keep an escape.
  const std::vector<TextCase> cases = {
      {".", std::string(1, '\0'), "."},
      {"example.test.", std::string("\7example\4test\0", 14), "example.test."},
      {"Mixed.CASE.", std::string("\5Mixed\4CASE\0", 12), "Mixed.CASE."},
      {"a\\.b.c.", std::string("\3a.b\1c\0", 7), "a\\.b.c."},
      {"back\\\\slash.", std::string("\12back\\slash\0", 12), "back\\\\slash."},
      {"\\065\\000z.", std::string("\3A\0z\0", 5), "A\\000z."},
      {"sp\\032ce.", std::string("\5sp ce\0", 7), "sp\\032ce."},
      {"\\255\\@\\$.", std::string("\3\xff@$\0", 5), "\\255\\@\\$."},
      {"_sip._udp.x.", std::string("\4_sip\4_udp\1x\0", 13), "_sip._udp.x."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Name> n = Name::Parse(c.text);
    ASSERT_TRUE(n.ok()) << n.err().message();
    EXPECT_EQ(Wire(*n), c.wire);
    EXPECT_EQ(n->ToString(), c.canonical);
    // Parsing the printed form again must give the same name even where the text has changed.
    Result<Name> again = Name::Parse(n->ToString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *n);
  }
}

// Wire form of a name holding the bytes [lo, hi) in labels of up to 63.
std::string WireOfBytes(int lo, int hi) {
  std::string wire;
  for (int start = lo; start < hi; start += 63) {
    int len = std::min(63, hi - start);
    wire.push_back(static_cast<char>(len));
    for (int b = start; b < start + len; ++b) wire.push_back(static_cast<char>(b));
  }
  // Adds the root as a single char; a string literal of one zero byte would add nothing.
  return wire + '\0';
}

TEST(DnsName, EveryByteValueSurvivesText) {
  // All 256 values need 256 + 5 + 1 = 262 bytes, too long for one name. Split at 189, the parts
  // take 193 and 70 bytes.
  for (auto [lo, hi] : {std::pair{0, 189}, std::pair{189, 256}}) {
    std::string wire = WireOfBytes(lo, hi);
    Result<Name> n = Name::FromWire({reinterpret_cast<const uint8_t*>(wire.data()), wire.size()});
    ASSERT_TRUE(n.ok()) << n.err().message();
    Result<Name> back = Name::Parse(n->ToString());
    ASSERT_TRUE(back.ok()) << back.err().message();
    EXPECT_EQ(Wire(*back), wire);
  }
}

struct BadCase {
  std::string text;
  Errc code;
};

// Each label is followed by its dot, so the result is fully qualified, and more labels can be
// added behind it.
std::string Labels(int count, int size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(static_cast<size_t>(size), 'a') + ".";
  return out;
}

TEST(DnsName, RejectsBadPresentationForms) {
  // An escaped dot belongs to its label, so "a\." has no final dot and is not fully qualified. A
  // number escape needs three digits and a value up to 255. The last row takes 3 * 64 + 63 + 1 =
  // 256 bytes, one too many.
  const std::vector<BadCase> cases = {
      {"", Errc::kEmptyLabel},
      {"..", Errc::kEmptyLabel},
      {".a.", Errc::kEmptyLabel},
      {"a..b.", Errc::kEmptyLabel},
      {"a.b", Errc::kNotFullyQualified},
      {"a\\.", Errc::kNotFullyQualified},
      {"a\\", Errc::kBadEscape},
      {"a\\25.", Errc::kBadEscape},
      {"a\\256.", Errc::kBadEscape},
      {std::string(64, 'a') + ".", Errc::kLabelTooLong},
      // 4 labels of 63: 256 bytes of wire form.
      {Labels(4, 63), Errc::kNameTooLong},
      {Labels(3, 63) + std::string(62, 'b') + ".", Errc::kNameTooLong},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Name> n = Name::Parse(c.text);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.err().code(), c.code) << n.err().message();
  }
}

TEST(DnsName, LongestNamesFit) {
  Result<Name> label = Name::Parse(std::string(63, 'x') + ".");
  ASSERT_TRUE(label.ok());
  // 63+1, 63+1, 63+1, 61+1 and the root: 255 bytes.
  Result<Name> name = Name::Parse(Labels(3, 63) + std::string(61, 'b') + ".");
  ASSERT_TRUE(name.ok()) << name.err().message();
  EXPECT_EQ(name->wire().size(), kMaxNameSize);
  // The root is not counted as a label.
  EXPECT_EQ(name->LabelCount(), 4u);
}

TEST(DnsName, ComparesExactlyOrIgnoringCase) {
  Name a = *Name::Parse("WWW.Example.test.");
  Name b = *Name::Parse("www.example.TEST.");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.EqualFold(b));
  // Differs in the last letter only, so folding must not hide a real difference.
  EXPECT_FALSE(a.EqualFold(*Name::Parse("www.example.tesu.")));
  // Same length, labels cut differently.
  EXPECT_FALSE(Name::Parse("ab.c.")->EqualFold(*Name::Parse("a.bc.")));
}

TEST(DnsName, FullyQualifiedText) {
  struct Case {
    std::string text;
    bool fq;
  };
  // The backslashes before the final dot decide: one escapes the dot, while two are an escaped
  // backslash followed by a real dot.
  for (const Case& c : std::vector<Case>{{"a.b.", true},
                                         {"a.b", false},
                                         {".", true},
                                         {"", false},
                                         {"a\\.", false},
                                         {"a\\\\.", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsFullyQualified(c.text), c.fq);
    EXPECT_TRUE(IsFullyQualified(Fqdn(c.text)));
    // Text that is already qualified must come back unchanged, and the empty text becomes the
    // root.
    EXPECT_EQ(Fqdn(c.text), c.fq ? c.text : c.text + ".");
  }
}

TEST(DnsName, FromWireChecksTheForm) {
  struct Case {
    std::string wire;
    Errc code;
  };
  // \100 is octal for 64, one more than a label may have. The 256 zero bytes start with a complete
  // root name, so kNameTooLong requires the total size to be checked before the trailing bytes.
  for (const Case& c : std::vector<Case>{
           {std::string("\1a", 2), Errc::kTruncated},
           {std::string("\1a\0\0", 4), Errc::kTrailingData},
           {std::string("\100", 1) + std::string(64, 'a') + '\0', Errc::kLabelTooLong},
           {std::string(256, '\0'), Errc::kNameTooLong}}) {
    Result<Name> n =
        Name::FromWire({reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size()});
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.err().code(), c.code) << n.err().message();
  }
}

}  // namespace
}  // namespace tivane::platform::dns

/*
 * Checks the text a feedback report carries: how a message is cleaned, measured and cut, how the
 * optional fields are tidied, and the exact JSON that results. Lengths are counted in UTF-16 units
 * while cuts fall only between whole characters, which is tested by hand-made strings and by
 * Unicode's own break table. A last test covers the prefilled chat link.
 */
#include "TivaneKit/feedback_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unicode/unistr.h>

namespace tivane::kit {
namespace {

using FR = FeedbackReport;

TEST(FeedbackReport, MessageNormalisation) {
  // The string with control characters is built with an explicit length, since its NUL would
  // otherwise end it; the eighth byte is the literal's own terminator and is dropped too. The
  // literal is split so that the hex escapes do not swallow the letters c and d.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\nc", "a\nb\nc"},
      {"a\rb", "a\nb"},
      {"a\tb", "a\tb"},
      {std::string("a\0b\x1b"
                   "c\x7f"
                   "d",
                   8),
       "abcd"},
      {"  \n\n hello \n \t", "hello"},
      {"\xc2\x85x\xe3\x80\x80", "x"},  // NEL and the ideographic space trim too
      {"caf\xc3\xa9 \xc2\x9f", "caf\xc3\xa9 \xc2\x9f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FR::normalisedMessage(in), want) << in;

  // The flag lets a blank message through but does not lift the limit of 2000 units.
  EXPECT_FALSE(FR::canSend("   ", false));
  EXPECT_TRUE(FR::canSend("   ", true));
  EXPECT_TRUE(FR::canSend(std::string(2000, 'a'), false));
  EXPECT_FALSE(FR::canSend(std::string(2001, 'a'), true));
  EXPECT_TRUE(FR::canSend(" " + std::string(2000, 'a') + "\n", false)) << "measured after trimming";
}

TEST(FeedbackReport, LimitNeverSplitsACharacter) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  // 1999 + 2 units would be 2001, so the emoji goes as a whole instead of leaving half a surrogate
  // pair; with 1998 it fits exactly.
  EXPECT_EQ(FR::limited(std::string(1999, 'a') + emoji), std::string(1999, 'a'));
  EXPECT_EQ(FR::limited(std::string(1998, 'a') + emoji), std::string(1998, 'a') + emoji);
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9";  // man ZWJ woman: 5 units, one character
  EXPECT_EQ(FR::limited(std::string(1996, 'a') + family), std::string(1996, 'a'));
  EXPECT_EQ(FR::limited(std::string(1995, 'a') + family), std::string(1995, 'a') + family);
}

// Every line of Unicode's grapheme-break test, cut at the message limit at
// each of its UTF-16 offsets: the result ends at the last break that fits.
TEST(FeedbackReport, LimitAgreesWithUnicodeGraphemeBreakTest) {
  std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream tokens(line);
    std::string tok, text;
    std::vector<size_t> breaks;  // UTF-16 offsets into text
    size_t units = 0;
    while (tokens >> tok) {
      // In the table a division sign marks a permitted break and a multiplication sign a forbidden
      // one; other tokens are code points in hex.
      if (tok == "\xc3\xb7") {
        breaks.push_back(units);
      } else if (tok != "\xc3\x97") {
        uint32_t cp = std::stoul(tok, nullptr, 16);
        icu::UnicodeString u(static_cast<UChar32>(cp));
        u.toUTF8String(text);
        units += cp > 0xffff ? 2 : 1;
      }
    }
    ++lines;
    // A line feed ends the filler so that the filler never joins the text.
    for (size_t k = 0; k <= units; ++k) {
      // The filler takes all but k units of the limit, so exactly k units of the text fit. The
      // expected cut is then the last break at or before k, or 0 when there is none.
      std::string filler = std::string(FR::kMaximumLength - k - 1, 'a') + "\n";
      std::string got = FR::limited(filler + text);
      size_t want = 0;
      for (size_t b : breaks) {
        if (b <= k) want = b;
      }
      ASSERT_EQ(FR::utf16Length(got), FR::kMaximumLength - k + want) << line << " at " << k;
      ASSERT_EQ(got.substr(0, filler.size()), filler);
    }
  }
  // Guards against a file that opens but yields hardly any cases, which would pass without testing
  // much.
  EXPECT_GT(lines, 500);
}

TEST(FeedbackReport, RecordFieldsAndJson) {
  // The 41-digit version is cut to 40, the tab inside the location is removed, and the empty
  // language becomes absent. Disconnected with the flag set reads "error".
  FR r("hi", "macos", std::string(41, '1'), FR::systemText({15, 1, 2}, FR::kArchitecture), "",
       FR::connectionState(FR::Phase::disconnected, true), std::string(" Jakarta\tSelatan "), true,
       false, std::nullopt);
  EXPECT_EQ(r.appVersion, std::string(40, '1'));
  EXPECT_EQ(r.system, "macOS 15.1.2 \xc2\xb7 arm64");
  EXPECT_EQ(r.location, "JakartaSelatan");
  EXPECT_EQ(r.language, std::nullopt);
  EXPECT_EQ(
      encodeJson(r),
      R"({"appVersion":"1111111111111111111111111111111111111111","blockAds":false,"connection":"error","location":"JakartaSelatan","message":"hi","platform":"macos","smartRoute":true,"system":"macOS 15.1.2 \u00b7 arm64"})");
  EXPECT_EQ(FR::systemText({15, 0, 0}, "arm64"), "macOS 15.0 \xc2\xb7 arm64");

  // Blank or absent optional fields are left out of the JSON, but an empty message is still
  // written.
  FR blank("", "macos", std::string(" \t\n"), std::nullopt, "id", std::nullopt, std::nullopt,
           std::nullopt, std::nullopt, SupportReport(Date{0}, "1", std::nullopt));
  EXPECT_EQ(blank.appVersion, std::nullopt);
  EXPECT_EQ(
      encodeJson(blank),
      R"({"language":"id","message":"","platform":"macos","report":{"app":{"version":"1"},"at":"1970-01-01T00:00:00Z","v":1}})");
  EXPECT_EQ(decodeJson<FR>(encodeJson(blank)), blank);

  const std::pair<FR::Phase, std::string> phases[] = {{FR::Phase::connected, "connected"},
                                                      {FR::Phase::connecting, "connecting"},
                                                      {FR::Phase::disconnecting, "disconnecting"}};
  // The flag is set for each of these phases and changes nothing; it matters only when
  // disconnected.
  for (const auto& [p, w] : phases) EXPECT_EQ(FR::connectionState(p, true), w);
  EXPECT_EQ(FR::connectionState(FR::Phase::disconnected, false), "disconnected");
}

TEST(Contact, ChatLinkCarriesThePrefilledText) {
  EXPECT_EQ(Contact::whatsappURL("", true),
            std::string(Contact::kWhatsappBase) +
                "?text=Halo%2C%20saya%20ingin%20memilih%20paket%20Tivane%20VPN.");
  // The plus, ampersand and at sign in the account must be escaped, or they would be read as part
  // of the query's syntax.
  EXPECT_EQ(Contact::whatsappURL("a+b&c@x.id", false),
            std::string(Contact::kWhatsappBase) +
                "?text=Halo%2C%20saya%20ingin%20mengubah%20paket%20Tivane%20VPN%20saya.%20Email%"
                "20akun%3A%20a%2Bb%26c%40x.id");
}

}  // namespace
}  // namespace tivane::kit

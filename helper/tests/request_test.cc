/*
 * Feeds raw request lines to decodeRequest and checks either the error message or the decoded
 * fields. Lines fail for their size, their JSON shape, their set of keys or the fields their
 * command accepts. The key scan, exactKeys, and the lease check, leaseExpiry, are also called
 * directly.
 */
#include "helper/protocol/request.h"

#include <gtest/gtest.h>

#include <string>

namespace tivane::helper {
namespace {

// Flattens the result to a string in which empty means accepted. An error with an empty message
// would pass for success, which is why WrongTypesFailTheDecoder looks at the variant itself.
std::string decodeMessage(std::string_view line) {
  auto r = decodeRequest(line);
  if (auto* e = std::get_if<DecodeError>(&r)) return e->message;
  return "";
}

std::string allowList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string("8.8.8.") + std::to_string(i) + "\"";
  return out + "]";
}

// Has no braces, so a test can append an allow field before closing the object.
const std::string kStart = R"("cmd":"start","params":"P","expiresAt":100,"ownerPid":7)";

TEST(RequestTest, DecodingErrors) {
  struct Case {
    std::string line;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"cmd":"status"})", ""},
      {R"( {"cmd":"status","params":""} )", ""},
      {"", "size"},
      {std::string(8193, ' '), "size"},
      {R"(["cmd"])", "not an object"},
      {R"("status")", "not an object"},
      {"garbage", "not an object"},
      {R"({"cmd":"status","cmd":"status"})", "unknown or repeated field"},
      {R"({"Cmd":"status"})", "unknown or repeated field"},
      {R"({"cmd":"status","extra":1})", "unknown or repeated field"},
      {R"({"c\u006dd":"status","cmd":"x"})", "unknown or repeated field"},
      {R"({"cmd":"status", 5:1})", "unknown or repeated field"},
      {R"({"cmd":"status"} x)", "trailing data"},
      {R"({"cmd":"status"}{})", "trailing data"},
      {R"({"cmd":"status","allow":[]})", "status takes no fields"},
      {R"({"cmd":"status","allow":null})", "status takes no fields"},
      {R"({"cmd":"hold","expiresAt":5})", "hold takes no fields"},
      {R"({"cmd":"renew","expiresAt":5})", ""},
      {R"({"cmd":"renew","expiresAt":5,"ownerPid":3})", "renew takes expiresAt only"},
      {R"({"cmd":"pace","params":"background"})", ""},
      {R"({"cmd":"pace","params":"Background"})", "pace takes params background or foreground"},
      {R"({"cmd":"reboot"})", "unknown command"},
      {R"({})", "unknown command"},
      {"{" + kStart + "}", ""},
      {R"({"cmd":"start","params":"P","expiresAt":100})", "start needs params, expiresAt and ownerPid"},
      {"{" + kStart + ",\"allow\":" + allowList(32) + "}", ""},
      {"{" + kStart + ",\"allow\":" + allowList(33) + "}", "too many direct addresses"},
      {"{" + kStart + ",\"allow\":[\"" + std::string(46, '1') + "\"]}", "direct address too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMessage(c.line), c.message) << c.line;
}

TEST(RequestTest, WrongTypesFailTheDecoder) {
  // 1e3 is refused although its value is whole, and 18446744073709551615 does not fit a signed
  // 64-bit integer.
  const std::string lines[] = {R"({"cmd":1})", R"({"cmd":"renew","expiresAt":"5"})", R"({"cmd":"renew","expiresAt":5.5})",
                           R"({"cmd":"renew","expiresAt":1e3})", R"({"cmd":"renew","expiresAt":18446744073709551615})",
                           "{" + kStart + R"(,"allow":"1.1.1.1"})", "{" + kStart + R"(,"allow":[1]})",
                           R"({"cmd":"status","params":{}})"};
  for (const auto& line : lines) {
    auto r = decodeRequest(line);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r)) << line;
    EXPECT_NE(std::get<DecodeError>(r).message, "") << line;
  }
}

TEST(RequestTest, FieldsAndKeys) {
  // In this raw string \n is a JSON escape of two characters; the decoded params must end in a
  // real newline. The keys come in reverse to show that their order is free.
  auto r = decodeRequest(R"({"allow":["1.1.1.1"],"ownerPid":7,"expiresAt":100,"params":"P\n","cmd":"start"})");
  ASSERT_TRUE(std::holds_alternative<Request>(r));
  const auto& req = std::get<Request>(r);
  EXPECT_EQ(req.cmd, "start");
  EXPECT_EQ(req.params, "P\n");
  EXPECT_EQ(req.expiresAt, 100);
  EXPECT_EQ(req.ownerPid, 7);
  ASSERT_EQ(req.allow.size(), 1u);
  EXPECT_TRUE(req.hasAllow);

  auto keys = exactKeys(R"({"cmd":"status","allow":null})");
  ASSERT_TRUE(std::holds_alternative<unsigned>(keys));
  // The result is a bit set of the keys present, whatever their values, so null sets the allow bit
  // too.
  EXPECT_EQ(std::get<unsigned>(keys), unsigned(kKeyCmd | kKeyAllow));
  // A malformed value reports the parser's own error, not the key error.
  auto bad = exactKeys(R"({"cmd":tru})");
  ASSERT_TRUE(std::holds_alternative<DecodeError>(bad));
  EXPECT_NE(std::get<DecodeError>(bad).message, "unknown or repeated field");
}

TEST(RequestTest, LeaseWindow) {
  // A lease must end 1 to 130 s after now; now itself and now + 131 fall outside. The end comes
  // back unchanged even when it is not valid.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t at;
    bool valid;
  } cases[] = {{now, false}, {now + 1, true}, {now + 130, true}, {now + 131, false}, {now - 5, false}};
  for (auto c : cases) {
    auto [end, valid] = leaseExpiry(c.at, now);
    EXPECT_EQ(end, c.at);
    EXPECT_EQ(valid, c.valid) << c.at - now;
  }
}

}  // namespace
}  // namespace tivane::helper

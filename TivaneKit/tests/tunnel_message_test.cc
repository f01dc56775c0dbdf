/*
 * Pins the exact texts of the tunnel messages and their replies, in both directions. Parsing is
 * expected to be strict: one space, lower case, plain digits and nothing after the end.
 */
#include "TivaneKit/tunnel_message.h"

#include <gtest/gtest.h>

namespace tivane::kit {
namespace {

using M = TunnelMessage;

TEST(TunnelMessage, WrittenTextsAndRoundTrips) {
  // Times are written in whole seconds with the fraction dropped, not rounded: 90.9 becomes 90. A
  // time with a fraction therefore does not come back equal, which is why the parsed values are
  // compared with whole ones.
  EXPECT_EQ(M::renew(Date{90.9}).data(), "renew 90");
  EXPECT_EQ(M::parse("renew 90"), M::renew(Date{90}));
  const std::string params = "ADDRESS=1.2.3.4\nPORT=443\n";
  auto sw = M::switchServer(params, Date{1767225600.5});
  EXPECT_EQ(sw.data(), "switch 1767225600\n" + params);
  auto back = M::parse(sw.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params, params);
  EXPECT_EQ(back->expiry, Date{1767225600});
  EXPECT_EQ(M::status().data(), "status");
  EXPECT_EQ(M::verify().data(), "verify");
  EXPECT_EQ(M::parse("status"), M::status());
  EXPECT_EQ(M::parse("verify"), M::verify());
  EXPECT_EQ(M::parse("renew 0"), M::renew(Date{0}));
  // Twelve digits are the most accepted; the thirteen-digit number among the refused texts is the
  // other side of this limit.
  EXPECT_EQ(M::parse("renew 999999999999"), M::renew(Date{999999999999}));
}

TEST(TunnelMessage, RefusedTexts) {
  // 4096 bytes of parameters are still accepted. The same text with one more byte is in the list
  // below.
  const std::string p4096(4096, 'x');
  EXPECT_TRUE(M::parse("switch 5\n" + p4096));
  const std::string refused[] = {
      "renew  90",
      "renew 90 ",
      "Renew 90",
      "renew 1234567890123",
      "renew +90",
      "renew -90",
      "renew 9.5",
      "renew",
      "renew ",
      "status\n",
      "status ",
      "Status",
      "verify\n",
      " verify",
      "VERIFY",
      "switch 5\n",
      "switch \nADDRESS=x",
      "switch x5\nA",
      "switch 5\n" + p4096 + "x",
      "switch " + std::string(58, '1'),
      std::string("renew 9\xff"),
      std::string("switch 5\n\xc0\x80"),
      std::string(4201, 'a'),
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(M::parse(t)) << t.substr(0, 40);
  // Over 4200 bytes is refused before it is decoded, even as a valid switch.
  EXPECT_FALSE(M::parse("switch 5\n" + std::string(4192, 'x')));
}

TEST(TunnelMessage, StatusReplies) {
  EXPECT_EQ(M::statusReply(std::nullopt), "stopped");
  EXPECT_EQ(M::statusReply(Date{1767225600.7}), "running 1767225600");
  EXPECT_EQ(M::parseStatusReply(std::string("running 1767225600")), Date{1767225600});
  // Reading a reply keeps a fraction, although statusReply() writes none.
  EXPECT_EQ(M::parseStatusReply(std::string("running 12.5")), Date{12.5});
  for (const char* bad :
       {"stopped", "running", "running abc", "running ", "running 5x", "running inf"}) {
    EXPECT_EQ(M::parseStatusReply(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(M::parseStatusReply(std::nullopt), std::nullopt);
  EXPECT_TRUE(M::isSuccess(std::string("ok")));
  // Text may follow "ok" after a space, but the case must match.
  EXPECT_TRUE(M::isSuccess(std::string("ok renewed")));
  EXPECT_FALSE(M::isSuccess(std::string("OK")));
  EXPECT_FALSE(M::isSuccess(std::nullopt));
}

}  // namespace
}  // namespace tivane::kit

/*
 * Checks the values a session keeps in a Context: content with attributes, outbounds, flags, hooks
 * and an error originator. The setters return a new context, but records such as Content are held
 * by shared pointer, so contexts derived from one another can share and change the same one.
 * SubContextFromMuxInbound breaks that link by making its own records.
 */
#include "common/session/session.h"

#include <gtest/gtest.h>

namespace korrin::common::session {
namespace {

TEST(Session, ForcedOutboundTagLivesInTheContent) {
  Context bare;
  EXPECT_EQ(GetForcedOutboundTagFromContext(bare), "");
  // bare has no content, so one is created for the new context.
  Context tagged = SetForcedOutboundTagToContext(bare, "proxy");
  EXPECT_EQ(ContentFromContext(bare), nullptr);  // the context passed in is untouched
  auto content = ContentFromContext(tagged);
  ASSERT_TRUE(content && content->Attributes);
  EXPECT_EQ(content->Attributes->size(), 1u);
  EXPECT_EQ(GetForcedOutboundTagFromContext(tagged), "proxy");

  // Contexts sharing a content see the change in place: the dispatcher's reset.
  Context child = tagged.WithValue(ctx::kIDKey, ctx::ID{9});
  Context same = SetForcedOutboundTagToContext(child, "");
  EXPECT_EQ(ContentFromContext(same), content);
  EXPECT_EQ(GetForcedOutboundTagFromContext(tagged), "");
}

TEST(Session, ContentAttributes) {
  Content c;
  EXPECT_EQ(c.Attribute("forcedOutboundTag"), "");
  c.SetAttribute("forcedOutboundTag", "direct");
  EXPECT_EQ(c.Attribute("forcedOutboundTag"), "direct");
  EXPECT_EQ(c.Attribute("other"), "");
}

TEST(Session, SubContextGetsItsOwnRecords) {
  auto parent = std::make_shared<Content>();
  parent->Protocol = "tls";
  parent->SkipDNSResolve = true;
  Context base = ContextWithContent(ContextWithOutbounds(Context(), {std::make_shared<Outbound>()}),
                                    parent);
  // Has to come before parent gets an attribute: the same call at the end of the test dies because
  // the content has one.
  Context sub = SubContextFromMuxInbound(base);
  auto outs = OutboundsFromContext(sub);
  ASSERT_EQ(outs.size(), 1u);
  // Compared by pointer: the records must be different objects, even where the copied fields are
  // equal.
  EXPECT_NE(outs[0], OutboundsFromContext(base)[0]);
  auto copy = ContentFromContext(sub);
  ASSERT_NE(copy, parent);
  EXPECT_EQ(copy->Protocol, "tls");
  EXPECT_TRUE(copy->SkipDNSResolve);

  // A context that holds nothing still gets a fresh content and one outbound.
  Context empty = SubContextFromMuxInbound(Context());
  ASSERT_TRUE(ContentFromContext(empty));
  EXPECT_EQ(ContentFromContext(empty)->Protocol, "");
  EXPECT_EQ(OutboundsFromContext(empty).size(), 1u);

  parent->SetAttribute("k", "v");
  EXPECT_DEATH(SubContextFromMuxInbound(base), "content.Attributes != nil");
}

TEST(Session, FlagsHooksAndIds) {
  // Stays without values throughout, as each ContextWith call returns a new context; that lets c
  // serve as the empty case in later checks.
  Context c;
  RejectUDP(c);  // nothing stored: nothing happens
  int rejected = 0;
  RejectUDP(ContextWithUDPReject(c, [&] { ++rejected; }));
  EXPECT_EQ(rejected, 1);
  EXPECT_FALSE(IsPreconnect(c));
  EXPECT_TRUE(IsPreconnectDisabled(ContextWithPreconnectDisabled(c, true)));
  EXPECT_EQ(AllowedNetworkFromContext(c), net::Unknown);
  EXPECT_EQ(AllowedNetworkFromContext(ContextWithAllowedNetwork(c, net::UDP)), net::UDP);

  struct Collect final : ErrorOriginator {
    std::vector<std::string> got;
    void SubmitError(const error& e) override { got.push_back(e->Error()); }
  };
  auto sink = std::make_shared<Collect>();
  SubmitOutboundErrorToOriginator(c, MakeError("lost"));  // no originator: dropped
  SubmitOutboundErrorToOriginator(TrackedConnectionError(c, sink), MakeError("failed"));
  EXPECT_EQ(sink->got, std::vector<std::string>{"failed"});

  for (int i = 0; i < 10000; ++i) ASSERT_NE(NewID(), 0u);
}

}  // namespace
}  // namespace korrin::common::session

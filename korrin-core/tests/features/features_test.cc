/*
 * Pins down what the built-in defaults answer and how two helpers read their input: the response
 * code carried inside an error, and the routing view of a session context. The default router and
 * stats manager refuse or return nothing, while the default policy gives fixed timeouts. The
 * routing view reads the shared session records when asked, so one test changes a record and asks
 * the same view again.
 */
#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/protocol/account.h"
#include "features/dns/dns.h"
#include "features/policy/manager.h"
#include "features/routing/session/context.h"
#include "features/stats/stats.h"

namespace korrin::features {
namespace {

namespace net = common::net;
namespace session = common::session;

TEST(FeatureDefaults, RouterAndStatsDecideNothing) {
  routing::DefaultRouter router;
  routing::session::Context empty;
  EXPECT_EQ(router.PickRoute(empty).err(), common::ErrNotEnoughInfo());
  EXPECT_EQ(router.AddRule({}, true), common::ErrNotEnoughInfo());
  EXPECT_EQ(router.RemoveRule("x"), common::ErrNotEnoughInfo());
  EXPECT_TRUE(router.ListRule().empty());
  EXPECT_EQ(router.Type(), TypeOf<routing::Router>());

  stats::NoopManager m;
  EXPECT_EQ(m.RegisterCounter("c").err()->Error(), "features/stats: not implemented");
  EXPECT_FALSE(m.GetOrRegisterChannel("c").ok());
  // Registering is an error, but asking for a counter gives null and unregistering succeeds, so a
  // caller has to check for null rather than expect a failure.
  EXPECT_EQ(m.GetCounter("c"), nullptr);
  EXPECT_EQ(m.UnregisterCounter("c"), nullptr);
  EXPECT_EQ(m.Type(), TypeOf<stats::Manager>());
}

TEST(FeatureDns, RCodeFromErrorLooksAtTheCause) {
  auto rcode = std::make_shared<dns::RCodeError>(3);
  EXPECT_EQ(rcode->Error(), "rcode: 3");
  // The code is found through the wrapping error: "lookup failed" has none of its own, but its
  // base carries 3.
  EXPECT_EQ(dns::RCodeFromError(common::errors::New("lookup failed")->Base(rcode)), 3);
  // A plain error and no error at all both give 0, so 0 on its own does not mean that a lookup
  // succeeded.
  EXPECT_EQ(dns::RCodeFromError(MakeError("plain")), 0);
  EXPECT_EQ(dns::RCodeFromError(nullptr), 0);
  EXPECT_EQ(dns::ErrEmptyAnswer()->Error(), "features/dns: empty response");
}

// Text that is not an IP address becomes a domain destination, which is how the tests get targets
// without IPs.
net::Destination Dest(const char* addr, std::uint16_t port, net::Network n) {
  return {net::ParseAddress(addr), net::Port(port), n};
}

TEST(RoutingSessionContext, GettersFollowTheRecords) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = "tun";
  in->Source = Dest("10.0.0.2", 5000, net::UDP);
  in->Local = Dest("example.local", 53, net::UDP);  // a domain: no local IPs
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Email = "u@example.com";
  in->User = user;
  in->VlessRoute = 7;
  auto out = std::make_shared<session::Outbound>();
  out->Target = Dest("192.0.2.1", 443, net::TCP);
  out->RouteTarget = Dest("example.com", 443, net::TCP);
  auto content = std::make_shared<session::Content>();
  content->Protocol = "tls";

  // An empty outbound goes in front of the filled one: the routing view must use the last, and
  // reading the first would give no target at all.
  Context ctx = session::ContextWithContent(
      session::ContextWithOutbounds(session::ContextWithInbound(Context(), in),
                                    {std::make_shared<session::Outbound>(), out}),
      content);
  auto rc = routing::session::AsRoutingContext(ctx);
  EXPECT_EQ(rc->GetInboundTag(), "tun");
  ASSERT_EQ(rc->GetSourceIPs().size(), 1u);
  EXPECT_EQ(rc->GetSourceIPs()[0].String(), "10.0.0.2");
  EXPECT_EQ(rc->GetSourcePort().Value(), 5000);
  EXPECT_TRUE(rc->GetLocalIPs().empty());
  EXPECT_EQ(rc->GetTargetIPs()[0].String(), "192.0.2.1");
  EXPECT_EQ(rc->GetTargetDomain(), "example.com");  // the route target's domain
  // Taken from the outbound's target; both inbound addresses are UDP.
  EXPECT_EQ(rc->GetNetwork(), net::TCP);
  EXPECT_EQ(rc->GetProtocol(), "tls");
  EXPECT_EQ(rc->GetUser(), "u@example.com");
  EXPECT_EQ(rc->GetVlessRoute(), 7);

  // Without a route target the domain falls back to Target. An IP there gives an empty domain,
  // example.org gives itself, and a cleared target gives an empty domain and port 0.
  out->RouteTarget = {};
  EXPECT_EQ(rc->GetTargetDomain(), "");  // neither is a domain
  out->Target = Dest("example.org", 80, net::TCP);
  EXPECT_EQ(rc->GetTargetDomain(), "example.org");
  out->Target = {};
  EXPECT_EQ(rc->GetTargetDomain(), "");
  EXPECT_EQ(rc->GetTargetPort().Value(), 0);

  // Getters on a context without records return null, Unknown or empty values instead of failing.
  routing::session::Context bare;
  EXPECT_EQ(bare.GetAttributes(), nullptr);
  EXPECT_EQ(bare.GetNetwork(), net::Unknown);
  EXPECT_EQ(bare.GetUser(), "");
  // Building the view from a context without an outbound ends the process. The death test runs
  // that in a child process, so the remaining tests still run.
  EXPECT_DEATH(routing::session::AsRoutingContext(Context()), "without outbound");
}

}  // namespace
}  // namespace korrin::features

namespace korrin::features {
namespace {

TEST(FeatureDefaults, PolicyLevels) {
  using namespace std::chrono_literals;
  policy::DefaultManager m;
  struct Case {
    std::uint32_t level;
    common::clock::Duration idle;
  } cases[] = {{0, 300s}, {1, 600s}, {2, 300s}};
  // Only the idle timeout differs between these levels: level 1 gets 600 seconds, while level 2
  // gets the same 300 as level 0.
  for (const auto& c : cases) {
    auto s = m.ForLevel(c.level);
    EXPECT_EQ(s.Timeouts.ConnectionIdle, c.idle) << c.level;
    EXPECT_EQ(s.Timeouts.Handshake, 60s);
    EXPECT_EQ(s.Timeouts.UplinkOnly, 1s);
    EXPECT_EQ(s.Timeouts.DownlinkOnly, 1s);
    EXPECT_FALSE(s.Stats.UserUplink);
  }
  EXPECT_FALSE(m.ForSystem().Stats.OutboundDownlink);
}

}  // namespace
}  // namespace korrin::features

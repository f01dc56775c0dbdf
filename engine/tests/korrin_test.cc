/*
 * Checks the core configuration that KorrinConfig builds from connection parameters. ParseParams
 * reads the text, KorrinConfig turns the result into a tree, and the tests take that tree apart
 * again: settings are stored as typed messages, so helpers decode them before they are compared.
 * Rules, outbounds and name servers are checked by position, since their order is part of the
 * result. Some tests change the parsed parameters directly to reach values that the text does not
 * supply.
 */
#include "engine/korrin.h"

#include <gtest/gtest.h>

#include "app/dns/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/config.pb.h"
#include "common/serial/typed_message.h"
#include "proxy/tun/config.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "transport/internet/reality/config.pb.h"
#include "testutil/params_text.h"

namespace tivane::engine {
namespace {

// Parses the stored bytes as M without looking at the type name, so the caller has to know which
// type was put there; app compares the name first.
template <class M>
M decode(const korrin::common::serial::TypedMessage& tm) {
  M m;
  EXPECT_TRUE(m.ParseFromString(tm.value()));
  return m;
}

// Finds an application by its protobuf type name, not its position. A missing one is recorded as a
// failure and gives an empty M, so the calling test goes on with default values.
template <class M>
M app(const korrin::core::Config& c) {
  for (const auto& a : c.app())
    if (a.type() == M::descriptor()->full_name()) return decode<M>(a);
  ADD_FAILURE() << "no " << M::descriptor()->full_name();
  return M();
}

std::vector<std::string> outboundTags(const korrin::core::Config& c) {
  std::vector<std::string> tags;
  for (const auto& o : c.outbound()) tags.push_back(o.tag());
  return tags;
}

korrin::core::Config build(const std::string& text, const std::string& tun = "utun7") {
  auto p = ParseParams(text);
  EXPECT_TRUE(p.ok());
  auto c = KorrinConfig(tun, *p);
  EXPECT_TRUE(c.ok()) << c.err()->Error();
  return c.ok() ? *c : korrin::core::Config();
}

TEST(KorrinConfig, AllModeTree) {
  auto c = build(testutil::ParamsText("all", "", "443", "1.1.1.1,1.0.0.1"));
  EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"proxy", "block", "dns-out"}));
  auto routing = app<korrin::app::router::Config>(c);
  // No rule targets proxy in this mode; it stands first among the outbounds, and the rules pick
  // out only DNS on port 53 and ten blocked address entries.
  ASSERT_EQ(routing.rule_size(), 2);
  EXPECT_EQ(routing.rule(0).tag(), "dns-out");
  EXPECT_EQ(routing.rule(0).port_list().range(0).from(), 53u);
  EXPECT_EQ(routing.rule(0).inbound_tag(0), "tun");
  EXPECT_EQ(routing.rule(1).tag(), "block");
  EXPECT_EQ(routing.rule(1).ip_size(), 10);
  auto dns = app<korrin::app::dns::Config>(c);
  EXPECT_EQ(dns.name_server_size(), 2);
  EXPECT_EQ(dns.static_hosts_size(), 0);
  EXPECT_EQ(dns.query_strategy(), korrin::app::dns::USE_IP4);
  ASSERT_EQ(c.inbound_size(), 1);
  auto receiver = decode<korrin::app::proxyman::ReceiverConfig>(c.inbound(0).receiver_settings());
  EXPECT_FALSE(receiver.has_sniffing_settings());
  auto tun = decode<korrin::proxy::tun::Config>(c.inbound(0).proxy_settings());
  EXPECT_EQ(tun.name(), "utun7");
  EXPECT_EQ(tun.mtu(), 1500u);
  // The six applications, in their order.
  ASSERT_EQ(c.app_size(), 6);
  EXPECT_EQ(c.app(0).type(), "korrin.app.log.Config");
  EXPECT_EQ(c.app(5).type(), "korrin.app.proxyman.InboundConfig");
}

TEST(KorrinConfig, SmartModeTree) {
  auto c = build(testutil::ParamsText("smart", "", "443", "1.1.1.1,1.0.0.1"));
  EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"proxy", "direct", "block", "dns-out"}));
  auto routing = app<korrin::app::router::Config>(c);
  ASSERT_EQ(routing.rule_size(), 8);
  // Rules 2 and 3 route by resolver tag: dns-cn goes direct, dns-vpn through the proxy. Rules 6
  // and 7 have the same counts as the embedded China domains and address ranges.
  const std::vector<std::string> targets = {"dns-out", "block", "direct", "proxy", "direct", "proxy", "direct", "direct"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(routing.rule(i).tag(), targets[i]) << i;
  EXPECT_EQ(routing.rule(2).inbound_tag(0), "dns-cn");
  EXPECT_EQ(routing.rule(3).inbound_tag(0), "dns-vpn");
  EXPECT_EQ(routing.rule(5).domain_size(), 22);
  EXPECT_EQ(routing.rule(6).domain_size(), 6487);
  EXPECT_EQ(routing.rule(7).ip_size(), 5501);

  auto dns = app<korrin::app::dns::Config>(c);
  ASSERT_EQ(dns.name_server_size(), 5);
  EXPECT_TRUE(dns.name_server(0).skipfallback());
  EXPECT_FALSE(dns.name_server(0).finalquery());
  EXPECT_TRUE(dns.name_server(1).finalquery());
  EXPECT_EQ(dns.name_server(1).domain_size(), 26);
  EXPECT_EQ(dns.name_server(2).tag(), "dns-cn");
  EXPECT_EQ(dns.name_server(2).timeoutms(), 1200u);
  EXPECT_EQ(dns.name_server(2).address().address().domain(), "https://223.5.5.5/dns-query");
  EXPECT_EQ(dns.name_server(2).policyid(), 2u);
  EXPECT_EQ(dns.name_server(4).policyid(), 3u);
  EXPECT_EQ(dns.name_server(4).domain_size(), 0);
  EXPECT_EQ(dns.name_server(4).address().address().ip(), std::string("\x01\x00\x00\x01", 4));

  // Without IFINDEX the direct outbound is not bound to an interface.
  auto direct = decode<korrin::app::proxyman::SenderConfig>(c.outbound(1).sender_settings());
  EXPECT_FALSE(direct.has_stream_settings());
  auto receiver = decode<korrin::app::proxyman::ReceiverConfig>(c.inbound(0).receiver_settings());
  EXPECT_TRUE(receiver.sniffing_settings().route_only());
}

TEST(KorrinConfig, SmartWithInterfaceBindsDirect) {
  auto p = ParseParams(testutil::ParamsText("smart"));
  ASSERT_TRUE(p.ok());
  // Set on the parsed parameters instead of through IFINDEX, so the test does not depend on an
  // interface of that name existing.
  p->Interface = "en0";
  auto c = KorrinConfig("utun7", *p);
  ASSERT_TRUE(c.ok());
  auto direct = decode<korrin::app::proxyman::SenderConfig>(c->outbound(1).sender_settings());
  EXPECT_EQ(direct.stream_settings().socket_settings().interface(), "en0");
  EXPECT_EQ(direct.stream_settings().socket_settings().happy_eyeballs().max_concurrent_try(), 4u);
}

TEST(KorrinConfig, BlockAdsMapsEveryListedNameToNXDOMAIN) {
  auto dns = app<korrin::app::dns::Config>(build(testutil::ParamsText("all", "BLOCK=ads\n")));
  ASSERT_EQ(dns.static_hosts_size(), 6540 + 104);
  // The 3 is the DNS response code for NXDOMAIN. ASSERT stops at the first wrong entry instead of
  // reporting up to 6644 of them.
  for (const auto& h : dns.static_hosts()) ASSERT_EQ(h.proxied_domain(), "#3");
  EXPECT_EQ(dns.static_hosts(0).domain().custom().value(), "0ce3c-1fd43.api.pushwoosh.com");
}

TEST(KorrinConfig, RealityAndVless) {
  // The 8 is the length of SID=a1b2, so the value is removed while the key stays in the text.
  auto c = build(testutil::ParamsText("all").replace(testutil::ParamsText("all").find("SID=a1b2"), 8, "SID="));
  auto sender = decode<korrin::app::proxyman::SenderConfig>(c.outbound(0).sender_settings());
  ASSERT_EQ(sender.stream_settings().security_settings_size(), 1);
  auto reality = decode<korrin::transport::internet::reality::Config>(sender.stream_settings().security_settings(0));
  EXPECT_EQ(reality.short_id(), std::string(8, '\0'));
  EXPECT_EQ(reality.public_key().size(), 32u);
  EXPECT_EQ(reality.spider_x(), "/");
  EXPECT_EQ(reality.spider_y_size(), 10);
  auto vless = decode<korrin::proxy::vless::outbound::Config>(c.outbound(0).proxy_settings());
  EXPECT_EQ(vless.vnext().address().ip(), std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(vless.vnext().port(), 9u);

  auto p = ParseParams(testutil::ParamsText("all"));
  ASSERT_TRUE(p.ok());
  auto withSid = KorrinConfig("tun", *p);
  ASSERT_TRUE(withSid.ok());
  auto s2 = decode<korrin::app::proxyman::SenderConfig>(withSid->outbound(0).sender_settings());
  auto r2 = decode<korrin::transport::internet::reality::Config>(s2.stream_settings().security_settings(0));
  // The hex text a1b2 gives two bytes, followed by six zeros to fill the fixed eight. The explicit
  // length keeps those zeros in the expected string.
  EXPECT_EQ(r2.short_id(), std::string("\xa1\xb2\0\0\0\0\0\0", 8));
}

TEST(KorrinConfig, Refusals) {
  auto p = ParseParams(testutil::ParamsText("all"));
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* name;
    std::string tun;
    void (*mutate)(Params&);
  };
  // The changes are made after parsing, so ParseParams cannot reject them first and KorrinConfig's
  // own checks have to. The first two cases vary only the TUN name.
  const Case cases[] = {
      {"TUN name of 32", std::string(32, 'a'), [](Params&) {}},
      {"TUN name with a dot", "utun.1", [](Params&) {}},
      {"address not IPv4", "utun7", [](Params& q) { q.Address = "example.com"; }},
      {"unknown fingerprint", "utun7", [](Params& q) { q.FP = "opera"; }},
      {"short id not hex", "utun7", [](Params& q) { q.SID = "zz"; }},
  };
  for (const auto& c : cases) {
    Params q = *p;
    c.mutate(q);
    auto r = KorrinConfig(c.tun, q);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err()->Error(), "unsafe connection settings refused") << c.name;
  }
  // The unchanged parameters pass with both names, so the refusals above come from the one thing
  // each case altered.
  EXPECT_TRUE(KorrinConfig("tun", *p).ok());
  EXPECT_TRUE(KorrinConfig("utun7", *p).ok());
}

// The parameter check accepts any 43 characters; a last character whose
// spare bits are set still names the same 32-byte key, so the engine starts
// with the text the helper let through.
TEST(KorrinConfig, PublicKeySpareBitsAreIgnored) {
  auto p = ParseParams(testutil::ParamsText("all"));
  ASSERT_TRUE(p.ok());
  auto key = [](const Params& q) {
    auto c = KorrinConfig("utun7", q);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return std::string();
    auto sender = decode<korrin::app::proxyman::SenderConfig>(c->outbound(0).sender_settings());
    return decode<korrin::transport::internet::reality::Config>(sender.stream_settings().security_settings(0))
        .public_key();
  };
  Params stray = *p;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t v = alphabet.find(stray.PBK.back());
  ASSERT_NE(v, std::string::npos);
  // 43 characters of 6 bits carry 258 bits and the key takes 256, so the lowest two bits of the
  // last one are spare. This sets both: value 8, the letter I, would become 11, the letter L.
  stray.PBK.back() = alphabet[(v & ~3u) | 3u];
  // If both bits had been set already, the two texts would be the same and comparing their keys
  // would prove nothing.
  ASSERT_NE(stray.PBK, p->PBK);
  EXPECT_EQ(key(stray), key(*p));
  // Two failed builds would give two empty strings, which are also equal; the length rules that
  // out.
  EXPECT_EQ(key(stray).size(), 32u);
}

}  // namespace
}  // namespace tivane::engine

/*
 * Compares the JSON that RenderConfig and RenderPreview produce with stored files and with the
 * core configuration it describes. Parameter text goes through ParseParams and KorrinConfig to a
 * protobuf configuration; the tests alter that configuration through edit and editApp, render it
 * and look for the alteration in the parsed JSON. Further tests cover refused input, domain lists
 * shown by name or entry by entry, and settings the preview has no form for. Many assertions
 * address outbounds, rules and name servers by index, so a change in the order KorrinConfig builds
 * them in must be carried over here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/dns/config.pb.h"
#include "app/log/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/config.pb.h"
#include "common/geodata/rule_parser.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/geodata.h"
#include "engine/korrin.h"
#include "proxy/dns/config.pb.h"
#include "proxy/tun/config.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "testutil/params_text.h"
#include "transport/internet/reality/config.pb.h"

namespace tivane::engine {
namespace {

std::string goldenPath(const std::string& name) {
  // Reading and rewriting use this one path, so an update overwrites the very files that later
  // runs compare against.
  return std::string(TIVANE_SOURCE_DIR) + "/engine/tests/testdata/preview/" + name + ".json";
}

std::string withoutSID(std::string text) {
  // 8 is the length of "SID=a1b2". The key stays with an empty value, because a text with no SID
  // line at all is refused. If the text lacks this exact SID, find gives npos and replace throws.
  return text.replace(text.find("SID=a1b2"), 8, "SID=");
}

// TIVANE_UPDATE_GOLDEN=1 rewrites the files from the current output.
TEST(RenderConfig, MatchesGoldenFiles) {
  struct Case {
    const char* golden;
    std::string text;
    const char* tun;
  };
  // Between them the rows cover both modes, blocking on and off, a bound interface, two TUN names,
  // and three DNS addresses with an empty SID.
  const Case cases[] = {
      {"all", testutil::ParamsText("all"), "utun7"},
      {"all-block", testutil::ParamsText("all", "BLOCK=ads\n"), "tun"},
      // IFINDEX 1 is the loopback interface on every Linux machine.
      {"smart-ifindex-block", testutil::ParamsText("smart", "BLOCK=ads\nIFINDEX=1\n"), "utun7"},
      {"smart-three-dns-empty-sid", withoutSID(testutil::ParamsText("smart", "", "443", "1.1.1.1,1.0.0.1,8.8.8.8")),
       "utun7"},
  };
  // Only the variable's presence counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("TIVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto out = RenderConfig(c.text, c.tun);
    ASSERT_TRUE(out.ok()) << c.golden << ": " << out.err()->Error();
    // Every call gives the same bytes.
    auto again = RenderConfig(c.text, c.tun);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*out, *again) << c.golden;
    if (update) {
      // The temporary stream is flushed and closed at the end of this statement. The added line
      // feed is the one the comparison below appends to the output. Nothing is compared in this
      // mode, so the new files have to be read through by hand.
      std::ofstream(goldenPath(c.golden)) << *out << "\n";
      continue;
    }
    std::ifstream f(goldenPath(c.golden));
    ASSERT_TRUE(f) << goldenPath(c.golden);
    std::stringstream want;
    want << f.rdbuf();
    EXPECT_EQ(*out + "\n", want.str()) << c.golden;
  }
}

TEST(RenderConfig, RefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string tun;
    const char* message;
  };
  // The second row's IFINDEX is the highest the parser accepts, so the refusal comes from looking
  // the interface up and has its own message. The TUN name of 32 bytes pairs with the one of 31
  // accepted after the loop.
  const Case cases[] = {
      {"bad parameter text", "MODE=all\n", "utun7", "unsafe connection settings refused"},
      {"IFINDEX names no interface", testutil::ParamsText("smart", "IFINDEX=16777216\n"), "utun7",
       "network interface not found"},
      {"TUN name with a dot", testutil::ParamsText("all"), "utun.7", "unsafe connection settings refused"},
      {"TUN name of 32", testutil::ParamsText("all"), std::string(32, 'a'), "unsafe connection settings refused"},
      {"TUN name starting with a space", testutil::ParamsText("all"), " utun", "unsafe connection settings refused"},
  };
  for (const auto& c : cases) {
    auto out = RenderConfig(c.text, c.tun);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.err()->Error(), c.message) << c.name;
  }
  EXPECT_TRUE(RenderConfig(testutil::ParamsText("all"), std::string(31, 'a')).ok());
}

using json = nlohmann::json;
using korrin::common::serial::TypedMessage;
namespace pb = google::protobuf;
namespace geo = korrin::common::geodata;
namespace kdns = korrin::app::dns;
namespace proxyman = korrin::app::proxyman;
namespace router = korrin::app::router;

// Changes the record inside a typed message in place.
template <class M>
void edit(TypedMessage& tm, const std::function<void(M&)>& change) {
  // A typed message holds a type name and serialised bytes, so a change means parsing, altering
  // and serialising again. A failed ASSERT returns from this helper only: the message stays as it
  // was and the calling test goes on, marked as failed.
  M m;
  // Protobuf can often parse the bytes of one record as another without an error, so the type name
  // is compared first.
  ASSERT_EQ(tm.type(), M::descriptor()->full_name());
  ASSERT_TRUE(m.ParseFromString(tm.value()));
  change(m);
  tm.set_value(m.SerializeAsString());
}

template <class M>
void editApp(korrin::core::Config& c, const std::function<void(M&)>& change) {
  // Only the first application of the type is changed. Finding none records a failure, so a case
  // cannot pass by changing nothing.
  for (auto& a : *c.mutable_app())
    if (a.type() == M::descriptor()->full_name()) return edit<M>(a, change);
  ADD_FAILURE() << "no " << M::descriptor()->full_name();
}

// What runs is what the preview shows: each change to the configuration a
// run hands the core appears in the preview of that configuration.
TEST(RenderPreview, ShowsWhatRuns) {
  auto p = ParseParams(testutil::ParamsText("smart", "BLOCK=ads\n", "443", "1.1.1.1,1.0.0.1"));
  ASSERT_TRUE(p.ok());
  // The parser leaves Interface empty, so it is set by hand; the name then appears in the direct
  // outbound, at index 1.
  p->Interface = "enp0s3";
  auto base = KorrinConfig("utun7", *p);
  ASSERT_TRUE(base.ok()) << base.err()->Error();
  // The lambda returns a value, so it cannot use ASSERT, which returns void. After a failure it
  // gives null JSON and the caller's expectations report the rest.
  auto render = [&](const korrin::core::Config& c) {
    auto out = RenderPreview(c, p->PBK, p->SID);
    EXPECT_TRUE(out.ok()) << out.err()->Error();
    return out.ok() ? json::parse(*out) : json();
  };
  json before = render(*base);
  // These two lines pin positions that the cases and the next test rely on: outbound 1 is the one
  // bound to the interface, and rule 6 holds the China list.
  ASSERT_EQ(before["outbounds"][1]["streamSettings"]["sockopt"]["interface"], "enp0s3");
  ASSERT_EQ(before["routing"]["rules"][6]["domain"], json::array({"geosite:cn"}));

  struct Case {
    const char* name;
    std::function<void(korrin::core::Config&)> change;
    std::function<void(json)> check;  // json's [] on a missing key gives null
  };
  const Case cases[] = {
      {"TUN settings",
       [](auto& c) {
         edit<korrin::proxy::tun::Config>(*c.mutable_inbound(0)->mutable_proxy_settings(),
                                          [](auto& t) {
                                            t.set_mtu(1400);
                                            t.set_name("utun9");
                                          });
       },
       [](json j) {
         EXPECT_EQ(j["inbounds"][0]["settings"]["MTU"], 1400);
         EXPECT_EQ(j["inbounds"][0]["settings"]["name"], "utun9");
       }},
      {"no sniffing",
       [](auto& c) {
         edit<proxyman::ReceiverConfig>(*c.mutable_inbound(0)->mutable_receiver_settings(),
                                        [](auto& r) { r.clear_sniffing_settings(); });
       },
       [](json j) { EXPECT_FALSE(j["inbounds"][0].contains("sniffing")); }},
      {"outbound order", [](auto& c) { c.mutable_outbound()->SwapElements(0, 2); },
       [](json j) {
         // Swapping elements 0 and 2 shows that the preview keeps the configuration's own order
         // and does not sort by tag.
         EXPECT_EQ(j["outbounds"][0]["tag"], "block");
         EXPECT_EQ(j["outbounds"][2]["tag"], "proxy");
       }},
      {"server port and REALITY name",
       [](auto& c) {
         auto* o = c.mutable_outbound(0);
         edit<korrin::proxy::vless::outbound::Config>(
             *o->mutable_proxy_settings(), [](auto& v) { v.mutable_vnext()->set_port(8443); });
         // The REALITY record is a typed message inside another. The inner edit writes its bytes
         // back into s before the outer edit serialises s; without either step the new name would
         // be lost.
         edit<proxyman::SenderConfig>(*o->mutable_sender_settings(), [](auto& s) {
           edit<korrin::transport::internet::reality::Config>(
               *s.mutable_stream_settings()->mutable_security_settings(0),
               [](auto& r) { r.set_server_name("cdn.example.org"); });
         });
       },
       [](json j) {
         EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["port"], 8443);
         EXPECT_EQ(j["outbounds"][0]["streamSettings"]["realitySettings"]["serverName"],
                   "cdn.example.org");
       }},
      {"direct unbound",
       [](auto& c) {
         edit<proxyman::SenderConfig>(*c.mutable_outbound(1)->mutable_sender_settings(),
                                      [](auto& s) { s.clear_stream_settings(); });
       },
       [](json j) { EXPECT_FALSE(j["outbounds"][1].contains("streamSettings")); }},
      {"resolver outbound's answer",
       [](auto& c) {
         edit<korrin::proxy::dns::Config>(*c.mutable_outbound(3)->mutable_proxy_settings(),
                                          [](auto& d) {
                                            // Query types are shown as one string joined by
                                            // commas, so adding 65 to rule 0 turns "1,28" into
                                            // "1,28,65".
                                            d.mutable_rule(0)->add_q_type(65);
                                            d.mutable_rule(1)->set_r_code(2);
                                          });
       },
       [](json j) {
         EXPECT_EQ(j["outbounds"][3]["settings"]["rules"][0]["qType"], "1,28,65");
         EXPECT_EQ(j["outbounds"][3]["settings"]["rules"][1]["rCode"], 2);
       }},
      {"routing rules",
       [](auto& c) {
         editApp<router::Config>(c, [](auto& r) {
           r.mutable_rule(7)->set_tag("proxy");
           // Only the upper end of the range moves, and the preview then writes both ends,
           // "53-54".
           r.mutable_rule(0)->mutable_port_list()->mutable_range(0)->set_to(54);
         });
       },
       [](json j) {
         EXPECT_EQ(j["routing"]["rules"][7]["outboundTag"], "proxy");
         EXPECT_EQ(j["routing"]["rules"][0]["port"], "53-54");
       }},
      {"name servers",
       [](auto& c) {
         editApp<kdns::Config>(c, [](auto& d) {
           d.set_query_strategy(kdns::USE_IP);
           d.mutable_name_server(0)->set_finalquery(true);
           d.mutable_name_server(2)->set_timeoutms(800);
           // Removing the last of five servers leaves the four expected below, and index 2,
           // changed just before, is still there.
           d.mutable_name_server()->RemoveLast();
         });
       },
       [](json j) {
         EXPECT_EQ(j["dns"]["queryStrategy"], "UseIP");
         EXPECT_EQ(j["dns"]["servers"][0]["finalQuery"], true);
         EXPECT_EQ(j["dns"]["servers"][2]["timeoutMs"], 800);
         EXPECT_EQ(j["dns"]["servers"].size(), 4u);
       }},
      {"log level",
       [](auto& c) {
         editApp<korrin::app::log::Config>(
             c, [](auto& l) { l.set_error_log_level(korrin::common::log::Error); });
       },
       [](json j) { EXPECT_EQ(j["log"]["loglevel"], "error"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so changes do not add up and every result is compared with
    // the same base.
    korrin::core::Config changed = *base;
    c.change(changed);
    json after = render(changed);
    // The whole preview must differ first. Otherwise a check could pass on something the base
    // already showed.
    EXPECT_NE(after, before);
    c.check(after);
  }
}

// A list is named only while the configuration holds all of it; short of
// one entry, or with one entry changed, every domain is shown, in texts the
// core's parser reads back to the very rules that run.
TEST(RenderPreview, NamesAListOnlyWhenWhole) {
  auto p = ParseParams(testutil::ParamsText("smart", "BLOCK=ads\n"));
  ASSERT_TRUE(p.ok());
  // The tracker list's size is taken from the data, so the expected counts follow when the list is
  // updated.
  auto trackers = trackerSites();
  ASSERT_TRUE(trackers.ok());
  struct Case {
    const char* name;
    std::function<void(pb::RepeatedPtrField<geo::DomainRule>&)> changeRule;
    std::function<void(pb::RepeatedPtrField<kdns::Config::HostMapping>&)> changeHosts;
    std::size_t trackersShown;  // the tracker names that stand alone
  };
  // Both rows break the rule's domain list and the tracker names in the hosts. Dropping the last
  // host leaves one name fewer to show, while changing it keeps the count. The last mapping is
  // used because it belongs to the trackers: the ads list must stay whole and keep its name.
  const Case cases[] = {
      {"one short", [](auto& d) { d.RemoveLast(); }, [](auto& h) { h.RemoveLast(); },
       trackers->size() - 1},
      {"one changed",
       [](auto& d) { d.Mutable(100)->mutable_custom()->set_value("changed.example"); },
       [](auto& h) {
         h.Mutable(h.size() - 1)->mutable_domain()->mutable_custom()->set_value("changed.example");
       },
       trackers->size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = KorrinConfig("utun7", *p);
    ASSERT_TRUE(config.ok());
    router::RoutingRule cnRule;
    editApp<router::Config>(*config, [&](auto& r) {
      c.changeRule(*r.mutable_rule(6)->mutable_domain());
      // The copy is taken after the change, so the texts are compared with the altered rule and
      // not with the one KorrinConfig built.
      cnRule = r.rule(6);
    });
    editApp<kdns::Config>(*config, [&](auto& d) { c.changeHosts(*d.mutable_static_hosts()); });
    auto out = RenderPreview(*config, p->PBK, p->SID);
    ASSERT_TRUE(out.ok()) << out.err()->Error();
    json j = json::parse(*out);

    const auto texts = j["routing"]["rules"][6]["domain"].get<std::vector<std::string>>();
    // Equal sizes are required first, since the loop below pairs texts, parsed rules and
    // configured rules by index.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(cnRule.domain_size()));
    // Comparing serialised bytes covers the kind of match as well as the value, so a domain shown
    // under the wrong kind fails here.
    auto parsed = geo::ParseDomainRules(texts, geo::Domain::Substr);
    ASSERT_TRUE(parsed.ok());
    for (int i = 0; i < cnRule.domain_size(); ++i)
      ASSERT_EQ(parsed->at(static_cast<std::size_t>(i)).SerializeAsString(),
                cnRule.domain(i).SerializeAsString())
          << texts[static_cast<std::size_t>(i)];
    // The China resolver still holds the whole list.
    EXPECT_EQ(j["dns"]["servers"][1]["domains"], json::array({"geosite:cn"}));

    json& hosts = j["dns"]["hosts"];
    EXPECT_TRUE(hosts.contains("geosite:ads"));
    EXPECT_FALSE(hosts.contains("geosite:trackers"));
    // The 1 is the entry geosite:ads, which still stands for its whole list; all others are single
    // tracker names.
    EXPECT_EQ(hosts.size(), 1 + c.trackersShown);
  }
}

// A setting the preview cannot show stops it, naming the setting, rather
// than letting the configuration run with more than the preview says.
TEST(RenderPreview, RefusesWhatItCannotShow) {
  auto p = ParseParams(testutil::ParamsText("all"));
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* name;
    std::function<void(korrin::core::Config&)> change;
    const char* message;
  };
  // The first two rows set one field in a record the preview otherwise shows, and the message
  // names that field in full. The third adds an application with a type and no value, so its type
  // alone is enough to stop the preview.
  const Case cases[] = {
      {"rule on a network",
       [](auto& c) {
         editApp<router::Config>(
             c, [](auto& r) { r.mutable_rule(1)->add_networks(korrin::common::net::TCP); });
       },
       "the preview has no form for korrin.app.router.RoutingRule.networks"},
      {"resolver with a client address",
       [](auto& c) {
         editApp<kdns::Config>(
             c, [](auto& d) { d.mutable_name_server(0)->set_client_ip(std::string(4, '\1')); });
       },
       "the preview has no form for korrin.app.dns.NameServer.client_ip"},
      {"unknown application",
       [](auto& c) {
         auto* a = c.add_app();
         a->set_type("korrin.app.observatory.Config");
       },
       "the preview has no form for application korrin.app.observatory.Config"},
  };
  for (const auto& c : cases) {
    // The configuration is built anew for each case, because the change is made in place.
    auto config = KorrinConfig("utun7", *p);
    ASSERT_TRUE(config.ok());
    c.change(*config);
    auto out = RenderPreview(*config, p->PBK, p->SID);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.err()->Error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tivane::engine

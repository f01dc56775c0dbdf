// The fake-DNS name server over engines of the test's own: which engine
// operation it uses, its TTL, and its failures.
#include "app/dns/nameserver_fake.h"

#include <gtest/gtest.h>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/dns/config.pb.h"
#include "common/serial/typed_message.h"
#include "core/core.h"
#include "testutil/log_capture.h"
#include "testutil/name_server_calls.h"

namespace korrin::app::dns {
namespace {

namespace net = common::net;
using features::dns::IPOption;

// Answers GetFakeIPForDomain only, with a fixed list.
class PlainEngine : public features::dns::FakeDNSEngine {
 public:
  // The list is returned whatever domain is asked, so a case picks the engine's answer, including
  // an empty list or an entry that is no IP address, by what it passes here.
  explicit PlainEngine(std::vector<net::Address> ips) : ips_(std::move(ips)) {}
  std::string GetDomainFromFakeDNS(const net::Address&) override { return ""; }
  std::vector<net::Address> GetFakeIPForDomain(const std::string&) override { return ips_; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

 private:
  std::vector<net::Address> ips_;
};

// The later revision: hands out the wanted families only.
class Rev0Engine final : public features::dns::FakeDNSEngineRev0 {
 public:
  std::string GetDomainFromFakeDNS(const net::Address&) override { return ""; }
  // Overridden only to catch the wrong call: the server must notice that its engine is a revision
  // 0 one and ask GetFakeIPForDomain3 instead, so reaching this body fails the test even if the
  // answer would look right.
  std::vector<net::Address> GetFakeIPForDomain(const std::string&) override {
    ADD_FAILURE() << "the older operation was used";
    return {};
  }
  std::vector<net::Address> GetFakeIPForDomain3(const std::string&, bool v4, bool v6) override {
    std::vector<net::Address> out;
    if (v4) out.push_back(net::ParseAddress("198.18.0.7"));
    if (v6) out.push_back(net::ParseAddress("fc00::7"));
    return out;
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

TEST(FakeDNSServer, AnswersFromTheEngineItHas) {
  // An empty error marks a case that must be answered. Failed cases expect no addresses and a TTL
  // of 0, answered ones a TTL of 1. IPv6 texts carry brackets, as Address prints them.
  struct Case {
    const char* name;
    std::shared_ptr<features::dns::FakeDNSEngine> engine;
    IPOption option;
    std::vector<std::string> ips;
    std::uint32_t ttl;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no engine", nullptr, testutil::kBoth, {}, 0, "Unable to locate a fake DNS Engine"},
      {"plain engine",
       std::make_shared<PlainEngine>(std::vector<net::Address>{net::ParseAddress("198.18.0.1")}),
       testutil::kV4, {"198.18.0.1"}, 1, ""},
      {"mapped address is IPv4",
       std::make_shared<PlainEngine>(std::vector<net::Address>{net::ParseAddress("::ffff:198.18.0.2")}),
       testutil::kV4, {"198.18.0.2"}, 1, ""},
      {"revision 0, IPv6 only", std::make_shared<Rev0Engine>(), IPOption{false, true, true}, {"[fc00::7]"}, 1, ""},
      {"revision 0, both", std::make_shared<Rev0Engine>(), testutil::kBoth, {"198.18.0.7", "[fc00::7]"}, 1, ""},
      {"empty answer", std::make_shared<PlainEngine>(std::vector<net::Address>{}), testutil::kV4, {}, 0,
       "empty response"},
      {"not an address",
       std::make_shared<PlainEngine>(std::vector<net::Address>{net::ParseAddress("fake.test")}),
       testutil::kV4, {}, 0, "Unable to convert IP to net ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNSServer s(c.engine);
    EXPECT_EQ(s.Name(), "FakeDNS");
    EXPECT_TRUE(s.IsDisableCache());
    // Capture starts before the query, since the answer line is written while the query runs.
    testutil::LogCapture logs;
    auto r = testutil::Query(s, "x.test", c.option);
    EXPECT_EQ(testutil::Texts(r), c.ips);
    EXPECT_EQ(r.ttl, c.ttl);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err->Error();
      bool logged = false;
      // Only the start of the line is matched, up to the opening bracket, so the check holds for
      // one address as well as two.
      for (const auto& l : logs.Lines()) logged |= l.find("FakeDNS got answer: x.test -> [") != std::string::npos;
      EXPECT_TRUE(logged);
    } else {
      // Fatal, because the next line dereferences the error.
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err->Error().find(c.error), std::string::npos) << r.err->Error();
    }
  }
}

// A "fakedns" server waits for the engine feature: without one the core
// does not come up.
TEST(FakeDNSServer, CoreWithoutAnEngineDoesNotStart) {
  app::LinkAll();
  core::Config c;
  // The config holds a dispatcher and the DNS app but nothing that supplies a fake-DNS engine,
  // which leaves that one dependency open.
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  Config dns;
  NameServer ns;
  // The server is chosen by the domain text "fakedns" in the address field, not by an IP address.
  ns.mutable_address()->mutable_address()->set_domain("fakedns");
  *dns.add_name_server() = ns;
  *c.add_app() = *common::serial::ToTypedMessage(&dns);
  auto inst = core::Instance::NewWithContext(Context(), c);
  // The refusal may come from building the instance or from starting it. Either error is taken,
  // and the text below decides whether it is the right one.
  error e = inst.ok() ? (*inst)->Start() : inst.err();
  ASSERT_TRUE(e);
  EXPECT_NE(e->Error().find("not all dependencies are resolved."), std::string::npos) << e->Error();
}

}  // namespace
}  // namespace korrin::app::dns

/*
 * Tests how a core instance is built from its configuration, started, closed and used to dial.
 * Test features are made by one registered factory that reads the wanted kind from a config
 * message, and several of them write their start and close calls to a shared journal, so the order
 * of events can be compared. Features that wait for others are checked when those are present,
 * missing or added later. The dialing tests send data through a fake dispatcher built on pipes.
 * Some tests also touch process-wide state, such as the dialer's DNS client, and have to put back
 * what they change.
 */
#include "core/core.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/buf/buf.h"
#include "common/common.h"
#include "common/ctx/cone.h"
#include "common/errors/errors.h"
#include "common/protocol/headers.pb.h"
#include "common/serial/typed_message.h"
#include "common/task/pool.h"
#include "features/dns/dns.h"
#include "features/dns/localdns/client.h"
#include "features/outbound/outbound.h"
#include "features/policy/manager.h"
#include "features/routing/dispatcher.h"
#include "features/routing/routing.h"
#include "features/stats/stats.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/dns_skip_list.h"
#include "transport/pipe/pipe.h"

namespace korrin::core {
namespace {

using features::FeatureType;
using features::TypeOf;

// Every test feature records what happened to it, in order, here.
std::vector<std::string>& Journal() {
  // One list for the whole process. It outlives single tests, so the fixture clears it before each
  // one.
  static std::vector<std::string> j;
  return j;
}

// Its name identifies it in the journal, and the type is passed in, so the same class could be
// registered under different feature types.
class Probe final : public features::Feature {
 public:
  Probe(std::string name, FeatureType t, bool fail_start = false)
      : name_(std::move(name)), type_(t), fail_start_(fail_start) {}
  error Start() override {
    // Recorded before the result is known, so a start that fails appears in the journal too.
    Journal().push_back("start " + name_);
    return fail_start_ ? MakeError("cannot start " + name_) : nullptr;
  }
  error Close() override {
    Journal().push_back("close " + name_);
    return nullptr;
  }
  FeatureType Type() const override { return type_; }

 private:
  std::string name_;
  FeatureType type_;
  bool fail_start_;
};

class FakePolicy final : public features::policy::Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override {
    Journal().push_back("close policy");
    return nullptr;
  }
  features::policy::Session ForLevel(std::uint32_t) override { return {}; }
  features::policy::System ForSystem() override { return {}; }
};

// A feature that no default covers.
class FakeEngine final : public features::dns::FakeDNSEngine {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::string GetDomainFromFakeDNS(const common::net::Address&) override { return {}; }
  std::vector<common::net::Address> GetFakeIPForDomain(const std::string&) override { return {}; }
};

class FakeDns final : public features::dns::Client {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  features::dns::LookupResult LookupIP(const std::string&, const features::dns::IPOption&) override {
    return {};
  }
};

// Answers each flow with "<destination> " before every buffer it gets, on a
// task of its own; remembers whether the flow's context carried the instance.
class PrefixDispatcher final : public features::routing::Dispatcher {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // Builds two pipes and gives the caller the far ends, the reader of the replies and the writer
  // of the requests. The near ends go to a task that runs until the request side ends or fails.
  Result<transport::Link> Dispatch(const Context& ctx,
                                   const common::net::Destination& dest) override {
    // Recorded because callers may dial with a bare context; whoever calls the dispatcher has to
    // attach the instance first.
    saw_instance = FromContext(ctx) != nullptr;
    auto [up_r, up_w] = transport::pipe::New();
    auto [down_r, down_w] = transport::pipe::New();
    // The pipe ends are captured by value, which keeps them usable after this call returns.
    common::task::Go([r = up_r, w = down_w, prefix = dest.String() + " "] {
      for (;;) {
        auto got = r->ReadMultiBuffer();
        // Data is handled before the error is looked at, because one read can return both.
        for (auto& b : got.mb) {
          // Prefix and payload go into one buffer. As separate buffers they would reach a datagram
          // reader as two packets.
          auto out = common::buf::New();
          out->Write({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
          out->Write(b->Bytes());
          common::buf::MultiBuffer mb;
          mb.push_back(std::move(out));
          (void)w->WriteMultiBuffer(std::move(mb));
        }
        common::buf::ReleaseMulti(got.mb);
        if (got.err) break;
      }
      (void)w->Close();
    });
    return transport::Link{down_r, up_w};
  }
  error DispatchLink(const Context&, const common::net::Destination&, transport::Link) override {
    return nullptr;
  }
  std::atomic<bool> saw_instance{false};
};

// The app messages of these tests: SecurityConfig's type picks what to make.
enum Kind {
  // These numbers travel in the message's type field and are turned back into an integer by the
  // factory. One that its switch does not name yields an ordinary probe.
  kProbe = 0,
  kFailingStart = 2,
  kPolicy = 3,
  kNeedsDns = 4,
  kNeedsDnsOptional = 5,
  kDispatcher = 6,
  kDns = 7,
};

// Borrowing an existing message type spares the tests a message definition of their own.
common::serial::TypedMessage App(Kind k) {
  common::protocol::SecurityConfig c;
  c.set_type(static_cast<common::protocol::SecurityType>(k));
  return *common::serial::ToTypedMessage(&c);
}

class CoreInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registered once for the suite, because the registration belongs to the process and not to a
    // single instance.
    common::Must(common::RegisterConfig<common::protocol::SecurityConfig>(
        [](const Context& ctx, const google::protobuf::Message& m) -> Result<common::ObjectPtr> {
          int& n = ProbeCount();
          auto kind = static_cast<const common::protocol::SecurityConfig&>(m).type();
          // The counter advances for every kind, even those that ignore the name, so pN is the
          // feature at position N in the configuration as long as a test builds one instance.
          std::string name = "p" + std::to_string(n++);
          switch (static_cast<int>(kind)) {
            case kPolicy:
              return common::ObjectPtr(std::make_shared<FakePolicy>());
            case kDispatcher:
              return common::ObjectPtr(std::make_shared<PrefixDispatcher>());
            case kDns:
              return common::ObjectPtr(std::make_shared<FakeDns>());
            case kFailingStart:
              return common::ObjectPtr(std::make_shared<Probe>(name, TypeOf<Probe>(), true));
            case kNeedsDns:
            case kNeedsDnsOptional: {
              // Waits for the fake DNS engine because no default supplies it. A feature with a
              // default would be resolved during creation, and the missing case could not be
              // shown.
              auto cb = [](std::shared_ptr<features::dns::FakeDNSEngine>) {
                Journal().push_back("resolved dns");
              };
              // Both forms call back once the engine is there. They differ when it is not: a
              // required one makes creation fail, an optional one does not.
              error e = static_cast<int>(kind) == kNeedsDns
                            ? RequireFeatures<features::dns::FakeDNSEngine>(ctx, cb)
                            : OptionalFeatures<features::dns::FakeDNSEngine>(ctx, cb);
              if (e) return e;
              return common::ObjectPtr(std::make_shared<Probe>(name, TypeOf<Probe>()));
            }
            default:
              return common::ObjectPtr(std::make_shared<Probe>(name, TypeOf<Probe>()));
          }
        }));
  }
  // Names restart at p0 in every test, whatever ran before in the process.
  static int& ProbeCount() {
    static int n = 0;
    return n;
  }
  void SetUp() override {
    Journal().clear();
    ProbeCount() = 0;
  }
};

// Tells which of the four feature types with defaults are present, in the fixed order of the list.
std::vector<FeatureType> Types(const Instance& inst) {
  std::vector<FeatureType> out;
  for (auto t : {TypeOf<features::dns::Client>(), TypeOf<features::policy::Manager>(),
                 TypeOf<features::routing::Router>(), TypeOf<features::stats::Manager>()}) {
    if (inst.GetFeature(t)) out.push_back(t);
  }
  return out;
}

TEST_F(CoreInstance, DefaultDnsClientDialsThroughTheDialPathsChecks) {
  auto inst = Instance::NewWithContext(Context(), Config());
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  auto local = std::dynamic_pointer_cast<features::dns::localdns::Client>(
      (*inst)->GetFeature<features::dns::Client>());
  ASSERT_NE(local, nullptr);
  std::uint8_t loopback[] = {127, 0, 0, 1};
  // The skip list is shared by the whole process.
  transport::internet::PublishSkippedDNSServers({{common::net::IPAddress(loopback), ""}});
  Result<int> fd = local->DialNameServer("udp", "127.0.0.1:53");
  // Emptied before the assertions, since a failing ASSERT leaves the function at once and the
  // entry would stay for later tests.
  transport::internet::PublishSkippedDNSServers({});
  ASSERT_FALSE(fd.ok());
  // The refusal names the skip list, which proves that the default client's dial goes through the
  // same check as other system dials.
  EXPECT_EQ(fd.err()->Error(), "features/dns/localdns: skipped DNS server 127.0.0.1:53");
}

TEST_F(CoreInstance, DefaultsFillWhatTheConfigLeavesOut) {
  auto inst = Instance::NewWithContext(Context(), Config());
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  // An empty configuration still ends with DNS, policy, routing and statistics.
  EXPECT_EQ(Types(**inst).size(), 4u);
  EXPECT_NE(std::dynamic_pointer_cast<features::dns::localdns::Client>(
                (*inst)->GetFeature<features::dns::Client>()),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<features::policy::DefaultManager>(
                (*inst)->GetFeature<features::policy::Manager>()),
            nullptr);
  EXPECT_EQ(Version(), "26.10.31");

  Config c;
  *c.add_app() = App(kPolicy);
  auto with_policy = Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(with_policy.ok());
  EXPECT_NE(std::dynamic_pointer_cast<FakePolicy>(
                (*with_policy)->GetFeature<features::policy::Manager>()),
            nullptr);  // DefaultManager stays out
}

TEST_F(CoreInstance, ResolutionsRunWhenTheirFeaturesArrive) {
  Config c;
  *c.add_app() = App(kNeedsDns);
  // Creation itself reports the unmet requirement, so the caller gets an error and no half-built
  // instance.
  auto missing = Instance::NewWithContext(Context(), c);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err()->Error(), "core: not all dependencies are resolved.");
  // The features made before the failure were closed again.
  EXPECT_NE(std::find(Journal().begin(), Journal().end(), "close p0"), Journal().end());

  Config opt;
  *opt.add_app() = App(kNeedsDnsOptional);
  auto inst = Instance::NewWithContext(Context(), opt);
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  // Drops the entries from creation, so that the comparison below shows only what adding the
  // engine causes.
  Journal().clear();
  // The callback runs inside this call, before it returns.
  EXPECT_EQ((*inst)->AddFeature(std::make_shared<FakeEngine>()), nullptr);
  EXPECT_EQ(Journal(), std::vector<std::string>{"resolved dns"});

  // All present: the callback runs before RequireFeatures returns, its error returned.
  Context ctx = ToContext(Context(), *inst);
  error e = RequireFeatures<features::dns::Client, features::policy::Manager>(
      ctx, [](std::shared_ptr<features::dns::Client> d, std::shared_ptr<features::policy::Manager> p) {
        // The callback reports through its error: "ran" can come back only if it was called and
        // both pointers were set.
        return d && p ? MakeError("ran") : nullptr;
      });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "ran");
  // A context without an instance is a programming error here and ends the process; it is not
  // reported as an error value.
  EXPECT_DEATH(RequireFeatures<features::dns::Client>(Context(), [](auto) {}), "X is not in context.");
}

TEST_F(CoreInstance, StartCloseAndLateFeatures) {
  Config c;
  *c.add_app() = App(kProbe);
  *c.add_app() = App(kFailingStart);
  *c.add_app() = App(kProbe);
  auto inst = Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  error e = (*inst)->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e->Error().find("cannot start"), std::string::npos);
  // A failed start does not undo itself. The instance counts as running, p0 stays started, and the
  // caller has to close it.
  EXPECT_TRUE((*inst)->IsRunning());
  EXPECT_EQ(Journal(), (std::vector<std::string>{"start p0", "start p1"}));  // the third never started

  // A feature added while running starts at once and is closed with the instance.
  auto late = std::make_shared<Probe>("late", TypeOf<Probe>());
  EXPECT_EQ((*inst)->AddFeature(late), nullptr);
  // The lookup by type finds a configured probe instead of the late one.
  EXPECT_NE((*inst)->GetFeature<Probe>(), late);  // not in the list
  Journal().clear();
  EXPECT_EQ((*inst)->Close(), nullptr);
  EXPECT_FALSE((*inst)->IsRunning());
  // Closing covers p1, whose start failed, and p2, which was never started, so a feature's Close
  // must cope with both. The late one comes last.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"close p0", "close p1", "close p2", "close late"}));
  Journal().clear();
  EXPECT_EQ((*inst)->Close(), nullptr);
  EXPECT_EQ(Journal().size(), 3u);  // every registered feature closed again, the late one once
}

TEST_F(CoreInstance, ConeValueAndContexts) {
  ::setenv("korrin.cone.disabled", "TRUE", 1);
  auto inst = Instance::NewWithContext(Context(), Config());
  ASSERT_TRUE(inst.ok());
  // The variable is compared exactly: "TRUE" leaves cone on, and only the lower-case "true" below
  // turns it off.
  EXPECT_TRUE(common::ctx::ConeFromContext((*inst)->ctx()));
  ::setenv("korrin.cone.disabled", "true", 1);
  auto off = Instance::NewWithContext(Context(), Config());
  EXPECT_FALSE(common::ctx::ConeFromContext((*off)->ctx()));
  ::unsetenv("korrin.cone.disabled");

  auto [cancellable, cancel] = common::context::WithCancel(ToContext(Context(), *inst));
  // Keeps the instance but drops the parent's cancellation, for work that must outlive the request
  // it came from.
  Context detached = ToBackgroundDetachedContext(cancellable);
  cancel();
  EXPECT_EQ(detached.Err(), nullptr);
  EXPECT_EQ(MustFromContext(detached), *inst);
  // Without an instance this lookup answers null, so it suits callers that can do without one.
  EXPECT_EQ(FromContext(Context()), nullptr);
}

// Does a single read of up to 256 bytes and cuts the text to what arrived. It does not loop, so a
// reply has to fit in one read.
std::string ReadOnce(common::net::Conn& c) {
  std::string out(256, '\0');
  io::IOResult r = c.Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_EQ(r.err, nullptr);
  out.resize(r.n);
  return out;
}

// A view without a copy: the text must outlive the call that uses it, which string literals do.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(CoreInstance, DialGoesThroughTheDispatcher) {
  Config c;
  *c.add_app() = App(kDispatcher);
  auto inst = Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  auto dispatcher = std::dynamic_pointer_cast<PrefixDispatcher>(
      (*inst)->GetFeature<features::routing::Dispatcher>());
  ASSERT_NE(dispatcher, nullptr);

  common::net::Destination tcp{common::net::DomainAddress("probe.example"),
                               common::net::Port(443), common::net::TCP};
  auto conn = Dial(Context(), **inst, tcp);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  // Dial was given an empty context, so it must have added the instance itself.
  EXPECT_TRUE(dispatcher->saw_instance);
  ASSERT_EQ((*conn)->Write(Bytes("hello")).err, nullptr);
  EXPECT_EQ(ReadOnce(**conn), "tcp:probe.example:443 hello");
  // A byte stream: a short read leaves the rest for the next.
  ASSERT_EQ((*conn)->Write(Bytes("again")).err, nullptr);
  std::string part(4, '\0');
  // Takes "tcp:" and leaves "probe.example:443 again" for the next read.
  ASSERT_EQ((*conn)->Read({reinterpret_cast<std::uint8_t*>(part.data()), 4}).n, 4u);
  EXPECT_EQ(part + ReadOnce(**conn), "tcp:probe.example:443 again");
  EXPECT_EQ((*conn)->Close(), nullptr);

  // Datagrams: one per read, cut to the space given.
  common::net::Destination udp{common::net::ParseAddress("192.0.2.53"), common::net::Port(53),
                               common::net::UDP};
  auto dgram = Dial(Context(), **inst, udp);
  ASSERT_TRUE(dgram.ok());
  ASSERT_EQ((*dgram)->Write(Bytes("q1")).err, nullptr);
  EXPECT_EQ(ReadOnce(**dgram), "udp:192.0.2.53:53 q1");
  ASSERT_EQ((*dgram)->Write(Bytes("q2")).err, nullptr);
  std::string cut(3, '\0');
  // Asks for 3 bytes of a 20-byte reply. Unlike the stream above, the remainder is not kept.
  ASSERT_EQ((*dgram)->Read({reinterpret_cast<std::uint8_t*>(cut.data()), 3}).n, 3u);
  EXPECT_EQ(cut, "udp");
  ASSERT_EQ((*dgram)->Write(Bytes("q3")).err, nullptr);
  EXPECT_EQ(ReadOnce(**dgram), "udp:192.0.2.53:53 q3");  // the rest of q2 was dropped
  EXPECT_EQ((*dgram)->Close(), nullptr);
  // Closing ends the dispatcher's tasks; they must not run on into exit.
  common::task::DefaultPool().WaitIdle();
}

TEST_F(CoreInstance, DialWithoutDispatcher) {
  auto inst = Instance::NewWithContext(Context(), Config());
  ASSERT_TRUE(inst.ok());
  common::net::Destination d{common::net::ParseAddress("192.0.2.1"), common::net::Port(80),
                             common::net::TCP};
  // The missing dispatcher does not stop creation, because no default stands in for it and none is
  // demanded. The error appears only when something dials.
  auto conn = Dial(Context(), **inst, d);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err()->Error(), "core: routing.Dispatcher is not registered in Korrin core");
}

TEST_F(CoreInstance, InitialisationHandsDnsAndOutboundsToTheDialer) {
  Config c;
  *c.add_app() = App(kDns);
  auto inst = Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  auto dns = (*inst)->GetFeature<features::dns::Client>();
  ASSERT_NE(dns, nullptr);
  // Creation publishes the instance's DNS client in a slot shared by the process, where the system
  // dialer finds it.
  EXPECT_EQ(transport::internet::SystemDNSClient(), dns);
  EXPECT_EQ(transport::internet::SystemOutboundManager(), nullptr);  // none registered
  // A second instance takes the slot over; closing the first leaves it be.
  auto second = Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(second.ok());
  auto dns2 = (*second)->GetFeature<features::dns::Client>();
  EXPECT_EQ(transport::internet::SystemDNSClient(), dns2);
  // Closing must compare the slot with its own client before emptying it. Otherwise closing an old
  // instance would take DNS away from the one still running.
  EXPECT_EQ((*inst)->Close(), nullptr);
  EXPECT_EQ(transport::internet::SystemDNSClient(), dns2);
  // Closing the instance that holds it empties the slot, so that its client
  // (with its cache timers) does not live on until the process exits.
  EXPECT_EQ((*second)->Close(), nullptr);
  EXPECT_EQ(transport::internet::SystemDNSClient(), nullptr);
}

}  // namespace
}  // namespace korrin::core

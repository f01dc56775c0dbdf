/*
 * Checks how the inbound and outbound managers keep handlers by tag, how handlers are built from
 * typed settings, how config formats are registered, and how an outbound handler ends a flow. Fake
 * handlers carry just a tag, or run callbacks that look back into their manager, so order, lookup
 * and locking show without a network. In the dispatch tests a PortRange message serves as the
 * config of EndingProxy: its From number picks the error Process returns. What the handler makes
 * of that error is then read at the test's ends of two pipes and in an Originator. The config type
 * is registered during static initialisation, so it is known before a test builds a handler.
 */
#include <gtest/gtest.h>

#include "app/all.h"
#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/net/port.pb.h"
#include "common/session/session.h"
#include "app/proxyman/inbound/inbound.h"
#include "app/proxyman/outbound/outbound.h"
#include "common/net/network.pb.h"
#include "common/serial/typed_message.h"
#include "core/config_format.h"
#include "core/core.h"
#include "testutil/flow_core.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::proxyman {
namespace {

namespace net = common::net;

// Start and Close succeed and Dispatch drops its link, so a test that uses this handler sees just
// the manager's own bookkeeping of tags.
class FakeOutbound final : public features::outbound::Handler {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  void Dispatch(const Context&, transport::Link) override {}
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

 private:
  std::string tag_;
};

// The first handler added becomes the default and stays so while others come in. Select treats its
// arguments as tag prefixes and returns the matching tags sorted.
TEST(OutboundManagerTest, DefaultRemoveAndSelect) {
  outbound::Manager m;
  Context ctx;
  EXPECT_FALSE(m.GetDefaultHandler());
  auto proxy = std::make_shared<FakeOutbound>("proxy");
  ASSERT_FALSE(m.AddHandler(ctx, proxy));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOutbound>("proxy-2")));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOutbound>("direct")));
  EXPECT_EQ(m.GetDefaultHandler(), proxy);
  // A tag already in use is refused by name, and the refused handler must leave the default as it
  // was.
  error dup = m.AddHandler(ctx, std::make_shared<FakeOutbound>("direct"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Error(), "app/proxyman/outbound: existing tag found: direct");
  EXPECT_EQ(m.GetDefaultHandler(), proxy);

  EXPECT_EQ(m.Select({"pro"}), (std::vector<std::string>{"proxy", "proxy-2"}));
  // Added last but listed first, because '3' sorts before 'x': the order comes from the tags, not
  // from the time of adding. Asking for the same prefix again also shows that an earlier answer is
  // not reused once the set of handlers has changed.
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOutbound>("pro3")));
  EXPECT_EQ(m.Select({"pro"}), (std::vector<std::string>{"pro3", "proxy", "proxy-2"}));
  // The empty prefix matches the four tags present (proxy, proxy-2, direct, pro3), while an empty
  // list of prefixes matches nothing.
  EXPECT_EQ(m.Select({""}).size(), 4u);
  EXPECT_TRUE(m.Select({}).empty());

  // An empty tag is an error, but removing a tag that is not there counts as success. The inbound
  // manager differs: it reports an unknown tag too.
  EXPECT_EQ(m.RemoveHandler(ctx, ""), common::ErrNotEnoughInfo());
  EXPECT_FALSE(m.RemoveHandler(ctx, "absent"));
  ASSERT_FALSE(m.RemoveHandler(ctx, "proxy"));
  // Removing the default leaves none, although proxy-2, direct and pro3 are still registered. The
  // next handler added takes the place.
  EXPECT_FALSE(m.GetDefaultHandler());
  auto next = std::make_shared<FakeOutbound>("next");
  ASSERT_FALSE(m.AddHandler(ctx, next));
  EXPECT_EQ(m.GetDefaultHandler(), next);
}

// Handlers whose Start and Close run a callback: a handler's own start may
// look its manager up, so the managers must not hold their lock around it.
struct Calls {
  std::string tag;
  // Either callback may be left out. Calling an empty std::function throws, so Start and Close
  // check first and report success without one.
  std::function<error()> onStart;
  std::function<void()> onClose;
  error Start() const { return onStart ? onStart() : nullptr; }
  error Close() const {
    if (onClose) onClose();
    return nullptr;
  }
};

class CallingOutbound final : public features::outbound::Handler {
 public:
  explicit CallingOutbound(Calls c) : c_(std::move(c)) {}
  std::string Tag() const override { return c_.tag; }
  void Dispatch(const Context&, transport::Link) override {}
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return c_.Start(); }
  error Close() override { return c_.Close(); }

 private:
  Calls c_;
};

class CallingInbound final : public features::inbound::Handler {
 public:
  explicit CallingInbound(Calls c) : c_(std::move(c)) {}
  std::string Tag() const override { return c_.tag; }
  common::serial::TypedMessage ReceiverSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return c_.Start(); }
  error Close() override { return c_.Close(); }

 private:
  Calls c_;
};

// The callbacks call into the manager that is running them and fail if a handler they expect is
// not found. A manager that held a non-recursive lock around them would hang here.
TEST(ManagerTest, HandlersStartAndCloseOutsideTheManagersLock) {
  Context ctx;
  outbound::Manager out;
  std::vector<std::string> order;
  auto lookup = [&](const std::string& tag) {
    // The tag is captured by value because the parameter refers to a temporary string that is gone
    // when the callback runs. The callback wants both handlers listed, so registration has to be
    // complete before the first start.
    return [&, tag]() -> error {
      order.push_back(tag);
      return out.ListHandlers(ctx).size() == 2 && out.GetHandler("a")
                 ? nullptr
                 : common::errors::New("lost ", tag);
    };
  };
  auto outbound = [](Calls c) { return std::make_shared<CallingOutbound>(std::move(c)); };
  // The untagged handler is added first on purpose: the expected order below then cannot come from
  // the order of adding.
  ASSERT_FALSE(out.AddHandler(ctx, outbound({"", lookup("untagged")})));
  ASSERT_FALSE(out.AddHandler(ctx, outbound({"a", lookup("a")})));
  ASSERT_FALSE(out.Start());
  // Tagged handlers start before untagged ones.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "untagged"}));
  // Added to a running manager: started at once, its result returned.
  error late =
      out.AddHandler(ctx, outbound({"b", [] { return error(common::errors::New("refused")); }}));
  // The start error comes back through AddHandler with text put in front of it, hence the check of
  // the ending alone. The handler stays registered under "b" although its start failed, so a
  // caller that wants it gone has to remove it.
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Error().ends_with("refused")) << late->Error();
  EXPECT_TRUE(out.GetHandler("b"));
  EXPECT_FALSE(out.Close());

  inbound::Manager in;
  auto inbound = [](Calls c) { return std::make_shared<CallingInbound>(std::move(c)); };
  int closes = 0;
  // The start callback looks up its own tag and returns the lookup's error, so Start succeeds only
  // if the handler can be found while it starts. The close callback lists the handlers to show
  // that closing may use the manager as well.
  ASSERT_FALSE(in.AddHandler(ctx, inbound({"tun", [&] { return in.GetHandler(ctx, "tun").err(); },
                                           [&] {
                                             ++closes;
                                             (void)in.ListHandlers(ctx);
                                           }})));
  ASSERT_FALSE(in.Start());
  // The manager is already running, so this handler starts inside AddHandler. It has to be
  // registered before it is started, or its lookup of "dns" would fail the call.
  ASSERT_FALSE(
      in.AddHandler(ctx, inbound({"dns", [&] { return in.GetHandler(ctx, "dns").err(); }})));
  // Removing a handler also closes it. The count is checked before the manager's own Close, so the
  // one close can only come from the removal.
  EXPECT_FALSE(in.RemoveHandler(ctx, "tun"));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(in.Close());
}

// A settings message of the wrong type has to give an error from Handler::New that says which part
// was wrong, not a handler that fails later.
TEST(OutboundHandlerTest, CreationErrors) {
  app::LinkAll();
  core::Config c;
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  auto inst = core::Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  Context ctx = core::ToContext(Context(), *inst);

  core::OutboundHandlerConfig wrong_sender = testutil::Outbound("x", proxy::freedom::Config());
  // NetworkList is a valid message but not a SenderConfig, so it packs without trouble and is
  // refused only when the handler looks at its type.
  net::NetworkList not_sender;
  *wrong_sender.mutable_sender_settings() = *common::serial::ToTypedMessage(&not_sender);
  auto h = outbound::Handler::New(ctx, wrong_sender);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.err()->Error(), "app/proxyman/outbound: settings is not SenderConfig");

  // The sender settings are left as the helper made them, so creation gets as far as the proxy.
  // OutboundConfig configures an app of the instance above, and what it yields is not an outbound
  // proxy.
  core::OutboundHandlerConfig not_proxy = testutil::Outbound("x", om);
  auto np = outbound::Handler::New(ctx, not_proxy);
  ASSERT_FALSE(np.ok());
  EXPECT_EQ(np.err()->Error(), "app/proxyman/outbound: not an outbound handler");
}

TEST(InboundManagerTest, TagsAndErrors) {
  app::LinkAll();
  inbound::Manager m;
  Context ctx;
  auto miss = m.GetHandler(ctx, "tun");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.err()->Error(), "app/proxyman/inbound: handler not found: tun");
  // An unknown tag gives the same error as an empty one, unlike in the outbound manager, where
  // removing an absent tag succeeds.
  EXPECT_EQ(m.RemoveHandler(ctx, "tun"), common::ErrNotEnoughInfo());
  EXPECT_EQ(m.RemoveHandler(ctx, ""), common::ErrNotEnoughInfo());

  core::Config c;
  auto inst = core::Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  Context ictx = core::ToContext(Context(), *inst);
  core::InboundHandlerConfig bad;
  bad.set_tag("tun");
  // The same wrong message goes into both settings. The error names the receiver, which shows that
  // the receiver settings are checked before the proxy settings.
  net::NetworkList not_receiver;
  *bad.mutable_receiver_settings() = *common::serial::ToTypedMessage(&not_receiver);
  *bad.mutable_proxy_settings() = *common::serial::ToTypedMessage(&not_receiver);
  auto h = inbound::NewHandler(ictx, bad);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.err()->Error(), "app/proxyman/inbound: not a ReceiverConfig");

  // With a proper receiver in place, creation moves on to the proxy settings and fails there
  // instead.
  ReceiverConfig rc;
  *bad.mutable_receiver_settings() = *common::serial::ToTypedMessage(&rc);
  OutboundConfig not_inbound;
  *bad.mutable_proxy_settings() = *common::serial::ToTypedMessage(&not_inbound);
  auto ni = inbound::NewHandler(ictx, bad);
  ASSERT_FALSE(ni.ok());
  EXPECT_EQ(ni.err()->Error(), "app/proxyman/inbound: not an inbound proxy.");
}

// Names and extensions are matched without regard to case: "PB" and "protobuf" lead to the same
// entry, and "PROTOBUF" collides with it.
TEST(ConfigFormatTest, ProtobufLoaderAndRegistry) {
  const core::ConfigFormat* pb = core::FormatByExtension("PB");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb, core::FormatByName("protobuf"));
  EXPECT_EQ(core::RegisterConfigLoader({"PROTOBUF", {}, nullptr})->Error(),
            "core: PROTOBUF already registered.");
  // Extensions are taken in the order given: "x-test" is entered, then "pb" collides. The failure
  // does not undo the first one, so "x-test" remains in the registry with a null loader.
  EXPECT_EQ(core::RegisterConfigLoader({"Other", {"x-test", "pb"}, nullptr})->Error(),
            "core: pb already registered to Protobuf");
  EXPECT_TRUE(core::FormatByExtension("x-test"));  // registered before the failure

  core::Config want;
  want.add_outbound()->set_tag("direct");
  // Hands out the string in pieces no larger than the caller's span. The end is reported by a
  // separate call with a count of 0, so the last bytes never arrive together with EOF.
  struct Bytes final : io::Reader {
    std::string data;
    std::size_t off = 0;
    io::IOResult Read(std::span<std::uint8_t> p) override {
      if (off == data.size()) return {0, io::ErrEOF()};
      std::size_t n = std::min(p.size(), data.size() - off);
      std::memcpy(p.data(), data.data() + off, n);
      off += n;
      return {n, nullptr};
    }
  };
  auto good = std::make_shared<Bytes>();
  good->data = want.SerializeAsString();
  auto got = pb->Loader(std::shared_ptr<io::Reader>(good));
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->outbound(0).tag(), "direct");
  auto broken = std::make_shared<Bytes>();
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
  // parsing has to fail.
  broken->data = "\xff\xff\xff";
  EXPECT_FALSE(pb->Loader(std::shared_ptr<io::Reader>(broken)).ok());
  // The loader also accepts a value of another type at compile time, and has to turn it down with
  // an error at run time.
  auto other = pb->Loader(42);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.err()->Error(), "core: unknown type");
}

}  // namespace
}  // namespace korrin::app::proxyman

namespace korrin::app::proxyman {
namespace {

// A proxy that ends every flow with the error its config's From names.
class EndingProxy final : public common::Object, public korrin::proxy::Outbound {
 public:
  explicit EndingProxy(error e) : e_(std::move(e)) {}
  // Neither end of the link is touched here, so any closing or interrupting a test observes is the
  // handler's work.
  error Process(const Context&, transport::Link, transport::internet::Dialer&) override {
    return e_;
  }

 private:
  error e_;
};

// Kind 2 buries the closed-pipe error under another one, so a handler can recognise it only by
// looking at the cause. Kind 0, like any unlisted number, means an orderly end without error.
error EndingError(std::uint32_t kind) {
  switch (kind) {
    case 1: return io::ErrEOF();
    case 2: return common::errors::New("wrapped")->Base(transport::pipe::ErrPipeClosed());
    case 3: return common::errors::New("dial refused");
    default: return nullptr;
  }
}

// PortRange is used merely because it is a message with a number in it. The cast in the factory
// relies on the registry calling it with the type it was registered for.
const bool kEndingRegistered = [] {
  common::Must(common::RegisterConfig<net::PortRange>(
      [](const Context&, const google::protobuf::Message& m) -> Result<common::ObjectPtr> {
        return common::ObjectPtr(
            std::make_shared<EndingProxy>(EndingError(static_cast<const net::PortRange&>(m).from())));
      }));
  return true;
}();

// A null error is stored as the empty string, so an empty result means either no report or a
// report of no error.
struct Originator final : common::session::ErrorOriginator {
  void SubmitError(const error& e) override { got = e ? e->Error() : ""; }
  std::string got;
};

// Covers how the proxy's result is translated for the two sides. Success and EOF close the
// downlink in order; a closed pipe interrupts it but is not reported; another failure interrupts
// it and reaches the originator.
TEST(OutboundHandlerTest, ProxyEndFinishesTheLink) {
  (void)kEndingRegistered;
  core::Config c;
  auto inst = core::Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  Context ictx = core::ToContext(Context(), *inst);
  struct Case {
    std::uint32_t kind;
    error client_sees;  // what the inbound side reads once the flow ended
    std::string originator;
  };
  const std::vector<Case> cases = {
      {0, io::ErrEOF(), ""},
      {1, io::ErrEOF(), ""},
      {2, transport::pipe::ErrPipeClosed(), ""},
      {3, transport::pipe::ErrPipeClosed(),
       "app/proxyman/outbound: failed to process outbound traffic > tests/app/proxyman: dial refused"},
  };
  for (const auto& k : cases) {
    net::PortRange cfg;
    cfg.set_from(k.kind);
    auto h = outbound::Handler::New(ictx, testutil::Outbound("t", cfg));
    ASSERT_TRUE(h.ok()) << h.err()->Error();
    // The handler gets up_r and down_w. The test keeps the opposite ends, as the inbound side
    // would: it writes to up_w and reads from down_r.
    auto [up_r, up_w] = transport::pipe::New();
    auto [down_r, down_w] = transport::pipe::New();
    auto orig = std::make_shared<Originator>();
    Context ctx = common::session::ContextWithOutbounds(
        common::session::TrackedConnectionError(Context(), orig),
        {std::make_shared<common::session::Outbound>()});
    (*h)->Dispatch(ctx, transport::Link{up_r, down_w});
    // Reading returns once the downlink has ended. The originator's text is read right after with
    // no further wait, so the report must have been made by then.
    EXPECT_EQ(down_r->ReadMultiBuffer().err, k.client_sees) << k.kind;
    EXPECT_EQ(orig->got, k.originator) << k.kind;
    // The reader is always interrupted last.
    common::buf::MultiBuffer mb;
    // One byte is enough to make this a write with content. It has to fail even for kinds 0 and 1,
    // where the downlink ended in order.
    common::buf::MergeBytes(mb, std::vector<std::uint8_t>{1});
    EXPECT_EQ(up_w->WriteMultiBuffer(std::move(mb)), transport::pipe::ErrPipeClosed()) << k.kind;
  }
}

// The proxy used here ends flows without error, so a flow that reaches it gives an empty report
// and EOF. A flow that multiplexing refuses gives an error and an interrupted link, which tells
// the two ways apart.
TEST(OutboundHandlerTest, MultiplexingSettingsPickTheWayOfEachFlow) {
  (void)kEndingRegistered;
  core::Config c;
  auto inst = core::Instance::NewWithContext(Context(), c);
  ASSERT_TRUE(inst.ok());
  Context ictx = core::ToContext(Context(), *inst);
  auto make = [&](std::int32_t concurrency, const char* udp443) {
    net::PortRange cfg;
    cfg.set_from(0);  // the proxy ends each flow at once, orderly
    auto o = testutil::Outbound("t", cfg);
    SenderConfig sc;
    sc.mutable_multiplex_settings()->set_enabled(true);
    sc.mutable_multiplex_settings()->set_concurrency(concurrency);
    sc.mutable_multiplex_settings()->set_xudpproxyudp443(udp443);
    *o.mutable_sender_settings() = *common::serial::ToTypedMessage(&sc);
    auto h = outbound::Handler::New(ictx, o);
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns a handler
    // cannot do.
    EXPECT_TRUE(h.ok()) << h.err()->Error();
    return *h;
  };
  auto flow = [](outbound::Handler& h, net::Network n, std::uint16_t port) {
    auto [up_r, up_w] = transport::pipe::New();
    auto [down_r, down_w] = transport::pipe::New();
    auto orig = std::make_shared<Originator>();
    auto ob = std::make_shared<common::session::Outbound>();
    const std::uint8_t ip[4] = {10, 9, 9, 9};
    ob->Target = {net::IPAddress(ip), net::Port(port), n};
    h.Dispatch(common::session::ContextWithOutbounds(common::session::TrackedConnectionError(Context(), orig), {ob}),
               transport::Link{up_r, down_w});
    return std::make_pair(orig->got, down_r->ReadMultiBuffer().err);
  };
  // 0 means 8, written back into the settings.
  auto h = make(0, "reject");
  SenderConfig back;
  // The settings are read back from the handler, not from the message passed in, so the 8 is what
  // the handler itself stored.
  ASSERT_TRUE(back.ParseFromString(h->SenderSettings().value()));
  EXPECT_EQ(back.multiplex_settings().concurrency(), 8);
  // The text has to name the mux path, which shows the flow was refused there and not by the
  // proxy.
  auto [said, end] = flow(*h, net::UDP, 443);
  EXPECT_TRUE(said.ends_with("XUDP rejected UDP/443 traffic")) << said;
  EXPECT_NE(said.find("failed to process mux outbound traffic"), std::string::npos) << said;
  EXPECT_EQ(end, transport::pipe::ErrPipeClosed()) << "the link is interrupted";
  // A disabled manager (negative) and "skip" send the flow to the proxy itself.
  for (auto [concurrency, udp443, n, port] : {std::tuple{-1, "", net::TCP, 80}, std::tuple{8, "skip", net::UDP, 443}}) {
    // The second case is the same UDP/443 flow that "reject" refused above; with "skip" it ends
    // with EOF and no report.
    auto direct = make(concurrency, udp443);
    auto [s2, e2] = flow(*direct, n, static_cast<std::uint16_t>(port));
    EXPECT_EQ(s2, "") << concurrency;
    EXPECT_EQ(e2, io::ErrEOF()) << concurrency;
  }
}

}  // namespace
}  // namespace korrin::app::proxyman

/*
 * Drives DefaultDispatcher with small hand-written outbounds, managers and a router, and checks
 * which outbound a flow reaches and what is written about it. Flows enter by DispatchLink, where
 * the test supplies both pipe ends and reads the outbound's notes once the call returns, or by
 * Dispatch, where the test plays the inbound half on a fiber and talks to the outbound through the
 * returned link. Outcomes are read from the fields the outbounds fill, the access record's detour
 * and captured log lines. The fiber tests replace the process-wide task runtime, so they have to
 * put the old one back before their own runtime is destroyed.
 */
#include "app/dispatcher/default.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "common/buf/copy.h"
#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"
#include "testutil/log_capture.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::dispatcher {
namespace {

namespace net = common::net;
namespace session = common::session;

// Counts the flows it is given and notes the forced tag still in the context at that moment. It
// closes its writer and reads nothing, so a flow handed to it ends at once.
class RecordingOutbound final : public features::outbound::Handler {
 public:
  explicit RecordingOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  void Dispatch(const Context& ctx, transport::Link link) override {
    ++flows;
    forced_after = session::GetForcedOutboundTagFromContext(ctx);
    transport::CloseEnd(link.Writer.get());
  }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  int flows = 0;
  // Starts as "unset" so that a handler that was not called can be told from one that ran and
  // found an empty tag.
  std::string forced_after = "unset";

 private:
  std::string tag_;
};

// Looks handlers up in a map the test fills and keeps the default apart from it. An unknown tag
// gives null and not the default, so falling back or ending the flow is left to the dispatcher.
class Manager final : public features::outbound::Manager {
 public:
  std::map<std::string, std::shared_ptr<RecordingOutbound>> handlers;
  std::shared_ptr<RecordingOutbound> def;
  error AddHandler(const Context&, std::shared_ptr<features::outbound::Handler>) override {
    return nullptr;
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return def; }
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string& tag) override {
    auto it = handlers.find(tag);
    return it == handlers.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const Context&) override {
    return {};
  }
  error RemoveHandler(const Context&, const std::string&) override { return nullptr; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

class FixedRouter final : public features::routing::Router {
 public:
  // What PickRoute returns for each flow, and a test may change it between flows. The starting
  // value, ErrNotEnoughInfo, stands for "no rule matched", which the dispatcher does not log as a
  // failure; another error is logged.
  Result<std::shared_ptr<features::routing::Route>> answer = common::ErrNotEnoughInfo();
  error AddRule(const common::serial::TypedMessage&, bool) override { return nullptr; }
  std::vector<std::shared_ptr<features::routing::Route>> ListRule() override { return {}; }
  Result<std::shared_ptr<features::routing::Route>> PickRoute(
      const features::routing::Context&) override {
    return answer;
  }
  error RemoveRule(const std::string&) override { return nullptr; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

// The manager and router are shared with the dispatcher, so a test can change an answer or read a
// counter after Init has run.
struct Fixture {
  std::shared_ptr<Manager> ohm = std::make_shared<Manager>();
  std::shared_ptr<FixedRouter> router = std::make_shared<FixedRouter>();
  DefaultDispatcher d;
  Fixture() {
    for (const char* t : {"proxy", "direct"}) ohm->handlers[t] = std::make_shared<RecordingOutbound>(t);
    // The default is the same object as handlers["proxy"], so its counter covers flows that reach
    // it by either way.
    ohm->def = ohm->handlers["proxy"];
    d.Init(ohm, router, nullptr, nullptr);
  }
  // Routes one flow from inbound "tun"; the access record's detour.
  std::string Flow(Context ctx) {
    // Each flow gets its own inbound and access record, so the detour returned below belongs to
    // this flow even when the caller passes the same context twice.
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "tun";
    ctx = session::ContextWithInbound(ctx, in);
    auto access = std::make_shared<common::log::AccessMessage>();
    ctx = common::log::ContextWithAccessMessage(ctx, access);
    // Both ends of one pipe make up the link. That is enough here, since the outbound of these
    // tests closes the writer and does not wait for data.
    auto [r, w] = transport::pipe::New();
    // No error is expected even when the forced tag names no handler: DispatchLink ends such a
    // flow and logs it, but still returns null.
    EXPECT_FALSE(d.DispatchLink(ctx, {net::ParseAddress("1.2.3.4"), net::Port(80), net::TCP},
                                transport::Link{r, w}));
    // Read straight after the call, so the dispatcher must have filled in the detour by the time
    // DispatchLink returns.
    return access->detour;
  }
};

// The arrow in the detour tells how the outbound was chosen: "==>" for a forced tag, ">>" for the
// default.
TEST(DispatcherTest, ForcedTagWinsOnceAndDetoursAreNamed) {
  Fixture f;
  testutil::LogCapture log(common::log::Info);
  // Flow takes the context by value, yet the second call below must no longer find the tag. So
  // taking the tag has to clear state that copies of the context share, not a field of one copy.
  Context ctx = session::SetForcedOutboundTagToContext(Context(), "direct");
  EXPECT_EQ(f.Flow(ctx), "tun ==> direct");
  EXPECT_EQ(f.ohm->handlers["direct"]->flows, 1);
  // The tag is already gone when the handler runs, so a flow the handler might start from this
  // context would not be forced again.
  EXPECT_EQ(f.ohm->handlers["direct"]->forced_after, "");
  // The same context routes normally now: no route, so the default.
  EXPECT_EQ(f.Flow(ctx), "tun >> proxy");
  // Counted and not just searched for: the forced flow must not add a default line, so two flows
  // give exactly one. The router's ErrNotEnoughInfo must add no failure line.
  int defaults = 0, errors = 0;
  for (const auto& l : log.Lines()) {
    defaults += l.find("default route for tcp:1.2.3.4:80") != std::string::npos;
    errors += l.find("failed to pick route") != std::string::npos;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(errors, 0);
}

// Covers three ways for a choice to go wrong: a forced tag without a handler, a router that fails,
// and a destination that is not valid.
TEST(DispatcherTest, MissingHandlersEndTheFlow) {
  Fixture f;
  testutil::LogCapture log(common::log::Info);
  Context ctx = session::SetForcedOutboundTagToContext(Context(), "nowhere");
  f.Flow(ctx);
  EXPECT_EQ(f.ohm->def->flows, 0);  // the default is not tried
  // A real router error, unlike ErrNotEnoughInfo, is logged, but the flow still goes to the
  // default.
  f.router->answer = error(common::errors::New("broken"));
  // A new context carries no forced tag, so this flow does reach the router.
  EXPECT_EQ(f.Flow(Context()), "tun >> proxy");
  bool forced = false, failed = false;
  for (const auto& l : log.Lines()) {
    forced |= l.find("non existing tag for platform initialized detour: nowhere") != std::string::npos;
    failed |= l.find("failed to pick route for tcp:1.2.3.4:80") != std::string::npos;
  }
  EXPECT_TRUE(forced);
  EXPECT_TRUE(failed);
  // The link is empty as well, so the destination has to be refused before either end of the link
  // is used.
  EXPECT_EQ(f.d.DispatchLink(Context(), net::Destination{}, {})->Error(),
            "app/dispatcher: Dispatcher: Invalid destination.");
}


// Takes the first bytes the flow delivers and what the context says of it.
class SniffedOutbound final : public features::outbound::Handler {
 public:
  std::string Tag() const override { return "proxy"; }
  void Dispatch(const Context& ctx, transport::Link link) override {
    // The last outbound in the list is the one of this flow. The list must not be empty and the
    // content must be set: the dispatcher has to provide the first before it calls the handler,
    // the test's context brings the second.
    auto ob = session::OutboundsFromContext(ctx).back();
    target = ob->Target.String();
    // An invalid route target becomes an empty string, so the case table can write "no separate
    // route target" as "".
    route_target = ob->RouteTarget.IsValid() ? ob->RouteTarget.String() : "";
    protocol = session::ContentFromContext(ctx)->Protocol;
    // One read is enough because the test writes its bytes as a single buffer. After sniffing,
    // that buffer has to come back whole from what the sniffer kept.
    auto r = link.Reader->ReadMultiBuffer();
    for (const auto& b : r.mb) received.append(reinterpret_cast<const char*>(b->Bytes().data()), b->Len());
    transport::CloseEnd(link.Writer.get());
  }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::string target, route_target, protocol, received;
};

// Hands every flow to one handler, as the default.
class OneHandler final : public features::outbound::Manager {
 public:
  explicit OneHandler(std::shared_ptr<features::outbound::Handler> h) : h_(std::move(h)) {}
  error AddHandler(const Context&, std::shared_ptr<features::outbound::Handler>) override {
    return nullptr;
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return h_; }
  // No tag is known here, so flows reach the handler through GetDefaultHandler alone.
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string&) override {
    return nullptr;
  }
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const Context&) override {
    return {};
  }
  error RemoveHandler(const Context&, const std::string&) override { return nullptr; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

 private:
  std::shared_ptr<features::outbound::Handler> h_;
};

// Sends back every byte of its flow from where it runs.
class EchoOutbound final : public features::outbound::Handler {
 public:
  std::string Tag() const override { return "proxy"; }
  void Dispatch(const Context&, transport::Link link) override {
    // Noted on entry, before the copy can block, so it names the worker on which the outbound half
    // started. It stays empty if the handler is not called.
    worker = common::fiber::CurrentWorkerIndex();
    (void)common::buf::Copy(*link.Reader, *link.Writer);
    // Copy returns when the inbound half closes its writer. Closing this end then ends the inbound
    // half's read loop, which would otherwise wait for more bytes.
    transport::CloseEnd(link.Writer.get());
  }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::optional<std::size_t> worker;
};

// A program that spreads its flows (the test gateway) gets each flow's
// outbound half on the worker after its inbound half's, and the pipes carry
// every byte between the two; otherwise both halves share one worker.
TEST(DispatcherTest, SpreadFlowsPutTheOutboundHalfOnTheNextWorker) {
  common::fiber::Options o;
  // The inbound half runs on worker 1, so three workers leave a different one after it: 2 is
  // expected when flows are spread, 1 when they are not.
  o.workers = 3;
  common::fiber::Runtime rt(o);
  // Declared after rt and so destroyed before it: the global pointer goes back to the saved
  // runtime while rt still exists, also when an ASSERT leaves the test early.
  struct Restore {
    common::fiber::Runtime* saved = common::task::TaskRuntime();
    ~Restore() {
      common::task::UseRuntime(saved);
      common::task::SpreadFlows(false);
    }
  } restore;
  common::task::UseRuntime(&rt);
  std::string sent(300000, '\0');
  // The second term shifts the pattern slowly. With i * 7 alone it would repeat after 256 bytes;
  // here byte 0 is 0 and byte 256 is 1792 + 1, which is 1 in one byte. A lost or swapped block
  // therefore shows up in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "spread" : "not spread");
    common::task::SpreadFlows(spread);
    auto echo = std::make_shared<EchoOutbound>();
    DefaultDispatcher d;
    d.Init(std::make_shared<OneHandler>(echo), std::make_shared<FixedRouter>(), nullptr, nullptr);
    std::string back;
    auto inbound = rt.SpawnOn(1, [&] {
      auto link = d.Dispatch(Context(), {net::ParseAddress("1.2.3.4"), net::Port(80), net::TCP});
      // A failed ASSERT leaves just this lambda, not the test. The checks after Join then fail
      // too, because nothing has been added to back.
      ASSERT_TRUE(link.ok());
      // Writing gets a fiber of its own so that reading goes on meanwhile. If the pipes hold less
      // than the 300000 bytes, writing everything first would block this half and the echo on each
      // other.
      auto writer = rt.Spawn([&] {
        // Thirty writes of 10000 bytes. The min in the span matters once the size is no longer a
        // multiple of the step: it keeps the last piece inside the string.
        for (std::size_t at = 0; at < sent.size(); at += 10000) {
          common::buf::MultiBuffer mb;
          common::buf::MergeBytes(mb,
                                  std::span(reinterpret_cast<const std::uint8_t*>(sent.data()) + at,
                                            std::min<std::size_t>(10000, sent.size() - at)));
          if (error e = link->Writer->WriteMultiBuffer(std::move(mb))) {
            ADD_FAILURE() << e->Error();
            break;
          }
        }
        // This close ends the Copy in the echo, which then closes the way back and so ends the
        // read loop below.
        transport::CloseEnd(link->Writer.get());
      });
      ASSERT_TRUE(writer.ok());
      // The bytes are taken before the error is looked at, since one read may bring both. Any
      // error ends the loop, and the comparison with sent tells a full echo from one cut short.
      for (;;) {
        auto r = link->Reader->ReadMultiBuffer();
        for (const auto& b : r.mb)
          back.append(reinterpret_cast<const char*>(b->Bytes().data()), b->Len());
        common::buf::ReleaseMulti(r.mb);
        if (r.err) break;
      }
      // The writer fiber uses link and sent by reference, so it must have finished before this
      // lambda returns and link goes away.
      writer->Join();
    });
    ASSERT_TRUE(inbound.ok());
    inbound->Join();
    EXPECT_EQ(back.size(), sent.size());
    // Compared as a bool so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(back == sent);
    EXPECT_EQ(echo->worker, std::optional<std::size_t>(spread ? 2 : 1));
  }
}

// Fails as a library may: with anything but an error value.
class ThrowingOutbound final : public features::outbound::Handler {
 public:
  std::string Tag() const override { return "proxy"; }
  // The link is dropped unclosed as the exception leaves, so whatever the inbound half sees is the
  // work of the dispatcher's own handling.
  void Dispatch(const Context&, transport::Link) override { throw std::bad_alloc(); }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

// An exception from the outbound half ends that flow alone: the inbound half
// reads a failed pipe (not an end of stream, so it resets its connection), the
// line names the destination and the exception, and the next flow is served.
TEST(DispatcherTest, AnOutboundHalfThatThrowsFailsItsFlowWithALogLine) {
  common::fiber::Runtime rt({.workers = 2});
  struct Restore {
    common::fiber::Runtime* saved = common::task::TaskRuntime();
    // Runs before rt is destroyed, as it is declared after it, so the global pointer is not left
    // on a dead runtime.
    ~Restore() { common::task::UseRuntime(saved); }
  } restore;
  common::task::UseRuntime(&rt);
  testutil::LogCapture log(common::log::Warning);
  DefaultDispatcher d;
  d.Init(std::make_shared<OneHandler>(std::make_shared<ThrowingOutbound>()),
         std::make_shared<FixedRouter>(), nullptr, nullptr);
  for (int flow = 0; flow < 2; ++flow) {
    auto inbound = rt.Spawn([&] {
      auto link = d.Dispatch(Context(), {net::ParseAddress("1.2.3.4"), net::Port(443), net::TCP});
      ASSERT_TRUE(link.ok());
      // Waits until the outbound half has failed. A clean end of stream would look like a
      // complete, empty reply, which is why the error must be ErrPipeClosed.
      auto r = link->Reader->ReadMultiBuffer();
      common::buf::ReleaseMulti(r.mb);
      EXPECT_EQ(r.err, transport::pipe::ErrPipeClosed());
      common::buf::MultiBuffer up;
      const std::uint8_t byte = 'x';
      common::buf::MergeBytes(up, std::span(&byte, 1));
      // The upload direction has to fail as well, or an inbound half would go on writing into a
      // pipe that nobody reads.
      EXPECT_EQ(link->Writer->WriteMultiBuffer(std::move(up)), transport::pipe::ErrPipeClosed());
    });
    ASSERT_TRUE(inbound.ok());
    inbound->Join();
  }
  int lines = 0;
  for (const auto& l : log.Lines())
    lines += l.find("the outbound half of the flow to tcp:1.2.3.4:443 failed: std::bad_alloc") !=
             std::string::npos;
  // Two flows, one line each: a failure is neither swallowed the second time nor logged twice.
  EXPECT_EQ(lines, 2);
}

// Puts a record header in front of the bare ClientHello: type 0x16, version bytes 3 and 1, then
// the length with its high byte first. A hello of 1700 bytes (0x06a4) gets the length bytes 06 and
// a4. The preset name must exist, as the lookup result is dereferenced.
std::string TlsHelloRecord(const std::string& sni) {
  auto hello = tivane::platform::tls::BuildClientHello(
      *tivane::platform::tls::FindPreset("chrome_133"), {sni});
  EXPECT_TRUE(hello.ok());
  const auto& raw = hello->raw();
  std::string rec = {'\x16', '\x03', '\x01', static_cast<char>(raw.size() >> 8),
                     static_cast<char>(raw.size() & 0xff)};
  rec.append(raw.begin(), raw.end());
  return rec;
}

// Sniffing in DispatchLink: the name steers the target or only the route,
// the protocol is recorded, and the outbound still receives every byte.
TEST(DispatcherTest, SniffedNamesOverrideAsRequested) {
  const std::string hello = TlsHelloRecord("a.example");
  const std::string get = "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    bool enabled, route_only;
    std::vector<std::string> protocols;
    std::string target, route_target, protocol;
  } cases[] = {
      {"tls, route only", hello, true, true, {"tls"}, "tcp:1.2.3.4:443", "tcp:a.example:443", "tls"},
      {"tls, target", hello, true, false, {"tls"}, "tcp:a.example:443", "", "tls"},
      {"http", get, true, false, {"http"}, "tcp:b.example:443", "", "http1"},
      {"tls not asked to override", hello, true, false, {"http"}, "tcp:1.2.3.4:443", "", "tls"},
      {"unknown bytes", std::string(64, 'z'), true, false, {"http", "tls"}, "tcp:1.2.3.4:443", "", ""},
      {"sniffing off", hello, false, false, {"tls"}, "tcp:1.2.3.4:443", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<SniffedOutbound>();
    auto mgr = std::make_shared<OneHandler>(out);
    DefaultDispatcher d;
    // With a null router there is no route to pick, so the flow goes to the manager's default
    // handler.
    d.Init(mgr, nullptr, nullptr, nullptr);
    auto content = std::make_shared<session::Content>();
    content->SniffingRequest.Enabled = c.enabled;
    content->SniffingRequest.RouteOnly = c.route_only;
    content->SniffingRequest.OverrideDestinationForProtocol = c.protocols;
    Context ctx = session::ContextWithContent(Context(), content);
    auto [r, w] = transport::pipe::New();
    auto b = common::buf::New();
    ASSERT_EQ(b->WriteString(c.first).err, nullptr);
    common::buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    // Written before the dispatch, so the sniffer finds the bytes waiting and the test needs no
    // second thread or fiber.
    ASSERT_EQ(w->WriteMultiBuffer(std::move(mb)), nullptr);
    ASSERT_EQ(d.DispatchLink(ctx, {net::ParseAddress("1.2.3.4"), net::Port(443), net::TCP},
                             transport::Link{r, w}),
              nullptr);
    // These fields are read without waiting, which holds because DispatchLink has run the handler
    // to its end when it returns.
    EXPECT_EQ(out->target, c.target);
    EXPECT_EQ(out->route_target, c.route_target);
    EXPECT_EQ(out->protocol, c.protocol);
    EXPECT_EQ(out->received, c.first);
  }
}

// A name with an empty domain does not override, even when its protocol matches, as {"http1", ""}
// shows.
TEST(DispatcherTest, ShouldOverride) {
  session::SniffingRequest req;
  // Protocols match by prefix in either direction: "http1" begins with the listed "http", and the
  // listed "tlsx" begins with "tls". "quic" fits neither way.
  req.OverrideDestinationForProtocol = {"http", "tlsx"};
  const net::Destination ip{net::ParseAddress("1.2.3.4"), net::Port(443), net::TCP};
  struct Case {
    SniffResult r;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"http1", "a.test"}, true},   {{"tls", "a.test"}, true},
      {{"quic", "a.test"}, false},   {{"bittorrent", ""}, false},
      {{"http1", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldOverride(c.r, req, ip), c.want) << c.r.protocol;
}

}  // namespace
}  // namespace korrin::app::dispatcher

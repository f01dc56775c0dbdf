#include "app/dispatcher/default.h"

#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "testutil/log_capture.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::dispatcher {
namespace {

namespace net = common::net;
namespace session = common::session;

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
  std::string forced_after = "unset";

 private:
  std::string tag_;
};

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

struct Fixture {
  std::shared_ptr<Manager> ohm = std::make_shared<Manager>();
  std::shared_ptr<FixedRouter> router = std::make_shared<FixedRouter>();
  DefaultDispatcher d;
  Fixture() {
    for (const char* t : {"proxy", "direct"}) ohm->handlers[t] = std::make_shared<RecordingOutbound>(t);
    ohm->def = ohm->handlers["proxy"];
    d.Init(ohm, router, nullptr, nullptr);
  }
  // Routes one flow from inbound "tun"; the access record's detour.
  std::string Flow(Context ctx) {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "tun";
    ctx = session::ContextWithInbound(ctx, in);
    auto access = std::make_shared<common::log::AccessMessage>();
    ctx = common::log::ContextWithAccessMessage(ctx, access);
    auto [r, w] = transport::pipe::New();
    EXPECT_FALSE(d.DispatchLink(ctx, {net::ParseAddress("1.2.3.4"), net::Port(80), net::TCP},
                                transport::Link{r, w}));
    return access->detour;
  }
};

TEST(DispatcherTest, ForcedTagWinsOnceAndDetoursAreNamed) {
  Fixture f;
  testutil::LogCapture log(common::log::Info);
  Context ctx = session::SetForcedOutboundTagToContext(Context(), "direct");
  EXPECT_EQ(f.Flow(ctx), "tun ==> direct");
  EXPECT_EQ(f.ohm->handlers["direct"]->flows, 1);
  EXPECT_EQ(f.ohm->handlers["direct"]->forced_after, "");
  // The same context routes normally now: no route, so the default.
  EXPECT_EQ(f.Flow(ctx), "tun >> proxy");
  int defaults = 0, errors = 0;
  for (const auto& l : log.Lines()) {
    defaults += l.find("default route for tcp:1.2.3.4:80") != std::string::npos;
    errors += l.find("failed to pick route") != std::string::npos;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(errors, 0);
}

TEST(DispatcherTest, MissingHandlersEndTheFlow) {
  Fixture f;
  testutil::LogCapture log(common::log::Info);
  Context ctx = session::SetForcedOutboundTagToContext(Context(), "nowhere");
  f.Flow(ctx);
  EXPECT_EQ(f.ohm->def->flows, 0);  // the default is not tried
  f.router->answer = error(common::errors::New("broken"));
  EXPECT_EQ(f.Flow(Context()), "tun >> proxy");
  bool forced = false, failed = false;
  for (const auto& l : log.Lines()) {
    forced |= l.find("non existing tag for platform initialized detour: nowhere") != std::string::npos;
    failed |= l.find("failed to pick route for tcp:1.2.3.4:80") != std::string::npos;
  }
  EXPECT_TRUE(forced);
  EXPECT_TRUE(failed);
  EXPECT_EQ(f.d.DispatchLink(Context(), net::Destination{}, {})->Error(),
            "app/dispatcher: Dispatcher: Invalid destination.");
}

TEST(DispatcherTest, ShouldOverride) {
  session::SniffingRequest req;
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

#include "app/router/webhook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/router/router.h"
#include "common/clock/fake_clock.h"
#include "common/protocol/account.h"
#include "features/routing/session/context.h"
#include "testutil/log_capture.h"

extern char** environ;

namespace korrin::app::router {
namespace {

namespace net = common::net;
namespace session = common::session;
using nlohmann::json;

// webhook_receiver.py, a Python http.server endpoint, at a TCP port, a Unix
// path or an abstract name; stopped and its files removed with the object.
class Receiver {
 public:
  Receiver(const std::string& where, int status) {
    char tmpl[] = "/tmp/korrin-hook-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_ = dir_ + "/posts";
    std::string at = where == "path" ? dir_ + "/hook.sock" : where;
    std::string script = std::string(TIVANE_SOURCE_DIR) + "/korrin-core/tests/app/router/webhook_receiver.py";
    std::string st = std::to_string(status);
    std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), at.data(), st.data(), log_.data(),
                               nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 200 && pid_; ++i) {
      std::ifstream ready(log_ + ".ready");
      std::string what;
      if (ready >> what) {
        if (where == "0") url = "http://127.0.0.1:" + what;
        else url = at;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Receiver() {
    if (pid_) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return !url.empty(); }

  // The posts received so far, waiting up to a second for at least n.
  std::vector<json> Posts(std::size_t n = 0) const {
    std::vector<json> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      std::ifstream f(log_);
      for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  std::string url;

 private:
  std::string dir_, log_;
  pid_t pid_ = 0;
};

features::routing::session::Context Flow(const std::string& user, const char* source = "10.0.0.2") {
  features::routing::session::Context c;
  c.Inbound = std::make_shared<session::Inbound>();
  c.Inbound->Tag = "socks-in";
  c.Inbound->Name = "socks";
  c.Inbound->Source = {net::ParseAddress(source), net::Port(40000), net::TCP};
  c.Inbound->Local = {net::ParseAddress("10.0.0.1"), net::Port(1080), net::TCP};
  if (!user.empty()) {
    auto u = std::make_shared<common::protocol::MemoryUser>();
    u->Email = user;
    u->Level = 2;
    c.Inbound->User = u;
  }
  c.Outbound = std::make_shared<session::Outbound>();
  c.Outbound->Target = {net::DomainAddress("example.com"), net::Port(443), net::TCP};
  c.Outbound->OriginalTarget = {net::ParseAddress("93.184.216.34"), net::Port(443), net::TCP};
  c.Content = std::make_shared<session::Content>();
  c.Content->Protocol = "tls";
  return c;
}

std::unique_ptr<WebhookNotifier> Notifier(const std::string& url, std::uint32_t dedup,
                                          common::clock::Clock& clk,
                                          std::map<std::string, std::string> headers = {}) {
  WebhookConfig c;
  c.set_url(url);
  c.set_deduplication(dedup);
  for (auto& [k, v] : headers) (*c.mutable_headers())[k] = v;
  auto n = WebhookNotifier::New(&c, clk);
  EXPECT_TRUE(n.ok());
  return std::move(n).value();
}

TEST(WebhookEventTest, Fields) {
  auto flow = Flow("alice@example.com");
  json e = json::parse(buildEvent(flow, "proxy", 1700000000).dump());
  const json want = {
      {"email", "alice@example.com"}, {"level", 2},
      {"protocol", "tls"},           {"network", "tcp"},
      {"source", "10.0.0.2:40000"},   {"destination", "example.com:443"},
      {"originalTarget", "tcp:93.184.216.34:443"},
      {"routeTarget", nullptr},       {"inboundTag", "socks-in"},
      {"inboundName", "socks"},       {"inboundLocal", "10.0.0.1:1080"},
      {"outboundTag", "proxy"},       {"ts", 1700000000},
  };
  EXPECT_EQ(e, want);
  // The keys go out in this order.
  std::string text = buildEvent(flow, "proxy", 1).dump();
  EXPECT_EQ(text.rfind("{\"email\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"inboundLocal\""), text.find("\"outboundTag\""));

  // IPv6 in brackets; no user gives nulls; a target without a domain uses its IP.
  auto v6 = Flow("", "2001:db8::7");
  v6.Outbound->Target = {net::ParseAddress("2001:db8::1"), net::Port(53), net::UDP};
  v6.Inbound->Source.Network = net::UDP;
  e = json::parse(buildEvent(v6, "direct", 1).dump());
  EXPECT_EQ(e["source"], "[2001:db8::7]:40000");
  EXPECT_EQ(e["destination"], "[2001:db8::1]:53");
  EXPECT_EQ(e["network"], "udp");
  EXPECT_TRUE(e["email"].is_null());
  EXPECT_TRUE(e["level"].is_null());

  // A routing view that is not a session's: the session fields are null.
  Route plain(nullptr, nullptr, "x", "r");
  e = json::parse(buildEvent(plain, "direct", 1).dump());
  for (const char* k : {"email", "level", "source", "destination", "originalTarget", "routeTarget",
                        "inboundName", "inboundLocal"})
    EXPECT_TRUE(e[k].is_null()) << k;
  EXPECT_EQ(e["network"], "unknown");
  EXPECT_EQ(e["protocol"], "");
}

TEST(WebhookTest, PostsOverTcpUnixPathAndAbstractSocket) {
  struct Case {
    const char* where;  // "0": TCP; "path": a Unix path; else an abstract name
    const char* suffix;  // appended to the Unix URL: the request path
    const char* wantPath;
  };
  const std::string abstract = "@korrin-hook-" + std::to_string(getpid());
  const Case cases[] = {
      {"0", "/notify?x=1", "/notify?x=1"},
      {"path", ":/hooks/route", "/hooks/route"},
      {"path", "", "/"},
      {abstract.c_str(), ":/abstract", "/abstract"},
  };
  for (const auto& c : cases) {
    Receiver rx(c.where, 200);
    if (!rx.ok()) GTEST_SKIP() << "python3 receiver did not start";
    auto& clk = common::clock::System();
    auto n = Notifier(rx.url + c.suffix, 0, clk, {{"x-token", "s3cret"}, {"content-type", "text/plain"}});
    auto flow = Flow("bob@example.com");
    n->Fire(flow, "proxy");
    n->Fire(flow, "proxy");  // no de-duplication: both post
    ASSERT_FALSE(n->Close());
    auto posts = rx.Posts(2);
    ASSERT_EQ(posts.size(), 2u) << c.where;
    EXPECT_EQ(posts[0]["path"], c.wantPath) << c.where;
    EXPECT_EQ(posts[0]["headers"]["X-Token"], "s3cret");
    // A configured content type wins over the default.
    EXPECT_EQ(posts[0]["headers"]["Content-Type"], "text/plain");
    EXPECT_EQ(posts[0]["body"]["email"], "bob@example.com");
    EXPECT_EQ(posts[1]["body"]["outboundTag"], "proxy");
    // After Close nothing more is sent.
    n->Fire(flow, "proxy");
    EXPECT_EQ(rx.Posts().size(), 2u);
  }
}

TEST(WebhookTest, DeduplicationWindowOnTheClock) {
  Receiver rx("0", 200);
  if (!rx.ok()) GTEST_SKIP() << "python3 receiver did not start";
  common::clock::FakeClock clk;
  auto n = Notifier(rx.url, 60, clk);
  auto alice = Flow("alice@example.com"), bob = Flow("bob@example.com"), anon = Flow("");
  struct Step {
    int advance;  // seconds before the hit
    const features::routing::Context* flow;
    bool posts;
  };
  const Step steps[] = {
      {0, &alice, true},   {10, &alice, false},  // inside the window
      {0, &bob, true},                           // another user has a window of its own
      {0, &anon, true},    {0, &anon, true},     // no user: never dropped
      {49, &alice, false},                       // 59 s after the sent one; the drop did not extend it
      {1, &alice, true},                         // 60 s: posts and starts a new window
      {30, &alice, false}, {30, &alice, true},
  };
  std::size_t want = 0;
  for (const auto& s : steps) {
    clk.Advance(std::chrono::seconds(s.advance));
    n->Fire(*s.flow, "proxy");
    if (s.posts) ++want;
    ASSERT_EQ(rx.Posts(want).size(), want) << "after " << want << " posts";
  }
  ASSERT_FALSE(n->Close());
  EXPECT_EQ(rx.Posts().size(), want);
  // The time stamps are the clock's.
  auto posts = rx.Posts();
  EXPECT_EQ(posts.back()["body"]["ts"].get<std::int64_t>() - posts.front()["body"]["ts"].get<std::int64_t>(), 120);
}

TEST(WebhookTest, StatusAndFailuresAreOnlyLogged) {
  struct Case {
    int status;
    bool warned;
  };
  const Case cases[] = {{404, true}, {500, true}, {302, false}, {204, false}};
  for (const auto& c : cases) {
    Receiver rx("0", c.status);
    if (!rx.ok()) GTEST_SKIP() << "python3 receiver did not start";
    testutil::LogCapture logs(common::log::Info);
    auto n = Notifier(rx.url, 0, common::clock::System());
    n->Fire(Flow("a@b"), "proxy");
    ASSERT_FALSE(n->Close());
    EXPECT_EQ(rx.Posts(1).size(), 1u);  // a redirect is not followed
    bool warned = false;
    for (const auto& l : logs.Lines())
      warned |= l.find("webhook: POST returned status " + std::to_string(c.status)) != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.status;
  }
  // Nobody listening: the failure is logged, Close still returns.
  testutil::LogCapture logs(common::log::Info);
  auto n = Notifier("/nonexistent/korrin-hook.sock:/x", 0, common::clock::System());
  n->Fire(Flow("a@b"), "proxy");
  ASSERT_FALSE(n->Close());
  bool failed = false;
  for (const auto& l : logs.Lines()) failed |= l.find("webhook: POST failed: ") != std::string::npos;
  EXPECT_TRUE(failed);
  // No configuration or an empty url: no notifier and no error.
  WebhookConfig empty;
  auto none = WebhookNotifier::New(&empty);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*WebhookNotifier::New(nullptr));
}

TEST(RouterWebhookTest, ReplacedRulesStopNotifying) {
  Receiver rx("0", 200);
  if (!rx.ok()) GTEST_SKIP() << "python3 receiver did not start";
  Config c;
  auto* r = c.add_rule();
  r->set_tag("proxy");
  r->add_inbound_tag("socks-in");
  r->mutable_webhook()->set_url(rx.url);
  auto* quiet = c.add_rule();  // an empty url: routes without notifying
  quiet->set_tag("direct");
  quiet->add_inbound_tag("other");
  quiet->mutable_webhook();
  Router router;
  ASSERT_FALSE(router.Init(korrin::Context(), c, nullptr, nullptr, nullptr));
  auto flow = Flow("carol@example.com");
  auto route = router.PickRoute(flow);
  ASSERT_TRUE(route.ok());
  auto other = Flow("");
  other.Inbound->Tag = "other";
  ASSERT_TRUE(router.PickRoute(other).ok());
  auto posts = rx.Posts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["outboundTag"], "proxy");
  EXPECT_EQ(posts[0]["body"]["email"], "carol@example.com");

  // Replacing the rules closes the old notifier: the flow now matches
  // nothing and nothing more is posted.
  Config next;
  *next.add_rule() = *quiet;
  ASSERT_FALSE(router.ReloadRules(next, false));
  EXPECT_EQ(router.PickRoute(flow).err(), common::ErrNotEnoughInfo());
  EXPECT_EQ(rx.Posts().size(), 1u);
  ASSERT_FALSE(router.Close());
}

}  // namespace
}  // namespace korrin::app::router

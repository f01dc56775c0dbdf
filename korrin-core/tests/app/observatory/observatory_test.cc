#include "app/observatory/observatory.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/clock/fake_clock.h"
#include "testutil/flow_core.h"
#include "testutil/log_capture.h"
#include "testutil/nginx_loopback.h"
#include "transport/internet/tls/tls_test_util.h"

extern char** environ;

namespace korrin::app::observatory {
namespace {

using namespace std::chrono_literals;

// nginx on a free loopback port: /generate_204 answers 204, /missing 404.
struct Nginx : testutil::LoopbackNginx {
  Nginx()
      : LoopbackNginx(
            "    location = /generate_204 { return 204; }\n    location = /missing { return 404; "
            "}") {}
  bool Listening() const { return up(); }
  std::string URL(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
};

std::vector<OutboundStatus> Records(Observer& o) {
  auto m = o.GetObservation(korrin::Context());
  EXPECT_TRUE(m.ok());
  auto* r = dynamic_cast<const ObservationResult*>(m->get());
  return {r->status().begin(), r->status().end()};
}

// Waits (in real time) until the observer has n records and sleeps on clk.
bool Settled(Observer& o, common::clock::FakeClock& clk, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (Records(o).size() >= n && clk.Pending() > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A core whose outbounds are "direct" (reaches nginx), "block" (a
// blackhole: the probe's connection ends at once) and "dx-gone" (a direct
// outbound redirected to a port where nobody listens).
std::shared_ptr<core::Instance> Core() {
  auto inst = testutil::FlowCore();
  proxy::freedom::Config gone;
  auto* to = gone.mutable_destination_override()->mutable_server();
  to->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  to->set_port(static_cast<std::uint32_t>(Nginx::FreePort()));
  EXPECT_FALSE(core::AddOutboundHandler(*inst, testutil::Outbound("dx-gone", gone)));
  return inst;
}

TEST(ObservatoryTest, ProbesAliveAndDeadOutboundsOnTheClock) {
  auto nginx = std::make_unique<Nginx>();
  if (!nginx->Listening()) GTEST_SKIP() << "nginx is missing or did not start";
  auto inst = Core();
  common::clock::FakeClock clk;
  Config c;
  c.add_subject_selector("d");
  c.add_subject_selector("block");
  c.set_probe_url(nginx->URL("/generate_204"));
  c.set_probe_interval(std::chrono::nanoseconds(30s).count());
  testutil::LogCapture logs(common::log::Info);
  auto o = Observer::New(inst->ctx(), c, clk);
  ASSERT_TRUE(o.ok()) << o.err()->Error();
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(clk.WallNow().time_since_epoch()).count();
  ASSERT_FALSE((*o)->Start());

  // One probe per pause, in sorted order: block, direct, dx-gone.
  ASSERT_TRUE(Settled(**o, clk, 1));
  std::this_thread::sleep_for(100ms);  // real time does not move the pace
  auto r = Records(**o);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outbound_tag(), "block");
  EXPECT_FALSE(r[0].alive());
  EXPECT_EQ(r[0].delay(), 99999999);
  EXPECT_EQ(r[0].last_try_time(), t0);
  EXPECT_EQ(r[0].last_seen_time(), 0);
  EXPECT_EQ(r[0].last_error_reason().rfind("the outbound block is dead: GET request failed:", 0), 0u)
      << r[0].last_error_reason();
  EXPECT_NE(r[0].last_error_reason().find("with outbound handler report underlying connection failed"),
            std::string::npos);

  clk.Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Records(**o).size(), 1u);
  clk.Advance(1s);
  ASSERT_TRUE(Settled(**o, clk, 2));
  r = Records(**o);
  EXPECT_EQ(r[1].outbound_tag(), "direct");
  EXPECT_TRUE(r[1].alive());
  EXPECT_EQ(r[1].delay(), 0);  // the fake clock stood still during the request
  EXPECT_EQ(r[1].last_seen_time(), t0 + 30);
  EXPECT_EQ(r[1].last_error_reason(), "");

  clk.Advance(30s);
  ASSERT_TRUE(Settled(**o, clk, 3));
  r = Records(**o);
  EXPECT_EQ(r[2].outbound_tag(), "dx-gone");
  EXPECT_FALSE(r[2].alive());
  bool aliveLine = false;
  for (const auto& l : logs.Lines()) aliveLine |= l.find("the outbound direct is alive:") != std::string::npos;
  EXPECT_TRUE(aliveLine);

  // The next round starts over: block is tried again and stays dead.
  clk.Advance(30s);
  for (int i = 0; i < 200 && Records(**o)[0].last_try_time() != t0 + 90; ++i) std::this_thread::sleep_for(10ms);
  r = Records(**o);
  EXPECT_EQ(r[0].last_try_time(), t0 + 90);
  EXPECT_EQ(r[1].last_seen_time(), t0 + 30);

  // nginx goes: direct turns dead and keeps the time it was last seen.
  ASSERT_TRUE(Settled(**o, clk, 3));
  nginx.reset();
  clk.Advance(30s);
  for (int i = 0; i < 200 && Records(**o)[1].alive(); ++i) std::this_thread::sleep_for(10ms);
  r = Records(**o);
  EXPECT_FALSE(r[1].alive());
  EXPECT_EQ(r[1].delay(), 99999999);
  EXPECT_EQ(r[1].last_try_time(), t0 + 120);
  EXPECT_EQ(r[1].last_seen_time(), t0 + 30);
  ASSERT_FALSE((*o)->Close());
  ASSERT_FALSE(inst->Close());
}

TEST(ObservatoryTest, ConcurrentRoundsStatusCodesAndRemovedOutbounds) {
  Nginx nginx;
  if (!nginx.Listening()) GTEST_SKIP() << "nginx is missing or did not start";
  auto inst = Core();
  common::clock::FakeClock clk;
  Config c;
  c.add_subject_selector("d");
  c.set_probe_url(nginx.URL("/missing"));  // 404 still means alive
  c.set_enable_concurrency(true);          // interval 0: 10 s
  auto o = Observer::New(inst->ctx(), c, clk);
  ASSERT_TRUE(o.ok());
  ASSERT_FALSE((*o)->Start());
  ASSERT_TRUE(Settled(**o, clk, 2));
  auto r = Records(**o);
  ASSERT_EQ(r.size(), 2u);
  std::map<std::string, bool> alive;
  for (const auto& s : r) alive[s.outbound_tag()] = s.alive();
  EXPECT_EQ(alive, (std::map<std::string, bool>{{"direct", true}, {"dx-gone", false}}));

  // The outbound goes: its record goes at the next round.
  auto ohm = inst->GetFeature<features::outbound::Manager>();
  ASSERT_FALSE(ohm->RemoveHandler(inst->ctx(), "dx-gone"));
  clk.Advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Records(**o).size(), 2u);
  clk.Advance(1s);
  for (int i = 0; i < 300 && Records(**o).size() != 1; ++i) std::this_thread::sleep_for(10ms);
  r = Records(**o);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outbound_tag(), "direct");
  ASSERT_FALSE((*o)->Close());
  ASSERT_FALSE(inst->Close());
}

TEST(ObservatoryTest, SelectorsThatMatchNothing) {
  auto inst = testutil::FlowCore();
  common::clock::FakeClock clk;
  // An empty selector: Start succeeds and nothing is probed.
  auto idle = Observer::New(inst->ctx(), Config(), clk);
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE((*idle)->Start());
  EXPECT_EQ(clk.Pending(), 0u);
  EXPECT_TRUE(Records(**idle).empty());
  ASSERT_FALSE((*idle)->Close());

  // A selector nobody matches: one warning per pause.
  testutil::LogCapture logs(common::log::Warning);
  Config c;
  c.add_subject_selector("zz");
  c.add_subject_selector("yy");
  c.set_probe_interval(std::chrono::nanoseconds(5s).count());
  auto o = Observer::New(inst->ctx(), c, clk);
  ASSERT_TRUE(o.ok());
  ASSERT_FALSE((*o)->Start());
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find("no outbound matches subjectSelector [zz yy]") != std::string::npos;
    return n;
  };
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 300 && (warnings() < round || clk.Pending() == 0); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(warnings(), round);
    clk.Advance(5s);
  }
  EXPECT_TRUE(Records(**o).empty());
  // Close cuts the pause short and joins the loop.
  ASSERT_FALSE((*o)->Close());
  ASSERT_FALSE(inst->Close());
}

// An https probe speaks TLS and verifies the server against the system's
// roots: openssl s_server with a certificate of the tests' own CA is dead.
TEST(ObservatoryTest, HttpsProbesVerifyTheServer) {
  namespace tt = transport::internet::tls::testing;
  tt::pt::TestPki pki;
  auto server = tt::pt::SServer::Start(tt::ServerArgs(pki, {"-www"}), pki.dir.path());
  auto inst = testutil::FlowCore();
  common::clock::FakeClock clk;
  Config c;
  c.add_subject_selector("direct");
  c.set_probe_url("https://127.0.0.1:" + std::to_string(server->port()) + "/");
  auto o = Observer::New(inst->ctx(), c, clk);
  ASSERT_TRUE(o.ok());
  ASSERT_FALSE((*o)->Start());
  ASSERT_TRUE(Settled(**o, clk, 1));
  auto r = Records(**o);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].alive());
  EXPECT_NE(r[0].last_error_reason().find("certificate"), std::string::npos) << r[0].last_error_reason();
  ASSERT_FALSE((*o)->Close());
  ASSERT_FALSE(inst->Close());
}

TEST(ObservatoryErrorCollectorTest, KeepsTheFirstWrapperAndTheLatestCause) {
  errorCollector c;
  EXPECT_EQ(c.UnderlyingError()->Error(), "app/observatory: failed to produce report");
  c.SubmitError(common::errors::New("first"));
  c.SubmitError(common::errors::New("second"));
  c.SubmitError(common::errors::New("third"));
  std::string text = c.UnderlyingError()->Error();
  EXPECT_NE(text.find("third"), std::string::npos) << text;
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << text;
}

}  // namespace
}  // namespace korrin::app::observatory

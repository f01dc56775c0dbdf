// The health probe against nginx in a namespace of the test's own, through a
// core whose outbound "proxy" is the direct outbound.
#include "engine/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "engine/probe_http.h"
#include "engine/quality.h"
#include "testutil/probe_net.h"
#include "testutil/probe_state.h"

namespace tivane::engine {
namespace {

using namespace std::chrono_literals;
using testing::ProbeNet;
using testing::RunningEngine;

struct Probed {
  int64_t epoch = -1;
  int endpoint = -1;
  std::string status;
  int64_t elapsedMs = -1;
  int httpStatus = -1;
};

// Decodes a result, checking that it is one object with all five fields in
// their order and no spaces.
Probed Decode(const std::string& text) {
  static const std::regex shape(
      R"(\{"epoch":-?[0-9]+,"endpoint":-?[0-9]+,"status":"[a-z_]+","elapsedMs":[0-9]+,"httpStatus":[0-9]+\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return {};
  return {j["epoch"], j["endpoint"], j["status"], j["elapsedMs"], j["httpStatus"]};
}

ProbeSettings Settings(const ProbeNet& net, const std::string& host0, korrin::common::clock::Clock* clock,
                       std::array<qualityTarget, 2> quality = {}) {
  ProbeSettings s = ShippedProbeSettings();
  s.healthHosts = {host0, "127.0.0.2"};
  s.qualityTargets = quality;
  s.roots = net.roots();
  s.clock = clock;
  return s;
}

Probed ProbeIn(const ProbeNet& net, int endpoint, int timeoutMs) {
  std::string text;
  net.In([&] { text = ProbeHealth(endpoint, timeoutMs); });
  return Decode(text);
}

class CountingConn final : public korrin::common::net::Conn {
 public:
  korrin::io::IOResult Read(std::span<std::uint8_t>) override { return {0, korrin::io::ErrEOF()}; }
  korrin::io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  korrin::error Close() override {
    ++closes;
    return korrin::MakeError("close " + std::to_string(closes));
  }
  korrin::common::net::SocketAddr LocalAddr() const override { return {}; }
  korrin::common::net::SocketAddr RemoteAddr() const override { return {}; }
  korrin::error SetDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  korrin::error SetReadDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  korrin::error SetWriteDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  int closes = 0;
};

TEST(HealthTest, SlotHoldsOneConnectionAndRefusesAfterClose) {
  namespace kctx = korrin::common::context;
  auto first = std::make_shared<CountingConn>(), second = std::make_shared<CountingConn>(),
       late = std::make_shared<CountingConn>();
  healthConnectionSlot slot;
  auto held = slot.adopt(first);
  ASSERT_TRUE(held.ok());
  auto refused = slot.adopt(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err(), kctx::Canceled());
  EXPECT_EQ(second->closes, 1) << "a second connection is closed at once";
  slot.close();
  EXPECT_EQ(first->closes, 1);
  // The wrapper closes once and gives that one result on every call.
  EXPECT_EQ((*held)->Close()->Error(), "close 1");
  EXPECT_EQ((*held)->Close()->Error(), "close 1");
  EXPECT_EQ(first->closes, 1);
  slot.close();
  EXPECT_FALSE(slot.adopt(late).ok());
  EXPECT_EQ(late->closes, 1) << "a connection that comes after the close is closed";
}

TEST(HealthTest, FailureWords) {
  namespace kctx = korrin::common::context;
  auto [live, cancelLive] = kctx::WithCancel(korrin::Context());
  auto [cancelled, cancel] = kctx::WithCancel(korrin::Context());
  cancel();
  auto [expired, cancelExpired] = kctx::WithTimeout(korrin::Context(), 0ms);
  const korrin::error plain = korrin::MakeError("connection reset");
  struct Case {
    const char* what;
    const Context& ctx;
    korrin::error err;
    const char* word;
  };
  const Case cases[] = {
      {"context out of time", expired, plain, "timeout"},
      {"a deadline error", live, korrin::common::net::ErrDeadline(), "timeout"},
      {"a wrapped context deadline", live, korrin::common::errors::New("dial")->Base(kctx::DeadlineExceeded()),
       "timeout"},
      {"context cancelled", cancelled, plain, "cancelled"},
      {"a cancellation", live, kctx::Canceled(), "cancelled"},
      {"untrusted chain", live, korrin::MakeError(korrin::ErrorCode::kTlsUntrustedChain, "x"), "tls"},
      {"wrong name", live, korrin::MakeError(korrin::ErrorCode::kTlsNameMismatch, "x"), "tls"},
      {"expired certificate", live, korrin::MakeError(korrin::ErrorCode::kTlsCertificateExpired, "x"), "tls"},
      {"no TLS record", live, korrin::MakeError(korrin::ErrorCode::kTlsUnexpectedMessage, "x"), "tls"},
      {"a peer's alert", live, korrin::MakeError(korrin::ErrorCode::kTlsPeerAlert, "x"), "transport"},
      {"anything else", live, plain, "transport"},
      {"an early end", live, korrin::io::ErrUnexpectedEOF(), "transport"},
  };
  for (const Case& c : cases) EXPECT_EQ(healthError(c.ctx, c.err), c.word) << c.what;
  cancelLive();
  cancelExpired();
}

TEST(HealthTest, RefusedArgumentsAndNoEngine) {
  const int64_t epoch = RunningEngine::Epoch();
  struct Case {
    int endpoint, timeoutMs;
    const char* status;
  };
  // Without an instance, arguments in range are "not_running": so 100 and
  // 4000 ms are accepted.
  for (const Case& c : {Case{2, 1000, "invalid"}, Case{-1, 1000, "invalid"}, Case{0, 99, "invalid"},
                        Case{1, 4001, "invalid"}, Case{0, 100, "not_running"}, Case{1, 4000, "not_running"}}) {
    Probed p = Decode(ProbeHealth(c.endpoint, c.timeoutMs));
    EXPECT_EQ(p.status, c.status) << c.endpoint << " " << c.timeoutMs;
    EXPECT_EQ(p.epoch, epoch);
    EXPECT_EQ(p.endpoint, c.endpoint);
    EXPECT_EQ(p.httpStatus, 0);
    EXPECT_LT(p.elapsedMs, 100);
  }
}

TEST(HealthRootTest, EachServerGivesItsStatus) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;  // no quality transfer comes due
  RunningEngine engine(net->core());
  struct Case {
    const char* host;
    const char* status;
    int httpStatus;
    int timeoutMs;
  };
  const Case cases[] = {
      {"127.0.0.2", "ok", 204, 3000},
      {"127.0.0.10", "ok", 204, 3000},  // TLS 1.2
      {"127.0.0.3", "invalid_response", 204, 3000},  // 204 declaring a body
      {"127.0.0.4", "http_status", 200, 3000},
      {"127.0.0.5", "http_status", 301, 3000},  // not followed
      {"127.0.0.6", "tls", 0, 3000},            // another CA
      {"127.0.0.8", "tls", 0, 3000},            // no TLS at all
      {"127.0.0.9", "transport", 0, 3000},      // refused
      {"127.0.0.7", "timeout", 0, 400},         // dropped
      {"bad host", "invalid", 0, 3000},         // no request can be built
  };
  for (const Case& c : cases) {
    ScopedProbeSettings settings(Settings(*net, c.host, &clock));
    Probed p = ProbeIn(*net, 0, c.timeoutMs);
    EXPECT_EQ(p.status, c.status) << c.host;
    EXPECT_EQ(p.httpStatus, c.httpStatus) << c.host;
    EXPECT_EQ(p.epoch, RunningEngine::Epoch());
    EXPECT_EQ(p.endpoint, 0);
    EXPECT_LT(p.elapsedMs, c.timeoutMs + 1000) << c.host;
    if (std::string(c.status) == "timeout") {
      EXPECT_GE(p.elapsedMs, c.timeoutMs) << c.host;
    }
  }
  // The request as nginx saw it: no header of our own but the User-Agent,
  // no compression asked, keep-alive off.
  EXPECT_NE(net->Requests().find("GET /generate_204 HTTP/1.1|127.0.0.2|Tivane-Health/1|-|close\n"), std::string::npos)
      << net->Requests();
  // Endpoint 1 is the second host.
  ScopedProbeSettings settings(Settings(*net, "127.0.0.9", &clock));
  Probed p = ProbeIn(*net, 1, 3000);
  EXPECT_EQ(p.status, "ok");
  EXPECT_EQ(p.endpoint, 1);
}

// A probe with no roots of its own trusts the system's store, which the
// engine reads before its first round. Here the system's store is a copy of
// the test CA that is gone by the time the probe runs: it passes only if
// the store was read beforehand, not by the probe.
TEST(HealthRootTest, SystemRootsAreReadBeforeTheFirstProbe) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;
  RunningEngine engine(net->core());
  char dir[] = "/tmp/health-roots-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bundle = std::string(dir) + "/ca.pem";
  {
    std::ifstream in(net->caFile());
    std::ofstream out(bundle);
    out << in.rdbuf();
  }
  // Where OpenSSL looks for the system's store (no directory of hashed
  // certificates: the empty folder).
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", dir, 1);
  WarmSystemRoots();
  std::remove(bundle.c_str());
  ProbeSettings system = Settings(*net, "127.0.0.2", &clock);
  system.roots = nullptr;
  ScopedProbeSettings settings(system);
  Probed p = ProbeIn(*net, 0, 3000);
  EXPECT_EQ(p.status, "ok");
  EXPECT_EQ(p.httpStatus, 204);
  rmdir(dir);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

int Count(const char* what) {
  if (std::string(what) == "fds") {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Every way a probe ends (an answer, a refused chain, its time running out)
// leaves no thread and no descriptor behind once the core's flows are over.
TEST(HealthRootTest, ProbesLeaveNothingBehind) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;
  RunningEngine engine(net->core());
  // The core's pools may still grow by a thread after the first round, so
  // the bound allows that much; a leak would add one per probe: twenty.
  constexpr int kRounds = 5, kSlack = 2;
  int threads = 0, fds = 0;
  for (int round = 0; round <= kRounds; ++round) {
    if (round == 1) {
      threads = Count("threads");
      fds = Count("fds");
    }
    for (const char* host : {"127.0.0.2", "127.0.0.6", "127.0.0.7", "127.0.0.9"}) {
      ScopedProbeSettings settings(Settings(*net, host, &clock));
      (void)ProbeIn(*net, 0, 300);
    }
  }
  for (int i = 0; i < 50 && (Count("threads") > threads || Count("fds") > fds); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(Count("threads"), threads + kSlack);
  EXPECT_LE(Count("fds"), fds + kSlack);
}

TEST(HealthRootTest, SecondProbeIsBusyAndStopCancelsTheFirst) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;
  RunningEngine engine(net->core());
  ScopedProbeSettings settings(Settings(*net, "127.0.0.7", &clock));
  const int64_t epoch = RunningEngine::Epoch();
  auto first = std::async(std::launch::async, [&] { return ProbeIn(*net, 0, 4000); });
  std::this_thread::sleep_for(300ms);
  Probed second = Decode(ProbeHealth(1, 4000));
  EXPECT_EQ(second.status, "busy");
  EXPECT_EQ(second.httpStatus, 0);
  EXPECT_LT(second.elapsedMs, 100);
  engine.Stop();
  Probed p = first.get();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.epoch, epoch);  // the epoch when it was asked
  EXPECT_LT(p.elapsedMs, 2000) << "the stop closes the connection at once";
  // The claim is gone with the probe.
  EXPECT_EQ(Decode(ProbeHealth(0, 1000)).status, "not_running");
}

TEST(HealthRootTest, QualityTransfersComeDueAndDegradeTheStatus) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;
  ResetHealthQuality();
  RunningEngine engine(net->core());
  // Both targets are the slow server (8 KiB/s): each transfer runs out of
  // the probe's time.
  ScopedProbeSettings settings(
      Settings(*net, "127.0.0.2", &clock, {qualityTarget{"127.0.0.2", "8443"}, qualityTarget{"127.0.0.2", "8443"}}));
  const int64_t epoch = RunningEngine::Epoch();

  Probed p = ProbeIn(*net, 0, 4000);  // only schedules the first transfer
  EXPECT_EQ(p.status, "ok");
  EXPECT_LT(p.elapsedMs, 1000);
  EXPECT_EQ(qualitySnapshot().turn, 0);
  clock.Advance(59s);
  EXPECT_EQ(ProbeIn(*net, 0, 4000).status, "ok");
  EXPECT_EQ(qualitySnapshot().turn, 0) << "not due before 60 s";

  // Slow at 60 s (target 0), 120 s (target 1), 180 s (target 0): degraded.
  for (int round = 0; round < 3; ++round) {
    clock.Advance(round == 0 ? 1s : 60s);
    p = ProbeIn(*net, 0, 4000);
    EXPECT_EQ(p.status, round < 2 ? "ok" : "quality_degraded") << round;
    EXPECT_GE(p.elapsedMs, 3000) << "the transfer used the probe's time";
    EXPECT_EQ(p.httpStatus, 204);
    qualityState q = qualitySnapshot();
    EXPECT_EQ(q.epoch, epoch);
    EXPECT_EQ(q.turn, round + 1);
    EXPECT_EQ(q.streak.count, round + 1);
  }
  // A network change clears it; the next probe only schedules again.
  ResetHealthQuality();
  p = ProbeIn(*net, 0, 4000);
  EXPECT_EQ(p.status, "ok");
  EXPECT_LT(p.elapsedMs, 1000);
}

TEST(HealthRootTest, StopDuringTheQualityTransferCancelsAndRecordsNothing) {
  NEED_PROBE_NET(net);
  korrin::common::clock::FakeClock clock;
  ResetHealthQuality();
  RunningEngine engine(net->core());
  ScopedProbeSettings settings(
      Settings(*net, "127.0.0.2", &clock, {qualityTarget{"127.0.0.2", "8443"}, qualityTarget{"127.0.0.2", "8443"}}));
  ASSERT_EQ(ProbeIn(*net, 0, 4000).status, "ok");
  clock.Advance(60s);
  auto probe = std::async(std::launch::async, [&] { return ProbeIn(*net, 0, 4000); });
  std::this_thread::sleep_for(1500ms);  // the health request is done, the transfer runs
  engine.Stop();
  Probed p = probe.get();
  EXPECT_EQ(p.status, "cancelled") << "even though its request succeeded";
  EXPECT_EQ(p.httpStatus, 204);
  EXPECT_LT(p.elapsedMs, 3000);
  qualityState q = qualitySnapshot();
  EXPECT_EQ(q.turn, 1);
  EXPECT_EQ(q.streak.count, 0) << "a cancelled transfer records nothing";
}

}  // namespace
}  // namespace tivane::engine

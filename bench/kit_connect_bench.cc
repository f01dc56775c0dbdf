// Connect time by step, read from the connect pipeline's own log line,
// against the same steps measured one after another in the same run: the
// account load, the tunnel's readiness and the lease run side by side, so
// the pipeline's "account, helper and lease" time should sit near the
// slowest of them, well under their sum. The stand-in holds /me back by
// 100 ms and the tunnel answers its readiness after 50 ms, so that the
// overlap shows above the noise of loopback HTTP.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/model/app_model.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/real_loop.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/standin.h"

namespace {

namespace fs = std::filesystem;
namespace async = tivane::platform::async;
using namespace tivane::kit;

// Both waits are in seconds. Run in turn they add up to 150 ms, side by side they take about 100
// ms, and that gap is what the counters should show.
constexpr double kHelperAnswer = 0.05;
constexpr double kAccountDelay = 0.1;

class SlowReadyTunnel final : public testing::ScriptedTunnel {
 public:
  // The wait suspends this coroutine instead of blocking the thread, so the loop can go on with
  // the other steps meanwhile. A blocking sleep would remove the overlap being measured.
  Task<TunnelAvailability> availability() override {
    co_await async::sleep(kHelperAnswer);
    co_return TunnelAvailability::ready;
  }
};

// Milliseconds with their fraction, from the steady clock, which changes to the system time do not
// move.
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void control(testing::StandIn& s, const std::string& route, const Json& body) {
  testing::runCommand("curl -sf --cacert '" + s.caFile() +
                      "' -H 'Content-Type: application/json' -d '" + body.dump() + "' '" +
                      s.url("/stand-in/" + route) + "'");
}

void BM_ConnectBySteps(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("kit-connect-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto sink = std::make_shared<MemoryDiagnosticsSink>();
  Diagnostics::setSink(sink);
  testing::StandIn standin{testing::StandIn::Options{}};
  VlessSettings v = testing::sampleSettings();
  v.address = "127.0.0.1";
  control(standin, "lease-shape",
          Json{{"vless", parseJson(encodeJson(v))}, {"gatewayId", "gw-1"}, {"seconds", 120}});
  // The loop, store and tunnel are declared outside the inner block because the model is handed
  // them and has to be destroyed first.
  testing::RealLoop loop;
  MemoryStore store;
  SlowReadyTunnel tunnel;
  double logLease = 0, logTunnel = 0, logTotal = 0, alone = 0, slowest = 0;
  int n = 0;
  {
    // This block's end destroys the model, the session and the settings store before the folder is
    // removed below.
    SettingsStore defaults(dir / "settings.json");
    HttpSession session(HttpSessionOptions{12, 12, standin.caFile()});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    AppModel m(AppModel::Collaborators{loop, ServiceConfiguration{standin.url("/v1"), true}, store,
                                       tunnel, "macos", "Bench Mac", std::nullopt, session,
                                       defaults, std::move(o)});
    m.updateChecks = false;
    m.accountUpdatesEnabled = false;
    m.networkUpdates = false;
    // Spawns a task on the loop and turns the loop until it is done or 60 seconds pass. The
    // callers below judge the outcome by the model's state.
    auto run = [&](auto task) {
      auto h = async::spawn(loop, std::move(task));
      return loop.runUntil([&] { return h.done(); }, 60);
    };
    run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
    auto s = m.vault().session();
    if (!s) {
      state.SkipWithError("sign-in failed");
      return;
    }
    // Enrols the device up front, so the loop does not time it and the device id and identity read
    // below are there to dereference.
    run(m.accountPart().enrolledDevice(*s));
    // Set only after sign-in and enrolment, so the delay falls on the account loads being
    // compared.
    control(standin, "delay-me", Json{{"userId", "u-ana"}, {"seconds", kAccountDelay}});
    const std::regex line(
        "connect: account, helper and lease ([0-9]+) ms, tunnel ([0-9]+) ms, total ([0-9]+) ms");
    // Taken once as plain values, so the calls made in turn below use the same session, device and
    // location in each iteration.
    const std::string token = s->token, device = *m.accountPart().thisDeviceId();
    const LeaseTarget target = m.connectionPart().selectedLocation()->leaseTarget();
    const DeviceIdentity identity = m.vault().device("u-ana")->second;
    for (auto _ : state) {
      run(m.connectionPart().connect(std::nullopt));
      // Only the connect above counts towards the benchmark's time; reading the log, disconnecting
      // and the steps in turn are left out.
      state.PauseTiming();
      if (m.connection().phase != ConnectionStatus::Phase::connected) {
        state.SkipWithError("connect failed");
        break;
      }
      std::smatch got;
      auto lines = sink->lines();
      // The sink gathers lines across iterations, so the search runs from the newest back. The
      // matches point into the strings of lines, which must outlive their use; a failed search
      // leaves got empty.
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (std::regex_search(*it, got, line)) break;
      }
      if (got.empty()) {
        state.SkipWithError("no connect line");
        break;
      }
      logLease += std::stod(got[1]);
      logTunnel += std::stod(got[2]);
      logTotal += std::stod(got[3]);
      // Ends the connection so that the next iteration connects from the start.
      run(m.connectionPart().disconnect(std::nullopt));
      // The same three steps, one after another.
      auto t = std::chrono::steady_clock::now();
      run(m.api().call<Account>([token](ApiRoutes& r) { return r.me(token); }));
      const double me = since(t);
      t = std::chrono::steady_clock::now();
      run(tunnel.availability());
      const double ready = since(t);
      t = std::chrono::steady_clock::now();
      run(m.api().call<LeaseResponse>(
          [=](ApiRoutes& r) { return r.signedLease(token, device, target, identity, {}); }));
      const double lease = since(t);
      // Gives up the lease taken directly above; its time is not counted, as lease has already
      // been read.
      run(m.api().call<void>([=](ApiRoutes& r) { r.disconnect(token, device); }));
      // Steps of 105, 50 and 10 ms would add 165 to the sum and 105 to the slowest. The maximum is
      // taken per iteration, then averaged.
      alone += me + ready + lease;
      slowest += std::max({me, ready, lease});
      ++n;
      state.ResumeTiming();
    }
  }
  // No iteration may have finished, and the averages would then divide by zero.
  if (n) {
    state.counters["log_account_helper_lease_ms"] = logLease / n;
    state.counters["log_tunnel_ms"] = logTunnel / n;
    state.counters["log_total_ms"] = logTotal / n;
    state.counters["steps_in_turn_sum_ms"] = alone / n;
    state.counters["slowest_step_ms"] = slowest / n;
  }
  Diagnostics::setSink(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_ConnectBySteps)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

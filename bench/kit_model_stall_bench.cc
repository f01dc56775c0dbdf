// How long the model holds its main loop per job while it signs in, reloads
// the account, connects and downloads an update: every job the model posts is timed,
// and each case reports the 99th percentile and the longest. The loop's own
// idle tick in the same run is the baseline. The service is the stand-in;
// the update comes from nginx with a record signed by openssl.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TivaneKit/model/app_model.h"
#include "testutil/nginx.h"
#include "testutil/real_loop.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/standin.h"
#include "testutil/update_record.h"

using namespace tivane::kit;
namespace fs = std::filesystem;

namespace {

// Times every job it runs on the real loop.
class TimedLoop final : public async::Executor {
 public:
  testing::RealLoop loop;
  std::vector<double> jobs;  // seconds; loop thread only

  async::Seconds now() const override { return loop.now(); }
  void post(std::function<void()> work) override { loop.post(timed(std::move(work))); }
  uint64_t postAt(async::Seconds at, std::function<void()> work) override {
    return loop.postAt(at, timed(std::move(work)));
  }
  void cancelTimer(uint64_t id) override { loop.cancelTimer(id); }
  void postFromThread(std::function<void()> work) override { loop.postFromThread(timed(std::move(work))); }

 private:
  std::function<void()> timed(std::function<void()> work) {
    return [this, work = std::move(work)] {
      auto t0 = std::chrono::steady_clock::now();
      work();
      jobs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
  }
};

void report(benchmark::State& state, std::vector<double> jobs) {
  if (jobs.empty()) {
    state.SkipWithError("no jobs ran");
    return;
  }
  std::sort(jobs.begin(), jobs.end());
  state.counters["jobs"] = static_cast<double>(jobs.size());
  state.counters["p99_us"] = jobs[std::min(jobs.size() - 1, jobs.size() * 99 / 100)] * 1e6;
  state.counters["max_us"] = jobs.back() * 1e6;
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("kit-stall-bench-" + std::to_string(getpid()));
  testing::StandIn standin{testing::StandIn::Options{}};
  TimedLoop loop;
  MemoryStore store;
  testing::ScriptedTunnel tunnel;
  std::unique_ptr<SettingsStore> defaults;
  std::unique_ptr<HttpSession> session;
  std::unique_ptr<AppModel> model;

  World() { fs::create_directories(dir); }
  ~World() {
    model.reset();
    fs::remove_all(dir);
  }
  AppModel& make(const std::string& base, const std::string& ca, std::map<std::string, std::string> keys) {
    model.reset();
    defaults = std::make_unique<SettingsStore>(dir / "settings.json");
    session = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, ca});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    o.updateKeys = std::move(keys);
    model = std::make_unique<AppModel>(AppModel::Collaborators{loop, ServiceConfiguration{base, true}, store, tunnel,
                                                               "macos", "Bench Mac", std::nullopt, *session,
                                                               *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    return *model;
  }
  template <class T>
  bool run(async::Task<T> task) {
    auto h = async::spawn(loop, std::move(task));
    return loop.loop.runUntil([&] { return h.done(); }, 120);
  }
};

void BM_IdleTick(benchmark::State& state) {
  TimedLoop loop;
  for (auto _ : state) {
    loop.jobs.clear();
    int ticks = 0;
    for (int i = 0; i < 200; ++i) loop.postAt(loop.now() + i * 0.001, [&] { ++ticks; });
    loop.loop.runUntil([&] { return ticks == 200; }, 10);
  }
  report(state, loop.jobs);
}

void BM_SignIn(benchmark::State& state) {
  World w;
  std::vector<double> all;
  for (auto _ : state) {
    w.store.remove("session");
    AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
    w.loop.jobs.clear();
    m.prepareSignInCheck();
    if (!w.run(m.startSignIn("ana@example.com")) || !w.run(m.signIn("ana@example.com", "correct horse battery")) ||
        m.phase() != AppPhase::signedIn) {
      state.SkipWithError("sign-in failed");
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
  }
  report(state, all);
}

void BM_AccountReload(benchmark::State& state) {
  World w;
  AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
  if (!w.run(m.signIn("ana@example.com", "correct horse battery"))) {
    state.SkipWithError("sign-in failed");
    return;
  }
  w.loop.jobs.clear();
  for (auto _ : state) {
    if (!w.run(m.refresh())) state.SkipWithError("reload failed");
  }
  report(state, w.loop.jobs);
}

void BM_UpdateDownload(benchmark::State& state) {
  World w;
  const int64_t size = 32 << 20;
  testing::Nginx nginx("    location = /v1/app-versions { default_type application/json; }\n");
  if (!nginx.running()) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const fs::path root = nginx.dir();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / "v1" / "downloads");
  {
    std::mt19937 rng(1);
    std::string data(static_cast<size_t>(size), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(root / "v1" / "downloads" / "Tivane-VPN-macOS-arm64.dmg", std::ios::binary) << data;
  }
  const std::string sha = UpdateFiles::sha256(root / "v1" / "downloads" / "Tivane-VPN-macOS-arm64.dmg");
  testing::OpensslSigner signer;
  signer.makeKey("u1");
  testing::writeSignedVersionRecord(signer, "u1", root, "9.0", sha, size);
  std::vector<double> all;
  for (auto _ : state) {
    AppModel& m = w.make(nginx.url("/v1"), nginx.caFile(), {{"u1", signer.publicKeyBase64("u1")}});
    m.installedVersion = "1.0";
    m.updateFiles = UpdateFiles{w.dir / "Updates"};
    fs::remove_all(w.dir / "Updates");
    auto d = std::make_shared<CurlUpdateDownloader>();
    d->options.caFile = nginx.caFile();
    m.updateDownloader = d;
    w.loop.jobs.clear();
    if (!w.run(m.installUpdate()) || !std::holds_alternative<UpdateDownloadState::Ready>(m.updateDownload().value)) {
      state.SkipWithError("download failed");
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
  }
  report(state, all);
}

// Connect and disconnect to a location of the stand-in's account; the
// tunnel is scripted, so the figures are the model's own work.
void BM_Connect(benchmark::State& state) {
  World w;
  const std::string lease =
      "{\"vless\":{\"address\":\"127.0.0.1\",\"port\":443,\"id\":\"0f1e2d3c-4b5a-6978-8796-"
      "a5b4c3d2e1f0\","
      "\"flow\":\"VISION\",\"security\":\"reality\",\"serverName\":\"www.example.com\","
      "\"publicKey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"shortId\":\"0123abcd\","
      "\"fingerprint\":\"chrome\",\"dns\":[\"192.0.2.1\"]},\"gatewayId\":\"gw-1\",\"seconds\":120}";
  const std::string control = "curl -sf --cacert '" + w.standin.caFile() +
                              "' -H 'Content-Type: application/json' -d '" + lease + "' '" +
                              w.standin.url("/stand-in/lease-shape") + "' >/dev/null";
  if (std::system(control.c_str()) != 0) {
    state.SkipWithError("the stand-in refused the lease shape");
    return;
  }
  AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
  m.networkUpdates = false;
  m.proxyUpdates = false;
  m.latencyUpdates = false;
  if (!w.run(m.signIn("ana@example.com", "correct horse battery")) ||
      !w.run(m.chooseLocation("sg"))) {
    state.SkipWithError("sign-in failed");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    w.loop.jobs.clear();
    if (!w.run(m.connect()) || m.connection().phase != ConnectionStatus::Phase::connected) {
      const std::string why = "connect failed: " + m.connection().message().value_or("no message");
      state.SkipWithError(why.c_str());
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
    if (!w.run(m.disconnect(std::nullopt))) {
      state.SkipWithError("disconnect failed");
      return;
    }
  }
  report(state, all);
}

BENCHMARK(BM_IdleTick)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignIn)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccountReload)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

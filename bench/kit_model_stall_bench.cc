// How long the model holds its main loop per job while it signs in, reloads
// the account, connects and downloads an update: every job the model posts is timed,
// and each case reports the 99th percentile and the longest. The loop's own
// idle tick in the same run is the baseline. The service is the stand-in;
// the update comes from nginx with a record signed by openssl. Sign-in,
// reload and connect run over three secure stores (the argument): 0 the
// in-memory one, 1 the Secret Service of a private gnome-keyring, 2 that
// keyring locked. libsecret keeps its bus for the process, so one keyring
// serves the whole run and the locked cases run last: one model signs in,
// the keyring is locked, and that model reloads and connects; then sign-in
// is tried on the locked keyring (it cannot keep the session). The settings
// case times the store's changes alone, as the loop makes them while the
// store's writer saves a large account cache.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/model/app_model.h"
#include "testutil/keyring.h"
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

enum Store { memory = 0, keyring = 1, lockedKeyring = 2 };

void lockKeyring();

// Stopped at the program's end.
std::unique_ptr<testing::PrivateKeyring>& sharedKeyring() {
  static std::unique_ptr<testing::PrivateKeyring> keyring;
  return keyring;
}
void lockKeyring() {
  if (sharedKeyring()) sharedKeyring()->lock();
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("kit-stall-bench-" + std::to_string(getpid()));
  testing::StandIn standin{testing::StandIn::Options{}};
  TimedLoop loop;
  MemoryStore memoryStore;
  std::unique_ptr<KeychainStore> keychain;
  SecureStore* store = &memoryStore;
  testing::ScriptedTunnel tunnel;
  std::unique_ptr<SettingsStore> defaults;
  std::unique_ptr<HttpSession> session;
  std::unique_ptr<AppModel> model;

  World() { fs::create_directories(dir); }
  ~World() {
    model.reset();
    keychain.reset();
    // Its writer may still be writing into the folder.
    defaults.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The secure store of case `which`; the error, if it could not be had.
  std::string use(int64_t which) {
    if (which == memory) return "";
    // Stopped at the program's end.
    static std::string error = [] {
      if (!testing::PrivateKeyring::available())
        return std::string("gnome-keyring is not installed");
      sharedKeyring() = std::make_unique<testing::PrivateKeyring>();
      return sharedKeyring()->start();
    }();
    if (!error.empty()) return error;
    keychain = std::make_unique<KeychainStore>(KeychainStore::defaultService, std::nullopt, false);
    store = keychain.get();
    return "";
  }
  AppModel& make(const std::string& base, const std::string& ca, std::map<std::string, std::string> keys) {
    model.reset();
    defaults = std::make_unique<SettingsStore>(dir / "settings.json");
    session = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, ca});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    o.updateKeys = std::move(keys);
    model = std::make_unique<AppModel>(
        AppModel::Collaborators{loop, ServiceConfiguration{base, true}, *store, tunnel, "macos",
                                "Bench Mac", std::nullopt, *session, *defaults, std::move(o)});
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
  if (std::string e = w.use(state.range(0)); !e.empty()) return state.SkipWithError(e.c_str());
  std::vector<double> all;
  for (auto _ : state) {
    try {
      w.store->remove("session");
    } catch (const std::exception&) {
      // Locked: there is nothing it could hold.
    }
    AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
    w.loop.jobs.clear();
    m.accountPart().prepareSignInCheck();
    const bool ran = w.run(m.accountPart().startSignIn("ana@example.com")) &&
                     w.run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
    if (!ran || (state.range(0) != lockedKeyring && m.phase() != AppPhase::signedIn)) {
      state.SkipWithError("sign-in failed");
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
  }
  report(state, all);
}

// Signs in on the case's store; the locked case signs in on the keyring
// and then locks it.
AppModel* signedIn(benchmark::State& state, World& w) {
  if (std::string e = w.use(state.range(0)); !e.empty()) {
    state.SkipWithError(e.c_str());
    return nullptr;
  }
  AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
  m.networkUpdates = false;
  m.latencyUpdates = false;
  // The proxy watch stays on, as in the app: each connect looks at GNOME's
  // settings through gsettings.
  if (!w.run(m.accountPart().signIn("ana@example.com", "correct horse battery")) ||
      m.phase() != AppPhase::signedIn) {
    state.SkipWithError("sign-in failed");
    return nullptr;
  }
  if (state.range(0) == lockedKeyring) lockKeyring();
  return &m;
}

// The model of the locked cases, signed in before the keyring was locked.
World& lockedWorld(benchmark::State& state, AppModel*& m) {
  static std::unique_ptr<World> w;
  static AppModel* model = nullptr;
  if (!w) {
    w = std::make_unique<World>();
    model = signedIn(state, *w);
  }
  m = model;
  return *w;
}

void BM_AccountReload(benchmark::State& state) {
  std::unique_ptr<World> own;
  AppModel* m = nullptr;
  if (state.range(0) != lockedKeyring) own = std::make_unique<World>();
  World& w = own ? *own : lockedWorld(state, m);
  if (own) m = signedIn(state, w);
  if (!m) return;
  w.loop.jobs.clear();
  for (auto _ : state) {
    if (!w.run(m->accountPart().refresh())) state.SkipWithError("reload failed");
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
    if (!w.run(m.updatesPart().installUpdate()) ||
        !std::holds_alternative<UpdateDownloadState::Ready>(
            m.updatesPart().updateDownload().value)) {
      state.SkipWithError("download failed");
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
  }
  report(state, all);
}

// Opening a downloaded 200 MB update image: its size and SHA-256 are read
// again first. 0: read in a job of the main loop, as the views did; 1: the
// model's read on its file thread, the loop only hearing the answer.
void BM_OpenUpdateImage(benchmark::State& state) {
  World w;
  AppModel& m = w.make(w.standin.url("/v1"), w.standin.caFile(), {});
  m.updateFiles = UpdateFiles{w.dir / "Updates"};
  m.updateFiles.prepare();
  const fs::path image = m.updateFiles.file("9.0");
  const int64_t size = 200'000'000;
  {
    std::mt19937 rng(2);
    std::string data(static_cast<size_t>(size), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(image, std::ios::binary) << data;
  }
  const std::string sha = UpdateFiles::sha256(image);
  std::vector<double> all;
  for (auto _ : state) {
    w.loop.jobs.clear();
    bool matches = false;
    if (state.range(0) == 0) {
      bool done = false;
      w.loop.post([&] {
        matches = m.updateFiles.matches(image, size, sha);
        done = true;
      });
      w.loop.loop.runUntil([&] { return done; }, 120);
    } else {
      auto h = async::spawn(
          w.loop,
          [](AppModel& m, fs::path f, int64_t n, std::string sha, bool& out) -> async::Task<void> {
            out = co_await m.updatesPart().updateImageMatches(std::move(f), n, std::move(sha));
          }(m, image, size, sha, matches));
      w.loop.loop.runUntil([&] { return h.done(); }, 120);
    }
    if (!matches) {
      state.SkipWithError("the image did not match");
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
  }
  report(state, all);
}

// Connect and disconnect to a location of the stand-in's account; the
// tunnel is scripted, so the figures are the model's own work.
// Each change as the loop waits for it: the account cache (a large account;
// argument 0) and the few small keys a connect writes (1), a millisecond
// apart, so that the writer is saving while the next ones come.
void BM_SettingsWrites(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("kit-stall-settings-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<double> large, small;
  {
    SettingsStore defaults(dir / "settings.json");
    const std::string cache(256 << 10, 'a');
    auto timed = [&](const std::string& key, SettingsValue v) {
      std::vector<double>& into = key == settings_keys::accountCache ? large : small;
      auto t0 = std::chrono::steady_clock::now();
      defaults.set(key, std::move(v));
      into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    for (auto _ : state) {
      for (int i = 0; i < 20; ++i) {
        timed(settings_keys::accountCache, SettingsData{cache + std::to_string(i)});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        timed(settings_keys::reconnectLocation, std::string("sg"));
        timed(settings_keys::networkHistory, SettingsData{std::to_string(i)});
        timed(settings_keys::exitIps, SettingsData{std::to_string(i)});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    defaults.flush();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  report(state, state.range(0) == 0 ? large : small);
}

void BM_Connect(benchmark::State& state) {
  std::unique_ptr<World> own;
  AppModel* locked = nullptr;
  if (state.range(0) != lockedKeyring) own = std::make_unique<World>();
  World& w = own ? *own : lockedWorld(state, locked);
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
  AppModel* signedInModel = own ? signedIn(state, w) : locked;
  if (!signedInModel) return;
  AppModel& m = *signedInModel;
  if (!w.run(m.connectionPart().chooseLocation("sg"))) {
    state.SkipWithError("no location");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    w.loop.jobs.clear();
    // A locked keyring cannot give the device's key: the connect ends in its error.
    if (!w.run(m.connectionPart().connect(std::nullopt)) ||
        (state.range(0) != lockedKeyring &&
         m.connection().phase != ConnectionStatus::Phase::connected)) {
      const std::string why = "connect failed: " + m.connection().message().value_or("no message");
      state.SkipWithError(why.c_str());
      return;
    }
    all.insert(all.end(), w.loop.jobs.begin(), w.loop.jobs.end());
    if (!w.run(m.connectionPart().disconnect(std::nullopt))) {
      state.SkipWithError("disconnect failed");
      return;
    }
  }
  report(state, all);
}

BENCHMARK(BM_IdleTick)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignIn)->DenseRange(0, 1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccountReload)
    ->DenseRange(0, 1)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect)
    ->DenseRange(0, 1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsWrites)
    ->DenseRange(0, 1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpdateImage)
    ->DenseRange(0, 1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Last: the keyring stays locked from here on.
BENCHMARK(BM_SignIn)
    ->Arg(lockedKeyring)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccountReload)
    ->Arg(lockedKeyring)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect)
    ->Arg(lockedKeyring)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

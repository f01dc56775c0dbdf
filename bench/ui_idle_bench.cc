// CPU and wake-ups of the connection page while connected: with its window
// visible (the map's traffic dots and the speed sampler run) against the
// same page with the window hidden (both should stop), in the same run.
// UI_IDLE_SECONDS sets the length of each phase (default 10).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "TivaneUI/connection_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/model/sampler_source.h"

namespace {

using namespace tivane;

// Made on first use and ended by main(): Qt's own statics must outlive it.
std::unique_ptr<QApplication> theApp;

// Every call sets the environment again and turns reduced motion off, but the QApplication is
// built once. The argument count and vector are static because QApplication keeps references to
// them for its whole life.
QApplication& app() {
  static int argc = 1;
  static char name[] = "ui_idle_bench";
  static char* argv[] = {name, nullptr};
  // Qt reads the platform name while the application object is constructed, so this has to come
  // before make_unique.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!theApp) theApp = std::make_unique<QApplication>(argc, argv);
  ui::Appearance::overrideReduceMotion(false);
  return *theApp;
}

// A connection page frozen in the connected phase. The commands are empty, so nothing the page
// calls can change the state, and the work measured comes from the page's own timers and painting
// rather than from state changes.
class Model : public ui::ConnectModel {
 public:
  Model() {
    kit::Location l;
    l.id = "jp";
    l.name = "Tokyo";
    l.country = "JP";
    l.available = true;
    l.protocols = {"vless-reality"};
    l.lat = 35.7;
    l.lon = 139.7;
    kit::Account a;
    a.locations = std::vector<kit::Location>{l};
    s.account = a;
    s.connection.phase = kit::ConnectionPhase::connected;
    s.connection.locationId = "jp";
    s.network = kit::NetworkInfo{"198.51.100.7", "ID", -6.2, 106.8};
    s.locationChosen = true;
    s.selectedLocationId = "jp";
    s.serverLatency = kit::Latency::ms(40);
  }
  ui::ConnectState s;
  const ui::ConnectState& state() const override { return s; }
  std::optional<kit::Location> selectedLocation() const override { return connectedLocation(); }
  std::optional<std::string> exitIp(const std::optional<std::string>&) const override {
    return "203.0.113.5";
  }
  std::optional<std::string> proxyNote() const override { return std::nullopt; }
  bool showsSwitchToAuto() const override { return false; }
  std::optional<std::string> tunnelInterface() const override { return "utun9"; }
  std::optional<std::string> autoDetail() const override { return std::nullopt; }
  std::optional<kit::Latency> rowLatency(const kit::Location&) const override {
    return kit::Latency::ms(40);
  }
  bool canTestLatency() const override { return true; }
  void connect() override {}
  void disconnect() override {}
  void switchToAuto() override {}
  void chooseAuto() override {}
  void chooseLocation(const std::string&) override {}
  void testLatency() override {}
  void refresh() override {}
  void refreshProtection() override {}
  void latencyViewAppeared() override {}
  void latencyViewDisappeared() override {}
  void connectViewAppeared() override {}
  void connectViewDisappeared() override {}
  void setAppearance(ui::AppearanceChoice) override {}
  void setLanguage(const std::string&) override {}
};

// CPU time of all the process's threads together, so work moved off the main thread still counts.
// Only the difference between two readings is used.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Voluntary context switches of the main thread: each is one sleep and wake of the event loop.
long wakeups() {
  // thread-self is the thread that reads the file, so this must be called on the thread that runs
  // the event loop. A file that can't be opened gives 0.
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return 0;
}

int seconds() {
  const char* s = std::getenv("UI_IDLE_SECONDS");
  // Unset gives 10. Text that is no number becomes 0 in atoi and is raised to 1, so the divisions
  // by this length never meet zero.
  return s ? std::max(1, std::atoi(s)) : 10;
}

// Both phases start with the window shown and differ only in the later hide, so the hidden phase
// measures a page that was once on screen.
void run(benchmark::State& state, bool visible) {
  app();
  Model model;
  int64_t bytes = 0;
  ui::QtExecutor executor;
  // The counters are made up: the first sample reports 1,500,000 and 150,000 bytes, the second
  // 3,000,000 and 300,000, so the speed never falls to nothing. The callback holds bytes by
  // reference, so bytes is declared before the sampler and outlives it.
  ui::SamplerSource sampler(
      std::make_unique<kit::SpeedSampler>(executor, 1, [&](const std::optional<std::string>&) {
        bytes += 1500000;
        return kit::TunnelCounters::Snapshot{"utun4", static_cast<uint64_t>(bytes),
                                             static_cast<uint64_t>(bytes / 10)};
      }));
  QWidget window;
  window.resize(1220, 720);
  ui::WindowPresence presence;
  // The window is the view's parent and deletes it. The model and sampler are declared before the
  // window and so outlive the view.
  auto* view = new ui::ConnectionView(model, sampler, &presence, &window);
  view->resize(1220, 720);
  window.show();
  presence.attach(&window);
  QApplication::processEvents();
  // Recorded before any hiding, so a hidden run also shows whether sampling had started at all.
  state.counters["on_screen_at_start"] = presence.onScreen();
  state.counters["sampling_at_start"] = sampler.running();
  if (!visible) {
    window.hide();
    // Handles the events of the hide before the first reading, so their cost stays out of the
    // measured phase.
    QApplication::processEvents();
  }
  const int d = seconds();
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    const long w0 = wakeups();
    // A local loop: quitting the application would close its windows first.
    QEventLoop loop;
    QTimer::singleShot(d * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    state.SetIterationTime(d);
    // With a 10 second phase and 0.5 seconds of CPU time this gives 5 percent; several busy
    // threads can take it above 100.
    state.counters["cpu_percent"] = (cpuSeconds() - c0) / d * 100;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups() - w0) / d;
    state.counters["sampling"] = sampler.running();
  }
}

void BM_ConnectedVisible(benchmark::State& s) { run(s, true); }
void BM_ConnectedHidden(benchmark::State& s) { run(s, false); }
// One iteration is one whole phase, so the count is fixed at 1 to stop the library from repeating
// it. Manual time makes it report the phase length set in run().
BENCHMARK(BM_ConnectedVisible)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ConnectedHidden)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theApp.reset();
  return 0;
}

// Tivane VPN: the app's process entry.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include "TivaneMac/app_environment.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/instance_guard.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/sign_in_view.h"

namespace {

int stopPipe[2] = {-1, -1};

void onStop(int) {
  const char c = 's';
  (void)!::write(stopPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("Tivane VPN");
  app.setDesktopFileName("com.tivanevpn.app");
  // Closing the main window keeps the app in the panel.
  app.setQuitOnLastWindowClosed(false);
  // A second launch brings the running app's window forward and ends.
  std::function<void()> raise;
  auto guard = tivane::ui::InstanceGuard::claim(QDBusConnection::sessionBus(), [&raise] {
    if (raise) raise();
  });
  if (!guard && tivane::ui::InstanceGuard::raiseRunning(QDBusConnection::sessionBus())) return 0;
  tivane::ui::QtExecutor executor;
  std::vector<std::string> arguments(argv, argv + argc);
  const auto environment = tivane::ui::processEnvironment();
  auto built = tivane::ui::AppEnvironment::makeModel(executor, environment, arguments);
  const auto configuration = tivane::kit::ServiceConfiguration::current(environment, arguments);
  {
    tivane::ui::AppShell::Options o;
    std::error_code exeError;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", exeError);
    if (!exeError) o.thirdPartyNotices = tivane::ui::AppEnvironment::thirdPartyNotices(exe);
    o.defaults = built->defaults.get();
    o.opener =
        tivane::ui::BrowserOpener::make(tivane::ui::BrowserOpener::serviceOrigins(configuration));
    tivane::ui::AppShell shell(*built->model, executor, o);
    // A stop from the session (SIGTERM, SIGINT) quits the way the Quit
    // command does: a connection comes down first.
    std::unique_ptr<QSocketNotifier> stops;
    if (::pipe(stopPipe) == 0) {
      struct sigaction sa {};
      sa.sa_handler = onStop;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTERM, &sa, nullptr);
      sigaction(SIGINT, &sa, nullptr);
      stops = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
      QObject::connect(stops.get(), &QSocketNotifier::activated, &app, [&shell] {
        char c;
        (void)!::read(stopPipe[0], &c, 1);
        shell.quit();
      });
    }
    raise = [&shell] { shell.openMainWindow(); };
    shell.openMainWindow();
    app.exec();
    raise = nullptr;
  }
  // Work still under way (a helper request) ends with its owners; give it a
  // moment to unwind on the executor before the executor goes.
  built.reset();
  QElapsedTimer waited;
  waited.start();
  while (executor.pendingTimers() > 0 && waited.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  return 0;
}

// Tivane VPN: the app's process entry.
#include <QApplication>

#include "TivaneMac/app_environment.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/main_window.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/sign_in_view.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("Tivane VPN");
  app.setDesktopFileName("com.tivanevpn.app");
  // Closing the main window keeps the app in the panel.
  app.setQuitOnLastWindowClosed(false);
  tivane::ui::QtExecutor executor;
  std::vector<std::string> arguments(argv, argv + argc);
  const auto environment = tivane::ui::processEnvironment();
  auto built = tivane::ui::AppEnvironment::makeModel(executor, environment, arguments);
  const auto configuration = tivane::kit::ServiceConfiguration::current(environment, arguments);
  {
    tivane::ui::AppShell::Options o;
    o.opener = tivane::ui::BrowserOpener::make(
        tivane::ui::BrowserOpener::serviceOrigins(configuration));
    tivane::ui::AppShell shell(*built->model, executor, o);
    shell.openMainWindow();
    app.exec();
  }
  return 0;
}

// The menu-bar item on a real desktop bus: a private dbus-daemon and Xvfb,
// with a stand-in StatusNotifierWatcher that a panel would provide. The
// item must register with the watcher, its tooltip must follow the
// connection, and activating it must open the popover.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMenu>
#include <QThread>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/popover.h"
#include "TivaneMac/tests/testutil/pump.h"
#include "TivaneMac/tests/testutil/stub_tunnel.h"
#include "TivaneMac/tray.h"
#include "TivaneMac/x11tests/watcher.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

using testing::until;

// Calls a method without blocking the thread that serves the item.
QDBusMessage callAsync(QDBusConnection& c, const QDBusMessage& m) {
  QDBusPendingCall p = c.asyncCall(m, 5000);
  until([&] { return p.isFinished(); }, 6);
  return p.reply();
}

// Every string inside a marshalled value, in order.
void strings(const QDBusArgument& a, QStringList& out) {
  while (!a.atEnd()) {
    switch (a.currentType()) {
      case QDBusArgument::BasicType: {
        QVariant v = a.asVariant();
        if (v.typeId() == QMetaType::QString) out << v.toString();
        break;
      }
      case QDBusArgument::StructureType:
        a.beginStructure();
        strings(a, out);
        a.endStructure();
        break;
      case QDBusArgument::ArrayType:
        a.beginArray();
        strings(a, out);
        a.endArray();
        break;
      default: {
        QVariant skip = a.asVariant();
        (void)skip;
      }
    }
  }
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tray-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session = std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{2, 2, std::nullopt});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{"https://127.0.0.1:9/v1", true}, store, tunnel, "macos",
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    AppShell::Options so;
    so.opener = [](const std::string&) { return false; };
    shell = std::make_unique<AppShell>(*model, executor, so);
  }
  void TearDown() override {
    shell.reset();
    until([&] { return executor.pendingTimers() == 0; }, 5);
    model.reset();
    // Waits the model left (its latency rounds) end once it is gone.
    until([&] { return executor.pendingTimers() == 0; }, 5);
    QCoreApplication::processEvents();
    defaults.reset();  // its writer may still be writing into the folder
    fs::remove_all(dir);
  }
  QtExecutor executor;
  kit::MemoryStore store;
  testing::StubTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<AppShell> shell;
};

TEST_F(TrayTest, RegistersFollowsTheConnectionAndOpensThePopover) {
  ASSERT_NE(shell->tray(), nullptr);
  // The item registers with the watcher under its bus name.
  ASSERT_TRUE(until([] { return !testing::Watcher::registered().isEmpty(); }))
      << "the item never registered with the watcher";
  const QString service = testing::Watcher::registered().first();
  QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "probe");
  ASSERT_TRUE(probe.isConnected());
  const QString path = "/StatusNotifierItem";
  auto property = [&](const QString& name) {
    auto m =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.kde.StatusNotifierItem") << name;
    return callAsync(probe, m);
  };
  auto tooltip = [&]() -> QString {
    QDBusMessage r = property("ToolTip");
    QStringList out;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    const QVariant v = qvariant_cast<QDBusVariant>(r.arguments()[0]).variant();
    strings(qvariant_cast<QDBusArgument>(v), out);
    return out.join("|");
  };
  EXPECT_TRUE(tooltip().contains("Tivane VPN")) << tooltip().toStdString();
  EXPECT_FALSE(tooltip().contains("Tivane VPN, "));
  QDBusMessage menu = property("Menu");
  ASSERT_EQ(menu.type(), QDBusMessage::ReplyMessage) << menu.errorMessage().toStdString();
  QStringList labels;
  for (auto* a : shell->tray()->menu().actions()) {
    if (!a->isSeparator()) labels << a->text();
  }
  EXPECT_EQ(labels, (QStringList{"Open Tivane VPN", "Quit Tivane VPN"}));

  // Connected: the speed goes into the tooltip.
  kit::ConnectionStatus c;
  c.phase = kit::ConnectionStatus::Phase::connected;
  c.locationId = "sg";
  model->setConnection(c);
  ASSERT_TRUE(until([&] { return tooltip().contains("Tivane VPN, "); })) << tooltip().toStdString();
  model->setConnection(kit::ConnectionStatus{});
  ASSERT_TRUE(until([&] { return !tooltip().contains("Tivane VPN, "); }));

  // Activating the item (a left click in the panel) opens the popover.
  EXPECT_FALSE(shell->popover().isVisible());
  auto activate =
      QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
  activate << 200 << 10;
  callAsync(probe, activate);
  ASSERT_TRUE(until([&] { return shell->popover().isVisible(); })) << "the popover did not open";
  EXPECT_EQ(shell->popover().width(), MenuBarContent::kWidth);
  QDBusConnection::disconnectFromBus("probe");
}

}  // namespace
}  // namespace tivane::ui

// The menu-bar item on a real desktop bus: a private dbus-daemon and Xvfb,
// with a stand-in StatusNotifierWatcher that a panel would provide. The
// item must register with the watcher, its tooltip must follow the
// connection, and activating it must open the popover.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QThread>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/popover.h"
#include "TivaneMac/tests/testutil/pump.h"
#include "TivaneMac/tests/testutil/stub_tunnel.h"
#include "TivaneMac/tray.h"
#include "TivaneMac/tray_tint.h"
#include "TivaneMac/x11tests/watcher.h"
#include "TivaneUI/mark.h"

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
      case QDBusArgument::MapType:
        a.beginMap();
        while (!a.atEnd()) {
          a.beginMapEntry();
          strings(a, out);
          a.endMapEntry();
        }
        a.endMap();
        break;
      case QDBusArgument::VariantType: {
        const QVariant inner = qvariant_cast<QDBusVariant>(a.asVariant()).variant();
        if (inner.typeId() == QMetaType::QString)
          out << inner.toString();
        else if (inner.canConvert<QDBusArgument>())
          strings(qvariant_cast<QDBusArgument>(inner), out);
        break;
      }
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
    so.iconTheme = dir / "icons";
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
  // A property of the item, asked over the bus as a panel asks it.
  QDBusMessage itemProperty(const QString& name) {
    QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "panel");
    // The latest to register: an earlier case's item is gone.
    auto m =
        QDBusMessage::createMethodCall(testing::Watcher::registered().last(), "/StatusNotifierItem",
                                       "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.kde.StatusNotifierItem") << name;
    return callAsync(probe, m);
  }
  QString iconName() {
    const QDBusMessage r = itemProperty("IconName");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return "(no reply)";
    return qvariant_cast<QDBusVariant>(r.arguments()[0]).variant().toString();
  }
  // Every pixel of the image that is drawn at all has colour `c`.
  static bool allIn(const QImage& img, QColor c, int* drawn) {
    *drawn = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor px = img.pixelColor(x, y);
        // Edges are left out: their colour comes back rounded from the alpha.
        if (px.alpha() < 100) continue;
        ++*drawn;
        if (std::abs(px.red() - c.red()) > 3 || std::abs(px.green() - c.green()) > 3 ||
            std::abs(px.blue() - c.blue()) > 3)
          return false;
      }
    return *drawn > 0;
  }
  QImage shownImage() {
    return shell->tray()
        ->icon()
        .icon()
        .pixmap(QSize(30, 32))
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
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
  // The speed as the panel gets it: square pixmaps whose text fills them,
  // not a wide image scaled down into a strip.
  {
    QDBusMessage r = property("IconPixmap");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    const QDBusArgument a =
        qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(r.arguments()[0]).variant());
    int seen = 0;
    a.beginArray();
    while (!a.atEnd()) {
      int w = 0, h = 0;
      QByteArray argb;
      a.beginStructure();
      a >> w >> h >> argb;
      a.endStructure();
      ASSERT_EQ(argb.size(), w * h * 4);
      int top = h, bottom = -1;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (static_cast<uint8_t>(argb[(y * w + x) * 4]) > 100)  // alpha, network order
            top = std::min(top, y), bottom = std::max(bottom, y);
      if (w >= 22) {
        ++seen;
        EXPECT_GE(bottom - top + 1, h / 2) << w << "x" << h << ": the text is a strip";
      }
    }
    a.endArray();
    EXPECT_GT(seen, 0) << "no pixmap a panel could show";
  }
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

  // A language change reaches the menu that the panel reads over the bus.
  const auto panelMenu = [&] {
    const QString menuPath =
        qvariant_cast<QDBusObjectPath>(
            qvariant_cast<QDBusVariant>(property("Menu").arguments()[0]).variant())
            .path();
    auto layout =
        QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
    layout << 0 << -1 << QStringList{};
    QStringList out;
    for (const QVariant& a : callAsync(probe, layout).arguments())
      if (a.canConvert<QDBusArgument>()) strings(qvariant_cast<QDBusArgument>(a), out);
    return out;
  };
  EXPECT_TRUE(panelMenu().contains("Open Tivane VPN")) << panelMenu().join("|").toStdString();
  model->setLanguage("id");
  const QString open = QString::fromStdString(kit::L10n::tr("Open Tivane VPN"));
  const QString quit = QString::fromStdString(kit::L10n::tr("Quit Tivane VPN"));
  ASSERT_NE(open, "Open Tivane VPN");
  ASSERT_TRUE(until([&] { return panelMenu().contains(open) && panelMenu().contains(quit); }, 5))
      << panelMenu().join("|").toStdString();
  EXPECT_FALSE(panelMenu().contains("Open Tivane VPN"));
  model->setLanguage("en");
  kit::L10n::setChosenLanguage(std::nullopt);
  QDBusConnection::disconnectFromBus("probe");
}

// A panel hosting StatusNotifierItems finds the idle mark by its name as a
// symbolic icon in the user's icon folder and recolours it itself; the
// speed image has no name and comes as pixels.
TEST_F(TrayTest, TheIdleMarkIsASymbolicIconThePanelFindsAndRecolours) {
  ASSERT_TRUE(until([&] { return iconName() == SymbolicTrayIcon::name; }))
      << iconName().toStdString();
  const fs::path file = SymbolicTrayIcon::file(dir / "icons");
  EXPECT_EQ(file, dir / "icons/hicolor/scalable/status/tivane-vpn-symbolic.svg");
  ASSERT_TRUE(fs::is_regular_file(file));

  // librsvg draws the file as the panel would: the mark of the menu-bar
  // image in the symbolic grey, and, under the style sheet by which GTK
  // recolours symbolic icons, wholly in the panel's colour.
  const fs::path css = dir / "panel.css";
  std::ofstream(css) << "path, rect, circle { fill: #ff6600 !important; }\n";
  const auto render = [&](const std::string& extra, const std::string& out) {
    const std::string cmd = "rsvg-convert -w 64 -h 64 " + extra + " -o '" + (dir / out).string() +
                            "' '" + file.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return QImage(QString::fromStdString((dir / out).string()))
        .convertToFormat(QImage::Format_ARGB32);
  };
  int drawn = 0;
  const QImage grey = render("", "grey.png");
  EXPECT_TRUE(allIn(grey, QColor(0xbe, 0xbe, 0xbe), &drawn)) << drawn << " pixels drawn";
  const QImage panel = render("-s '" + css.string() + "'", "panel.png");
  EXPECT_TRUE(allIn(panel, QColor(0xff, 0x66, 0x00), &drawn)) << drawn << " pixels drawn";
  // The same shape and weight as the image drawn here: the mark at 45 %,
  // centred across 16 points.
  const auto ours = TivaneMark::menuBarImage(false, 4);
  QImage mine(64, 64, QImage::Format_ARGB32);
  mine.fill(Qt::transparent);
  {
    QPainter p(&mine);
    p.drawImage(QPointF((64 - TivaneMark::boxWidth * 64 / TivaneMark::boxHeight) / 2, 0),
                ours.image);
  }
  double diff = 0, ink = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      diff += std::abs(panel.pixelColor(x, y).alpha() - mine.pixelColor(x, y).alpha());
      ink += mine.pixelColor(x, y).alpha();
    }
  EXPECT_LT(diff / ink, 0.12) << "librsvg's mark and ours differ by " << diff / ink;

  // Connected, the speed image is pixels only; disconnected, the name again.
  kit::ConnectionStatus c;
  c.phase = kit::ConnectionStatus::Phase::connected;
  c.locationId = "sg";
  model->setConnection(c);
  ASSERT_TRUE(until([&] { return iconName().isEmpty(); })) << iconName().toStdString();
  model->setConnection(kit::ConnectionStatus{});
  ASSERT_TRUE(until([&] { return iconName() == SymbolicTrayIcon::name; }));

  // A later launch leaves a current icon alone and replaces a stale one.
  const auto written = fs::last_write_time(file);
  ASSERT_TRUE(SymbolicTrayIcon::install(dir / "icons"));
  EXPECT_EQ(fs::last_write_time(file), written);
  std::ofstream(file, std::ios::trunc) << "<svg/>";
  ASSERT_TRUE(SymbolicTrayIcon::install(dir / "icons"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), TivaneMark::symbolicSvg());
  // A folder that cannot be written: the item goes on nameless.
  std::ofstream(dir / "blocked") << "a file";
  EXPECT_FALSE(SymbolicTrayIcon::install(dir / "blocked"));
}

// An XEmbed tray manager that announces its text colour: the images drawn
// in pixels take it, follow its changes, and fall back when it goes.
TEST_F(TrayTest, AnXEmbedManagersTextColourTintsTheImages) {
  ASSERT_TRUE(until([&] { return iconName() == SymbolicTrayIcon::name; }));
  const QColor plain = QApplication::palette().color(QPalette::WindowText);
  EXPECT_EQ(shell->tray()->tint(), plain);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const auto atom = [&](const char* name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  };
  const xcb_atom_t tray = atom("_NET_SYSTEM_TRAY_S0"), colours = atom("_NET_SYSTEM_TRAY_COLORS"),
                   manager = atom("MANAGER");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto announce = [&](uint32_t r, uint32_t g, uint32_t b) {
    // Foreground, then error, warning and success, 16 bits a channel.
    const uint32_t v[12] = {r, g, b, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, colours, XCB_ATOM_CARDINAL, 32, 12, v);
    xcb_flush(c);
  };
  announce(0xffff, 0x6666, 0x0000);
  xcb_set_selection_owner(c, w, tray, XCB_CURRENT_TIME);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = screen->root;
  m.type = manager;
  m.data.data32[0] = XCB_CURRENT_TIME;
  m.data.data32[1] = tray;
  m.data.data32[2] = w;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(c);

  const QColor orange(0xff, 0x66, 0x00), light(0xee, 0xee, 0xee);
  ASSERT_TRUE(until([&] { return shell->tray()->tint() == orange; }, 5))
      << shell->tray()->tint().name().toStdString();
  int drawn = 0;
  EXPECT_TRUE(allIn(shownImage(), orange, &drawn)) << drawn;
  // Connected: the speed image in the same colour.
  kit::ConnectionStatus connected;
  connected.phase = kit::ConnectionStatus::Phase::connected;
  connected.locationId = "sg";
  model->setConnection(connected);
  ASSERT_TRUE(until([&] { return iconName().isEmpty(); }));
  EXPECT_TRUE(allIn(shownImage(), orange, &drawn)) << drawn;
  model->setConnection(kit::ConnectionStatus{});

  // The panel's theme changes: so does the item, idle as it is.
  announce(0xeeee, 0xeeee, 0xeeee);
  ASSERT_TRUE(until([&] { return shell->tray()->tint() == light; }, 5));
  EXPECT_TRUE(allIn(shownImage(), light, &drawn)) << drawn;

  // The manager goes: back to the desktop palette's text colour.
  xcb_destroy_window(c, w);
  xcb_flush(c);
  EXPECT_TRUE(until([&] { return shell->tray()->tint() == plain; }, 5));
  EXPECT_TRUE(allIn(shownImage(), plain, &drawn)) << drawn;
  xcb_disconnect(c);
}

}  // namespace
}  // namespace tivane::ui

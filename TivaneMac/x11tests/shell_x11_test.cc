// The app as it ships, in real windows under a window manager: the
// composition root over the app's model, signed in to the service stand-in,
// clicked through the way a person would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

#include "TivaneKit/http_session.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/instance_guard.h"
#include "TivaneMac/main_window.h"
#include "TivaneMac/popover.h"
#include "TivaneMac/popover_cards.h"
#include "TivaneMac/settings_view.h"
#include "TivaneMac/tests/testutil/pump.h"
#include "TivaneMac/tests/testutil/shell_teardown.h"
#include "TivaneMac/tests/testutil/stub_tunnel.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/default_action.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/location_list.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/protection_chart.h"
#include "TivaneUI/sign_in_styles.h"
#include "TivaneUI/sign_in_view.h"
#include "TivaneUI/usage_view.h"
#include "testutil/standin.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

using testing::spin;
using testing::until;

class ShellX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::make_unique<kit::testing::StandIn>(kit::testing::StandIn::Options{});
    ASSERT_TRUE(standin->running());
    dir = fs::temp_directory_path() /
          ("shell-x11-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    MainWindowRouter::shared().setRequest(std::nullopt);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session =
        std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{12, 12, standin->caFile()});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{standin->url("/v1"), true}, store, tunnel, "linux",
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    model->networkUpdates = false;
  }
  void TearDown() override {
    testing::tearDownShell(shell, model, executor);
    defaults.reset();  // its writer may still be writing into the folder
    fs::remove_all(dir);
  }
  void launch() {
    AppShell::Options so;
    so.opener = [](const std::string&) { return false; };
    so.trayItem = false;
    so.networkWatch = false;
    so.systemBus = "unix:path=" + (dir / "no-bus").string();
    so.login = LoginItem::Place{std::nullopt, dir / "autostart", {}};
    shell = std::make_unique<AppShell>(*model, executor, so);
    shell->openMainWindow();
    ASSERT_TRUE(until([&] { return window().isVisible() && window().isActiveWindow(); }))
        << "the main window never became the active window";
  }
  // Launches and signs in as the stand-in's known user, her account loaded.
  void launchSignedIn() {
    launch();
    ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
    auto h = platform::async::spawn(
        executor, model->accountPart().signIn("ana@example.com", "correct horse battery"));
    ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
    ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
    window().finishFade();
  }
  MainWindow& window() { return *shell->mainWindow(); }
  // Launches and asks for a new account's code, as a person does: the
  // stand-in sends one to an address it does not know.
  SignInView* toNewAccountsCodeStep() {
    launch();
    if (HasFatalFailure()) return nullptr;
    EXPECT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
    window().finishFade();
    SignInView* view = window().signIn();
    QTest::mouseClick(view->button("Create account"), Qt::LeftButton);
    EXPECT_TRUE(until([&] { return view->field(SignInView::email) != nullptr; }));
    QTest::keyClicks(view->field(SignInView::email), "newcomer@example.com");
    QTest::keyClick(view->field(SignInView::email), Qt::Key_Return);
    if (!until([&] { return view->field(SignInView::code) != nullptr; }))
      ADD_FAILURE() << "no code step";
    return view->field(SignInView::code) ? view : nullptr;
  }
  // Enrols `n` more devices for the stand-in's known user, as her other
  // devices would; answers how many the service took.
  int enrolDevices(int n, const std::string& name = "Phone") {
    const fs::path key = dir / "key.pem", pub = dir / "pub.pem";
    const std::string script =
        "openssl genpkey -algorithm ed25519 -out '" + key.string() +
        "' 2>/dev/null && openssl pkey -in '" + key.string() + "' -pubout -out '" + pub.string() +
        "' && body=$(python3 -c 'import json,sys; print(json.dumps({\"name\": sys.argv[2], "
        "\"platform\": \"ios\", \"proofPublicKey\": open(sys.argv[1]).read()}))' '" +
        pub.string() + "' '" + name + "') && ok=0 && for i in $(seq " + std::to_string(n) +
        "); do curl -sS -o /dev/null -w '%{http_code}\\n' --cacert '" + standin->caFile() +
        "' -H 'Authorization: Bearer session-token' -H 'Content-Type: application/json' "
        "--data \"$body\" '" +
        standin->url("/v1/devices") + "'; done | grep -c 201";
    FILE* p = ::popen(script.c_str(), "r");
    char buf[32] = {};
    if (p) {
      if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
      ::pclose(p);
    }
    return std::atoi(buf);
  }
  // Clicks the sidebar's row for `s`, as a person does.
  void clickSection(Section s) {
    QListWidget* list = window().shell()->sidebar();
    const int row = static_cast<int>(std::find(kAllSections.begin(), kAllSections.end(), s) -
                                     kAllSections.begin());
    const QRect r = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    ASSERT_TRUE(until([&] { return window().shell()->section() == s; }));
  }
  // Signed in, the window at its least size, on section `s`: its page's
  // scroll area, or null when the page does not scroll.
  QScrollArea* scrollingPageAtLeastSize(Section s) {
    launchSignedIn();
    if (HasFatalFailure()) return nullptr;
    window().resize(window().minimumSize());
    EXPECT_TRUE(until([&] { return window().size() == window().minimumSize(); }, 5));
    clickSection(s);
    return qobject_cast<QScrollArea*>(window().shell()->page());
  }
  // The widget lies inside the window and nothing hides it.
  static bool reachable(QWidget* w) {
    if (!w || !w->isVisible()) return false;
    const QRect inWindow(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    return w->window()->rect().contains(inWindow);
  }

  QtExecutor executor;
  kit::MemoryStore store;
  testing::StubTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::testing::StandIn> standin;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<AppShell> shell;
};

TEST_F(ShellX11Test, AccountPageOpensThePasswordAndFeedbackEditors) {
  launchSignedIn();
  clickSection(Section::account);
  auto* card =
      dynamic_cast<PreferencesCard*>(window().shell()->page()->findChild<QWidget*>("preferences"));
  ASSERT_NE(card, nullptr) << "the Account page has no preferences card";
  ASSERT_TRUE(until([&] { return card->isVisible(); }));

  QPushButton* password = card->passwordButton();
  ASSERT_TRUE(reachable(password));
  EXPECT_EQ(password->text(), "Change password") << "the stand-in's user has a password";
  QTest::mouseClick(password, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return card->passwordEditor() && card->passwordEditor()->isVisible(); }))
      << "the password editor did not open";
  card->passwordEditor()->reject();
  ASSERT_TRUE(until([&] { return !card->passwordEditor()->isVisible(); }));
  spin(50);
  EXPECT_FALSE(card->passwordSaved()->isVisible()) << "closed without a save: no alert";

  QPushButton* feedback = card->feedbackButton();
  ASSERT_TRUE(reachable(feedback));
  QTest::mouseClick(feedback, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return card->feedbackEditor() && card->feedbackEditor()->isVisible(); }))
      << "the feedback editor did not open";
  // The draft reaches the model, as the editor keeps it between openings.
  QTest::keyClicks(card->feedbackEditor()->box(), "The map is lovely");
  EXPECT_EQ(model->accountPart().feedbackDraft(), "The map is lovely");
  card->feedbackEditor()->reject();
}

// A click that goes through the X server, so that the window manager moves
// the focus as it does for a person's click.
bool xClick(QPoint global) {
  const std::string cmd = "xdotool mousemove " + std::to_string(global.x()) + " " +
                          std::to_string(global.y()) + " click 1";
  return std::system(cmd.c_str()) == 0;
}

// The wheel, as a person scrolls, over the middle of `area`, until `w` is
// wholly in view; it must start out of view.
::testing::AssertionResult wheelInto(QScrollArea* area, QWidget* w) {
  const auto seen = [&] {
    const QRect inView(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
    return area->viewport()->rect().contains(inView);
  };
  if (seen()) return ::testing::AssertionFailure() << "in view before any scrolling";
  const QPoint over = area->viewport()->mapToGlobal(area->viewport()->rect().center());
  const std::string wheel = "xdotool mousemove " + std::to_string(over.x()) + " " +
                            std::to_string(over.y()) + " click --repeat 40 --delay 10 5";
  if (std::system(wheel.c_str()) != 0) return ::testing::AssertionFailure() << "xdotool failed";
  if (until(seen, 5)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "scrolled to " << area->verticalScrollBar()->value()
                                       << " of " << area->verticalScrollBar()->maximum();
}

// The last device bears a name too long for one line: its row wraps the
// name and grows, and its Remove stays on it.
TEST_F(ShellX11Test, ALongDeviceListScrollsToItsLastRemove) {
  const std::string longName =
      "The family tablet that lives in the kitchen drawer next to the recipe books";
  ASSERT_EQ(enrolDevices(13), 13);
  ASSERT_EQ(enrolDevices(1, longName), 1);
  auto* area = scrollingPageAtLeastSize(Section::devices);
  ASSERT_NE(area, nullptr) << "the Devices page does not scroll";
  auto* page = dynamic_cast<DevicesView*>(area->widget());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(until([&] { return page->entries().size() >= 14; }));
  EXPECT_EQ(page->entries().back().device.name, longName) << "listed as they were enrolled";
  EXPECT_EQ(page->entries().back().device.platform, "ios");
  QPushButton* last = page->removeButton(page->entries().back().device.id);
  ASSERT_NE(last, nullptr);
  const auto rows = page->accessibleElements();
  ASSERT_EQ(rows.size(), page->entries().size());
  EXPECT_GT(rows.back().rect.height(), rows[rows.size() - 2].rect.height() + 10)
      << "the long name wraps onto a line of its own";
  EXPECT_NEAR(last->geometry().center().y(), rows.back().rect.center().y(), 1);
  // The window is shorter than the list.
  ASSERT_TRUE(wheelInto(area, last));
  ASSERT_TRUE(xClick(last->mapToGlobal(last->rect().center())));
  ASSERT_TRUE(until([&] { return page->confirmation()->isVisible(); }, 5))
      << "the last Remove could not be clicked";
  EXPECT_EQ(page->confirmation()->text().toStdString(),
            DeviceList::confirmationTitle(page->entries().back().device));
  page->confirmation()->reject();
}

// A device's row says what its lease does once the account is read again:
// "Connected" while the device holds one, "Idle" after it gave it back. The
// other device signs the service's challenge as the app would.
TEST_F(ShellX11Test, ADevicesRowFollowsItsLease) {
  ASSERT_EQ(enrolDevices(1), 1);
  launchSignedIn();
  clickSection(Section::devices);
  auto* area = qobject_cast<QScrollArea*>(window().shell()->page());
  ASSERT_NE(area, nullptr);
  auto* page = dynamic_cast<DevicesView*>(area->widget());
  ASSERT_NE(page, nullptr);
  std::string phone;
  for (const auto& d : model->account()->devices)
    if (d.name == "Phone") phone = d.id;
  ASSERT_FALSE(phone.empty());
  // Takes a lease for the phone, or gives it back.
  const auto lease = [&](bool take) {
    const fs::path script = dir / "lease.py";
    std::ofstream(script) << R"(import base64, json, ssl, sys, urllib.request
from cryptography.hazmat.primitives.serialization import load_pem_private_key
base, ca, key, device, take = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
def post(path, body):
    r = urllib.request.Request(base + path, data=json.dumps(body).encode(), headers={
        "Authorization": "Bearer session-token", "Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(r, context=ctx, timeout=10))
if take == "1":
    c = post("/v1/devices/%s/challenge" % device, {})
    k = load_pem_private_key(open(key, "rb").read(), None)
    post("/v1/devices/%s/lease" % device, {"challengeId": c["challengeId"],
         "signature": base64.b64encode(k.sign(c["nonce"].encode())).decode()})
else:
    post("/v1/devices/%s/disconnect" % device, {})
)";
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + standin->url("") +
                            "' '" + standin->caFile() + "' '" + (dir / "key.pem").string() + "' '" +
                            phone + "' " + (take ? "1" : "0");
    return std::system(cmd.c_str()) == 0;
  };
  // What a screen reader hears for the phone's row: name, subtitle, status.
  const auto row = [&]() -> std::string {
    for (const auto& e : page->accessibleElements())
      if (e.name.rfind("Phone, ", 0) == 0) return e.name;
    return "";
  };
  for (const auto& [take, status] : {std::pair{true, "Connected"}, std::pair{false, "Idle"}}) {
    ASSERT_TRUE(lease(take)) << status;
    auto reload = platform::async::spawn(executor, model->accountPart().refresh());
    const std::string want = std::string(", ") + status;
    EXPECT_TRUE(until([&] { return reload.done() && row().find(want) != std::string::npos; }, 10))
        << "the phone's row reads \"" << row() << "\", not " << status;
  }
}

TEST_F(ShellX11Test, AnAppearanceSwitchLeavesNoOldColour) {
  launchSignedIn();
  clickSection(Section::devices);
  const auto shot = [&](AppearanceChoice c) {
    Appearance::apply(c);
    spin(600);
    return window().QWidget::screen()->grabWindow(window().winId()).toImage();
  };
  const int side = static_cast<int>(window().shell()->sidebarWidth());
  QListWidget* list = window().shell()->sidebar();
  QWidget* foot = window().findChild<QWidget*>("sidebarAccount");
  ASSERT_NE(foot, nullptr);
  const QRect monogram(foot->mapTo(&window(), QPoint(12, 0)), QSize(28, foot->height()));
  const QRect firstRow(list->mapTo(&window(), list->visualItemRect(list->item(0)).topLeft()),
                       list->visualItemRect(list->item(0)).size());
  // The lightest and darkest pixel inside the first row: its text.
  const auto rowTones = [&](const QImage& img) {
    int lo = 255, hi = 0;
    for (int y = firstRow.top(); y <= firstRow.bottom(); ++y)
      for (int x = firstRow.left(); x <= firstRow.right(); ++x) {
        const int l = QColor(img.pixel(x, y)).lightness();
        lo = std::min(lo, l);
        hi = std::max(hi, l);
      }
    return std::pair{lo, hi};
  };
  for (const auto& [choice, scheme, other] :
       {std::tuple{AppearanceChoice::light, Scheme::light, Scheme::dark},
        std::tuple{AppearanceChoice::dark, Scheme::dark, Scheme::light},
        std::tuple{AppearanceChoice::light, Scheme::light, Scheme::dark}}) {
    const QImage img = shot(choice);
    ASSERT_FALSE(img.isNull());
    const std::string name = scheme == Scheme::dark ? "dark" : "light";
    EXPECT_EQ(QColor(img.pixel(6, img.height() / 2 + 60)), Palette::card().q(scheme).toRgb())
        << name << ": sidebar";
    EXPECT_EQ(QColor(img.pixel(side + 8, img.height() - 8)), Palette::page().q(scheme).toRgb())
        << name << ": page";
    // Not one pixel of the other scheme's backdrops anywhere, bar the
    // monogram at the sidebar's foot, whose initials are white in both.
    const QRgb oldPage = Palette::page().q(other).rgb(), oldCard = Palette::card().q(other).rgb();
    int left = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        if (monogram.contains(x, y)) continue;
        const QRgb px = img.pixel(x, y) | 0xff000000u;
        if (px == oldPage || px == oldCard) ++left;
      }
    EXPECT_EQ(left, 0) << name << ": pixels of the other scheme's backdrop";
    // The sidebar's text contrasts with its backdrop in either scheme.
    const auto [lo, hi] = rowTones(img);
    if (scheme == Scheme::dark) {
      EXPECT_GT(hi, 180) << "dark: the sidebar's text is light";
    } else {
      EXPECT_LT(lo, 90) << "light: the sidebar's text is dark";
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

// The row picked with the mouse keeps the keyboard in the sidebar; it looks
// the same with the focus as without, no rectangle drawn round it.
TEST_F(ShellX11Test, TheSelectedSidebarRowLooksTheSameWithTheKeyboardFocus) {
  launchSignedIn();
  clickSection(Section::devices);
  QListWidget* list = window().shell()->sidebar();
  ASSERT_TRUE(until([&] { return list->hasFocus(); }, 5)) << "the click left no focus in the list";
  const QRect row(list->viewport()->mapTo(&window(), list->visualItemRect(list->item(2)).topLeft()),
                  list->visualItemRect(list->item(2)).size());
  const auto shot = [&] {
    spin(300);
    return window().QWidget::screen()->grabWindow(window().winId()).toImage().copy(row);
  };
  const QImage focused = shot();
  list->clearFocus();
  ASSERT_TRUE(until([&] { return !list->hasFocus(); }, 5));
  const QImage unfocused = shot();
  ASSERT_FALSE(focused.isNull());
  int differ = 0;
  for (int y = 0; y < focused.height(); ++y)
    for (int x = 0; x < focused.width(); ++x)
      if (focused.pixel(x, y) != unfocused.pixel(x, y)) ++differ;
  EXPECT_EQ(differ, 0) << "pixels of the selected row that change with the focus";
}

// Each sidebar row leads with its section's symbol in the app's tint, a
// drawing of its own, in either scheme.
TEST_F(ShellX11Test, EachSidebarRowLeadsWithItsSectionsSymbol) {
  launchSignedIn();
  QListWidget* list = window().shell()->sidebar();
  for (auto [choice, scheme] : {std::pair{AppearanceChoice::light, Scheme::light},
                                std::pair{AppearanceChoice::dark, Scheme::dark}}) {
    Appearance::apply(choice);
    spin(400);
    const QImage img = window().QWidget::screen()->grabWindow(window().winId()).toImage();
    ASSERT_FALSE(img.isNull());
    const QColor tint = Palette::tivaneBlue().q(scheme);
    std::vector<QImage> marks;
    for (int i = 0; i < list->count(); ++i) {
      const QRect row = list->visualItemRect(list->item(i));
      // The row's leading 40 points, where the symbol stands before the title.
      const QImage lead = img.copy(
          QRect(list->viewport()->mapTo(&window(), row.topLeft()), QSize(40, row.height())));
      int tinted = 0;
      for (int y = 0; y < lead.height(); ++y)
        for (int x = 0; x < lead.width(); ++x) {
          const QColor c = lead.pixelColor(x, y);
          tinted += std::abs(c.red() - tint.red()) + std::abs(c.green() - tint.green()) +
                        std::abs(c.blue() - tint.blue()) <
                    90;
        }
      const std::string name(rawValue(kAllSections[static_cast<size_t>(i)]));
      EXPECT_GT(tinted, 15) << name << (scheme == Scheme::dark ? " dark" : " light")
                            << ": no symbol before the title";
      for (const QImage& other : marks) EXPECT_NE(lead, other) << name << ": the same drawing";
      marks.push_back(lead);
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

// The sidebar's foot: the person's monogram, then the name over the address
// in the text and secondary colours, in both schemes.
TEST_F(ShellX11Test, TheSidebarFootShowsTheMonogramBesideTheName) {
  launchSignedIn();
  const auto user = model->accountPart().user();
  ASSERT_TRUE(user.has_value());
  auto* foot = window().findChild<QWidget*>("sidebarAccount");
  ASSERT_NE(foot, nullptr) << "no account at the sidebar's foot";
  ASSERT_TRUE(until([&] { return foot->isVisible(); }, 5));
  EXPECT_EQ(foot->accessibleName().toStdString(), user->name + ", " + user->email);
  const QRect at(foot->mapTo(&window(), QPoint()), foot->size());
  ASSERT_LE(at.right(), static_cast<int>(window().shell()->sidebarWidth()));
  const int mid = at.height() / 2;
  for (auto [choice, scheme] : {std::pair{AppearanceChoice::dark, Scheme::dark},
                                std::pair{AppearanceChoice::light, Scheme::light}}) {
    Appearance::apply(choice);
    spin(400);
    const QImage img = window().QWidget::screen()->grabWindow(window().winId()).toImage().copy(at);
    ASSERT_FALSE(img.isNull());
    const char* name = scheme == Scheme::dark ? "dark" : "light";
    // Left of the initials, inside the 28-point disk: the brand's blue.
    const QColor disk = img.pixelColor(12 + 5, mid);
    const QColor blue = Palette::tivaneBlue().q(Scheme::light);
    EXPECT_LT(std::abs(disk.red() - blue.red()) + std::abs(disk.green() - blue.green()) +
                  std::abs(disk.blue() - blue.blue()),
              60)
        << name << ": no monogram, " << disk.name().toStdString();
    // The texts from 50 points on, each pixel taken for the nearest of the
    // backdrop, the text and the secondary colour: the name above the middle
    // has pixels of the text colour, the address below it none, only secondary.
    const QColor tones[] = {Palette::card().q(scheme), Palette::text().q(scheme),
                            Palette::text2().q(scheme)};
    const auto counts = [&](int top, int bottom) {
      std::array<int, 3> n{};
      for (int y = top; y < bottom; ++y)
        for (int x = 50; x < img.width(); ++x) {
          const QColor c = img.pixelColor(x, y);
          int best = 0, bestD = 1 << 20;
          for (int i = 0; i < 3; ++i) {
            const int d = std::abs(c.red() - tones[i].red()) +
                          std::abs(c.green() - tones[i].green()) +
                          std::abs(c.blue() - tones[i].blue());
            if (d < bestD) best = i, bestD = d;
          }
          ++n[best];
        }
      return n;
    };
    // A few rows of margin for the name's descenders.
    const auto above = counts(0, mid), below = counts(mid + 3, img.height());
    EXPECT_GT(above[1], 5) << name << ": no name in the text colour";
    EXPECT_EQ(below[1], 0) << name << ": the address in the text colour";
    EXPECT_GT(below[2], 5) << name << ": no address in the secondary colour";
  }
  Appearance::apply(AppearanceChoice::system);
}

// The toolkit's own widgets switch with the rest: the Account page's scroll
// bar and the settings window, both open while the appearance changes.
TEST_F(ShellX11Test, TheScrollBarAndTheSettingsWindowFollowTheAppearance) {
  auto* area = scrollingPageAtLeastSize(Section::account);
  ASSERT_NE(area, nullptr) << "the Account page does not scroll";
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_TRUE(until([&] { return bar->isVisible(); }, 5)) << "the page fits the least window";
  SettingsView& settings = shell->openSettings();
  ASSERT_TRUE(until([&] { return settings.isVisible(); }, 5));
  // The median lightness of a widget as the X server shows it.
  const auto tone = [](QWidget* w) {
    const QImage img = w->screen()->grabWindow(w->window()->winId()).toImage();
    const QRect r(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    std::vector<int> ls;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) ls.push_back(QColor(img.pixel(x, y)).lightness());
    std::nth_element(ls.begin(), ls.begin() + ls.size() / 2, ls.end());
    return ls[ls.size() / 2];
  };
  for (auto choice : {AppearanceChoice::dark, AppearanceChoice::light, AppearanceChoice::dark}) {
    Appearance::apply(choice);
    spin(600);
    const bool dark = choice == AppearanceChoice::dark;
    for (const auto& [what, w] : {std::pair<const char*, QWidget*>{"scroll bar", bar},
                                  std::pair<const char*, QWidget*>{"settings window", &settings}}) {
      const int l = tone(w);
      if (dark) {
        EXPECT_LT(l, 90) << "dark: the " << what << " is dark";
      } else {
        EXPECT_GT(l, 180) << "light: the " << what << " is light";
      }
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

// Each screen and the popover in both schemes at the window's least size,
// saved for review (TIVANE_SCREENSHOTS, else ./ui-screenshots) and their
// paths printed; tools/demo/screenshots.sh runs this alone.
TEST_F(ShellX11Test, ScreenshotsOfEachPageAndThePopover) {
  const char* env = std::getenv("TIVANE_SCREENSHOTS");
  const fs::path out = env && *env ? fs::path(env) : fs::current_path() / "ui-screenshots";
  fs::create_directories(out);
  const auto save = [&](QWidget& w, const std::string& name) {
    spin(900);
    const QImage img = w.QWidget::screen()->grabWindow(w.winId()).toImage();
    ASSERT_FALSE(img.isNull()) << name;
    const std::string scheme = Appearance::scheme() == Scheme::dark ? "dark" : "light";
    const fs::path file = out / ("app-" + name + "-" + scheme + ".png");
    ASSERT_TRUE(img.save(QString::fromStdString(file.string()))) << file;
    std::printf("screenshot: %s (%dx%d)\n", file.c_str(), img.width(), img.height());
  };
  // The account's three slots, one device's name long enough to wrap.
  ASSERT_EQ(enrolDevices(2), 2);
  ASSERT_EQ(
      enrolDevices(1, "The work laptop with the stickers on its lid, from the Jakarta office"), 1);
  launch();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  window().resize(window().minimumSize());
  for (auto c : {AppearanceChoice::light, AppearanceChoice::dark}) {
    Appearance::apply(c);
    window().finishFade();
    save(window(), "sign-in");
  }
  auto h = platform::async::spawn(
      executor, model->accountPart().signIn("ana@example.com", "correct horse battery"));
  ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  window().finishFade();
  window().resize(window().minimumSize());
  for (auto c : {AppearanceChoice::light, AppearanceChoice::dark}) {
    Appearance::apply(c);
    for (Section sec : kAllSections) {
      clickSection(sec);
      save(window(), std::string(rawValue(sec)));
    }
    MenuBarContent& pop = shell->popover();
    shell->togglePopover(QPoint(1200, 30));
    ASSERT_TRUE(until([&] { return pop.isVisible(); }));
    save(pop, "popover");
    pop.hide();
    spin(500);
  }
  Appearance::apply(AppearanceChoice::system);
}

TEST_F(ShellX11Test, PopoverClosesOnEscapeAndOnAClickElsewhere) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  auto open = [&] {
    shell->togglePopover(QPoint(1200, 30));
    return until([&] { return pop.isVisible() && pop.isActiveWindow(); });
  };
  ASSERT_TRUE(open()) << "the popover never took the focus";
  QTest::keyClick(&pop, Qt::Key_Escape);
  EXPECT_TRUE(until([&] { return !pop.isVisible(); })) << "Escape left the popover open";

  // The item's click that follows the panel's closing does not reopen it.
  spin(500);
  ASSERT_TRUE(open());
  // A click on the main window, outside the panel.
  const QPoint inMain = window().mapToGlobal(QPoint(window().width() / 2, window().height() - 40));
  ASSERT_FALSE(pop.frameGeometry().contains(inMain));
  ASSERT_TRUE(xClick(inMain)) << "xdotool failed";
  EXPECT_TRUE(until([&] { return !pop.isVisible(); }, 5)) << "a click elsewhere left it open";
  EXPECT_TRUE(until([&] { return window().isActiveWindow(); }, 5));
  // A click on the item right after that counts as closing it.
  shell->togglePopover(QPoint(1200, 30));
  EXPECT_FALSE(pop.isVisible());
  spin(500);
  ASSERT_TRUE(open()) << "a later click opens it again";
}

// The popover's location grid as a person meets it: each card's status
// line and mark, the pointer's highlight, the press and the choice.
TEST_F(ShellX11Test, PopoverLocationCardsShowStatusMarkHoverAndPress) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible() && pop.isActiveWindow(); }));
  // The cards of the grid on screen now (a rebuild's old ones are hidden).
  const auto cards = [&] {
    std::vector<PopoverCardButton*> on;
    // The cards carry no meta-object of their own.
    for (auto* b : pop.findChildren<QAbstractButton*>())
      if (auto* c = dynamic_cast<PopoverCardButton*>(b); c && c->isVisible()) on.push_back(c);
    return on;
  };
  const auto card = [&](const std::string& name) -> PopoverCardButton* {
    for (auto* c : cards())
      if (c->objectName().toStdString() == name) return c;
    return nullptr;
  };
  const auto locs = model->connectionPart().locations();
  ASSERT_GE(locs.size(), 2u);
  ASSERT_TRUE(until([&] { return cards().size() == locs.size() + 1; }))
      << cards().size() << " cards for " << locs.size() << " locations";
  spin(200);

  // Auto is the choice at first: its card alone carries the mark, and the
  // mark lies past its corner yet inside the panel.
  auto* autoCard = card("auto");
  ASSERT_NE(autoCard, nullptr);
  EXPECT_TRUE(autoCard->selected());
  EXPECT_TRUE(autoCard->accessibleName().startsWith("Auto"))
      << autoCard->accessibleName().toStdString();
  ASSERT_NE(autoCard->check(), nullptr);
  EXPECT_TRUE(autoCard->check()->isVisible());
  const QPoint corner = autoCard->mapTo(&pop, QPoint(autoCard->width(), 0));
  const QRect mark = autoCard->check()->geometry();
  EXPECT_EQ(mark.right() + 1, corner.x() + 5);
  EXPECT_EQ(mark.top(), corner.y() - 5);
  EXPECT_TRUE(pop.rect().contains(mark));
  for (const auto& l : locs) {
    auto* c = card("location:" + l.id);
    ASSERT_NE(c, nullptr) << l.id;
    EXPECT_FALSE(c->selected()) << l.id;
    EXPECT_EQ(c->check(), nullptr) << l.id;
    EXPECT_EQ(c->accessibleName().toStdString(),
              l.displayName() + ", " + (l.available ? "Available" : "Unavailable"));
    EXPECT_EQ(c->fill(), PopoverColor::white(0.055)) << l.id;
  }

  // The pointer over a card lights it.
  auto* target = card("location:" + locs[1].id);
  const QPoint over = target->mapToGlobal(target->rect().center());
  ASSERT_EQ(
      std::system(("xdotool mousemove " + std::to_string(over.x()) + " " + std::to_string(over.y()))
                      .c_str()),
      0);
  ASSERT_TRUE(until([&] { return target->hovered(); }, 5)) << "no hover under the pointer";
  EXPECT_EQ(target->fill(), PopoverColor::white(0.1));

  // Held, it shrinks to 0.97; let go, it chooses that location.
  QWindow* w = pop.windowHandle();
  const QPoint at = target->mapTo(&pop, target->rect().center());
  QTest::mousePress(w, Qt::LeftButton, {}, at);
  ASSERT_TRUE(target->isDown());
  EXPECT_TRUE(until([&] { return std::abs(target->scale() - 0.97) < 1e-9; }, 2)) << target->scale();
  QTest::mouseRelease(w, Qt::LeftButton, {}, at);
  ASSERT_TRUE(until([&] { return model->locationChosen(); }, 5));
  ASSERT_TRUE(until(
      [&] {
        auto* c = card("location:" + locs[1].id);
        return c && c->selected() && c->check() && c->check()->isVisible();
      },
      5))
      << "the chosen card carries no mark";
  EXPECT_EQ(card("location:" + locs[1].id)->border(), Palette::tivaneBlue().q(Scheme::dark));
  EXPECT_EQ(card("location:" + locs[1].id)->borderWidth(), 1.5);
  EXPECT_FALSE(card("auto")->selected());
  EXPECT_EQ(card("auto")->check(), nullptr);
}

// Keys pressed through the X server, to the window that has the focus.
bool xKeys(const std::string& keys) {
  return std::system(("xdotool key --delay 30 " + keys).c_str()) == 0;
}

// What a screen reader hears while the keyboard walks the location list:
// each stop announced as the element the list draws there, and the list's
// focused child is that element.
TEST_F(ShellX11Test, TheKeyboardsLocationRowIsWhatAScreenReaderHears) {
  launchSignedIn();
  LocationList* list = nullptr;
  for (auto* w : window().shell()->page()->findChildren<QWidget*>())
    if (auto* l = dynamic_cast<LocationList*>(w); l && l->isVisible()) list = l;
  ASSERT_NE(list, nullptr) << "no location list on the connection page";
  const auto locs = model->connectionPart().locations();
  ASSERT_GE(locs.size(), 2u);
  ASSERT_TRUE(until([&] { return list->content().rows.size() == locs.size(); }));

  // A row's name up to its first comma: the location's own.
  const auto lead = [](const QString& name) {
    return name.left(name.indexOf(',') < 0 ? name.size() : name.indexOf(',')).toStdString();
  };
  // The tool's ear: focus events about the list, as the names they carry.
  static std::function<void(QAccessibleEvent*)> ear;
  std::vector<std::string> announced;
  ear = [&](QAccessibleEvent* e) {
    // Qt announces the list itself first (no child); the row follows.
    if (e->type() != QAccessible::Focus || e->object() != list || e->child() < 0) return;
    QAccessibleInterface* i = e->accessibleInterface();
    announced.push_back(i ? lead(i->text(QAccessible::Name)) : "(none)");
  };
  // The accessibility bus that a desktop with a screen reader runs; Qt's
  // bridge turns itself on when the bus appears.
  ASSERT_FALSE(QAccessible::isActive());
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  const pid_t bus = ::fork();
  if (bus == 0) {
    ::setpgid(0, 0);  // the bus and its registry go with the launcher
    ::execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(bus, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{bus};
  ASSERT_TRUE(until([] { return QAccessible::isActive(); }, 10))
      << "the accessibility bridge never came on";
  const auto previous = QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
    if (ear) ear(e);
  });
  const auto focused = [&]() -> std::string {
    QAccessibleInterface* f = QAccessible::queryAccessibleInterface(list)->focusChild();
    return f && f->object() != list ? lead(f->text(QAccessible::Name)) : "(the list)";
  };
  const auto flagged = [&] {
    std::vector<std::string> out;
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(list);
    for (int k = 0; k < i->childCount(); ++k) {
      QAccessibleInterface* c = i->child(k);
      if (c && c->state().focused) out.push_back(lead(c->text(QAccessible::Name)));
    }
    return out;
  };

  // Tab, as a person does, until the list has the keyboard.
  for (int i = 0; i < 40 && !list->hasFocus(); ++i) {
    ASSERT_TRUE(xKeys("Tab"));
    spin(200);
  }
  ASSERT_TRUE(list->hasFocus()) << "Tab never reached the location list";
  EXPECT_EQ(focused(), "Auto");
  EXPECT_EQ(flagged(), std::vector<std::string>{"Auto"});
  ASSERT_TRUE(xKeys("Down Down"));
  ASSERT_TRUE(until([&] { return list->focusedItem() == 3u; }, 5));
  EXPECT_EQ(focused(), locs[1].displayName());
  ASSERT_TRUE(xKeys("Home"));
  ASSERT_TRUE(until([&] { return list->focusedItem() == 0u; }, 5));
  EXPECT_EQ(focused(), "Test latency");
  EXPECT_EQ(flagged(), std::vector<std::string>{"Test latency"});

  // The keyboard leaves the list: none of its rows reads as focused.
  ASSERT_TRUE(xKeys("Tab"));
  ASSERT_TRUE(until([&] { return !list->hasFocus(); }, 5));
  EXPECT_TRUE(flagged().empty());
  EXPECT_EQ(focused(), "(the list)");

  QAccessible::installUpdateHandler(previous);
  ear = nullptr;
  ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  EXPECT_EQ(announced, (std::vector<std::string>{"Auto", locs[0].displayName(),
                                                 locs[1].displayName(), "Test latency"}));
}

// The popover's action while the tunnel is on its way up or down: a ring
// that keeps turning beside the label, in the ghost capsule; Connect is
// the pill.
TEST_F(ShellX11Test, PopoverActionTurnsItsSpinnerWhileConnectingAndDisconnecting) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  const auto action = [&]() -> SignInButton* {
    for (auto* b : pop.findChildren<QPushButton*>("action"))
      if (b->isVisible()) return dynamic_cast<SignInButton*>(b);
    return nullptr;
  };
  using Phase = kit::ConnectionStatus::Phase;
  struct Case {
    Phase phase;
    const char* label;
    SignInButton::Look look;
    bool spinner, enabled;
  } cases[] = {
      {Phase::connecting, "Cancel", SignInButton::Look::ghost, true, true},
      {Phase::connected, "Disconnect", SignInButton::Look::ghost, false, true},
      {Phase::disconnecting, "Disconnecting\u2026", SignInButton::Look::ghost, true, false},
      {Phase::disconnected, "Connect", SignInButton::Look::pill, false, true},
  };
  for (const auto& c : cases) {
    kit::ConnectionStatus st;
    st.phase = c.phase;
    if (c.phase != Phase::disconnected)
      st.locationId = model->connectionPart().locations().front().id;
    model->setConnection(st);
    ASSERT_TRUE(until([&] { return action() && action()->text() == c.label; }, 5)) << c.label;
    SignInButton* b = action();
    EXPECT_EQ(b->look(), c.look) << c.label;
    EXPECT_EQ(b->spinner(), c.spinner) << c.label;
    EXPECT_EQ(b->isEnabled(), c.enabled) << c.label;
    EXPECT_EQ(b->height(), 38) << c.label;
    // The ring's quarter of the button, shot on screen twice.
    const QRect left(b->mapTo(&pop, QPoint(0, 0)), QSize(b->width() / 2, b->height()));
    const auto shot = [&] {
      return pop.QWidget::screen()
          ->grabWindow(pop.winId(), left.x(), left.y(), left.width(), left.height())
          .toImage();
    };
    // The new label reaches the screen first: the popover also takes its
    // new height for the phase.
    spin(150);
    const QImage first = shot();
    spin(250);
    EXPECT_EQ(shot() != first, c.spinner)
        << c.label << (c.spinner ? ": the ring stood still" : ": something moved");
  }
}

// A note under the popover's action leads with its symbol, drawn in the
// note's colour on the text's first line; the text is the model's alone.
// "Test latency" carries its arrow the same way, not as a character.
TEST_F(ShellX11Test, PopoverNotesAndTestLatencyDrawSymbolsNotCharacters) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  const std::string longText =
      "The connection stopped while the network changed. Connect again when it is back.";
  struct Case {
    bool isError;
    const char* name;
    const char* symbol;
    QColor colour;
  } cases[] = {
      {true, "errorNote", "exclamationmark.triangle.fill", PopoverColor::red()},
      {false, "infoNote", "info.circle.fill", PopoverColor::lightBlue()},
  };
  for (const auto& c : cases) {
    kit::ConnectionStatus st;
    st.isError = c.isError;
    st.setMessage(longText);
    model->setConnection(st);
    QWidget* note = nullptr;
    ASSERT_TRUE(until(
        [&] {
          note = nullptr;
          for (auto* w : pop.findChildren<QWidget*>(c.name))
            if (w->isVisible()) note = w;
          return note != nullptr;
        },
        5))
        << c.name;
    QLabel* words = note->findChild<QLabel*>();
    QWidget* mark = note->findChild<QWidget*>("noteSymbol");
    ASSERT_NE(words, nullptr);
    ASSERT_NE(mark, nullptr) << c.name << ": no symbol";
    EXPECT_EQ(words->text().toStdString(), longText) << c.name;
    EXPECT_GT(words->height(), 2 * QFontMetrics(words->font()).height() - 2)
        << c.name << ": the long note wraps";
    const QRect m(mark->mapTo(&pop, QPoint(0, 0)), mark->size());
    const QRect t(words->mapTo(&pop, QPoint(0, 0)), words->size());
    EXPECT_LT(m.right(), t.left()) << c.name << ": the symbol leads";
    EXPECT_LT(m.center().y(), t.top() + QFontMetrics(words->font()).height()) << c.name;
    // Drawn on screen in the note's colour.
    spin(100);
    const QImage img = pop.QWidget::screen()->grabWindow(pop.winId()).toImage().copy(m);
    int nearest = 1000;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor px(img.pixel(x, y));
        nearest = std::min(nearest, std::abs(px.red() - c.colour.red()) +
                                        std::abs(px.green() - c.colour.green()) +
                                        std::abs(px.blue() - c.colour.blue()));
      }
    EXPECT_LT(nearest, 30) << c.name << ": the symbol is not drawn in its colour";
  }
  auto* test = pop.findChild<QPushButton*>("testLatency");
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->text().toStdString(), "Test latency");
  EXPECT_FALSE(test->icon().isNull()) << "no arrow before the label";
}

TEST_F(ShellX11Test, LanguageSwitchOnTheSignInScreenChangesEveryText) {
  launch();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  window().finishFade();
  SignInView* view = window().signIn();
  ASSERT_NE(view, nullptr);
  auto* sw = dynamic_cast<LanguageSwitch*>(view->corner());
  ASSERT_NE(sw, nullptr) << "no language switch on the sign-in screen";
  ASSERT_TRUE(reachable(sw));
  // Top trailing corner: 12 from the top, 16 from the edge.
  EXPECT_EQ(sw->geometry().top(), 12);
  EXPECT_EQ(view->width() - sw->geometry().right() - 1, 16);
  const auto english = view->visibleTexts();
  EXPECT_NE(std::find(english.begin(), english.end(), "Welcome"), english.end());
  std::string all;
  for (const auto& t : english) all += t + " | ";
  EXPECT_NE(std::find(english.begin(), english.end(), "Language: English"), english.end()) << all;
  const QPoint at = sw->mapToGlobal(sw->rect().center());
  ASSERT_TRUE(xClick(at));
  ASSERT_TRUE(until([&] { return kit::L10n::language() == "id"; }, 5)) << "the click did nothing";
  ASSERT_TRUE(until([&] { return view->visibleTexts() != english; }, 5));
  const auto indonesian = view->visibleTexts();
  ASSERT_EQ(indonesian.size(), english.size());
  for (size_t i = 0; i < english.size(); ++i) {
    if (english[i] == "Tivane VPN") continue;  // the product's name is never translated
    EXPECT_NE(indonesian[i], english[i]) << "still in English: " << english[i];
  }
  EXPECT_EQ(window().signIn(), view) << "a language change keeps the screen and its flow";
  EXPECT_EQ(sw->accessibleName().toStdString(), kit::L10n::tr("Language") + ": Bahasa Indonesia");
  // The menus follow too.
  EXPECT_EQ(window().uninstallAction()->text().toStdString(),
            kit::L10n::tr("Uninstall Tivane VPN\u2026"));
  EXPECT_NE(window().uninstallAction()->text(), "Uninstall Tivane VPN\u2026");
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  EXPECT_EQ(pop.button("Open Tivane VPN"), nullptr);
  EXPECT_NE(pop.button(kit::L10n::tr("Open Tivane VPN")), nullptr);
  EXPECT_NE(pop.button(kit::L10n::tr("Quit Tivane VPN")), nullptr);
}

TEST_F(ShellX11Test, CodeStepOfANewAccountAsTyped) {
  SignInView* view = toNewAccountsCodeStep();
  ASSERT_NE(view, nullptr);
  const auto texts = view->visibleTexts();
  auto has = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has("We sent a 6-digit code to this email. It is valid for 10 minutes."));
  EXPECT_TRUE(has("No email? Check your spam or junk folder."));
  EXPECT_TRUE(has("At least 12 characters"));
  EXPECT_TRUE(has("Create a password"));
  QPushButton* go = view->button("Create account");
  ASSERT_NE(go, nullptr) << "a new account's button reads Create account";
  EXPECT_EQ(view->field(SignInView::code)->placeholderText(), "000000");
  EXPECT_EQ(view->field(SignInView::code)->toolTip(), "Code from the email");
  EXPECT_FALSE(go->isEnabled());
  // Six digits alone do not do: the new password must have 12 characters.
  const auto type = [&](SignInView::Field f, const QString& text) {
    QTest::keyClicks(view->field(f), text);
  };
  type(SignInView::code, "12 34 56");
  ASSERT_TRUE(until([&] { return view->field(SignInView::code)->text() == "123456"; }));
  EXPECT_FALSE(view->button("Create account")->isEnabled());
  type(SignInView::newPassword, "elevenchars");
  EXPECT_FALSE(view->button("Create account")->isEnabled()) << "11 characters";
  type(SignInView::newPassword, "!");
  EXPECT_TRUE(until([&] { return view->button("Create account")->isEnabled(); }, 3))
      << "12 characters";
  QTest::mouseClick(view->button("Create account"), Qt::LeftButton);
  EXPECT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }))
      << "the code and the password reached the service";
}

// The menu bar's speed runs for the whole connection; the connection
// page's readout only while that page is on screen. Hiding the window or
// leaving the page stops the page's alone.
TEST_F(ShellX11Test, TheMenuBarSpeedKeepsRunningWhileTheWindowIsAway) {
  launchSignedIn();
  ShellServices& s = shell->services();
  kit::ConnectionStatus st;
  st.phase = kit::ConnectionStatus::Phase::connected;
  st.locationId = model->connectionPart().locations().front().id;
  model->setConnection(st);
  ASSERT_TRUE(until([&] { return s.sampler.running() && s.pageSampler.running(); }, 5));
  struct Step {
    const char* what;
    std::function<void()> act;
    bool page;
  } steps[] = {
      {"minimised", [&] { window().showMinimized(); }, false},
      // The model announces again while the window is away.
      {"an announcement", [&] { model->setConnection(st); }, false},
      {"restored",
       [&] {
         window().showNormal();
         window().activateWindow();
       },
       true},
      {"on Usage", [&] { clickSection(Section::overview); }, false},
      {"back on Connect", [&] { clickSection(Section::connection); }, true},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_TRUE(until([&] { return s.pageSampler.running() == step.page; }, 5)) << step.what;
    spin(200);
    EXPECT_TRUE(s.sampler.running()) << step.what << ": the menu bar's speed stopped";
  }
  model->setConnection(kit::ConnectionStatus{});
  EXPECT_TRUE(until([&] { return !s.sampler.running() && !s.pageSampler.running(); }, 5));
}

// Settings chosen from the app menu while its window is minimised comes
// back to the front.
TEST_F(ShellX11Test, SettingsChosenAgainComesBackFromMinimised) {
  launch();
  QAction* settings = nullptr;
  for (auto* a : window().findChildren<QAction*>())
    if (a->text().toStdString() == kit::L10n::tr("Settings\u2026")) settings = a;
  ASSERT_NE(settings, nullptr) << "no Settings… in the app menu";
  settings->trigger();
  SettingsView* view = nullptr;
  ASSERT_TRUE(until(
      [&] {
        for (auto* w : QApplication::topLevelWidgets())
          if (auto* s = dynamic_cast<SettingsView*>(w); s && s->isVisible()) view = s;
        return view && view->isActiveWindow();
      },
      5));
  view->showMinimized();
  ASSERT_TRUE(until([&] { return view->isMinimized(); }, 5));
  window().activateWindow();
  settings->trigger();
  EXPECT_TRUE(until([&] { return !view->isMinimized() && view->isActiveWindow(); }, 5))
      << "Settings stayed minimised";
}

TEST_F(ShellX11Test, ASecondLaunchBringsTheRunningWindowForward) {
  launch();
  window().showMinimized();
  ASSERT_TRUE(until([&] { return window().isMinimized(); }, 5));
  // The first app holds the name on the session bus; a second launch, on a
  // connection of its own, finds it taken and asks for the window.
  auto first =
      InstanceGuard::claim(QDBusConnection::sessionBus(), [this] { shell->openMainWindow(); });
  ASSERT_NE(first, nullptr);
  QDBusConnection second =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-launch");
  ASSERT_TRUE(second.isConnected());
  EXPECT_EQ(InstanceGuard::claim(second, [] {}), nullptr) << "two apps at once";
  bool answered = false;
  std::thread asking([&] { answered = InstanceGuard::raiseRunning(second); });
  EXPECT_TRUE(until([&] { return !window().isMinimized() && window().isActiveWindow(); }, 10))
      << "the running window did not come forward";
  asking.join();
  EXPECT_TRUE(answered);
  // Once the first app has gone, a launch takes the name again.
  first.reset();
  EXPECT_NE(InstanceGuard::claim(second, [] {}), nullptr);
  QDBusConnection::disconnectFromBus("second-launch");
}

// Saves the window as a person sees it when TIVANE_SCREENSHOTS names a folder.
void shotIfAsked(QWidget& w, const std::string& name) {
  const char* dir = std::getenv("TIVANE_SCREENSHOTS");
  if (!dir || !*dir) return;
  fs::create_directories(dir);
  spin(400);
  const QImage img = w.QWidget::screen()->grabWindow(w.winId()).toImage();
  const fs::path file = fs::path(dir) / (name + ".png");
  if (img.save(QString::fromStdString(file.string())))
    std::printf("screenshot: %s (%dx%d)\n", file.c_str(), img.width(), img.height());
}

// Return, pressed through the X server with the keyboard nowhere in
// particular, presses the page's default action: "Sign in" on the welcome
// step and in the signed-out popover.
TEST_F(ShellX11Test, ReturnPressesSignInOnTheWelcomeStepAndInThePopover) {
  launch();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  window().finishFade();
  SignInView* view = window().signIn();
  ASSERT_TRUE(until([&] { return view->button("Create account") != nullptr; }));
  ASSERT_TRUE(xKeys("Return"));
  ASSERT_TRUE(until([&] { return window().flowScreen()->step() == SignInScreen::Step::email; }, 5))
      << "Return left the welcome step";
  EXPECT_EQ(window().flowScreen()->mode(), SignInScreen::Mode::signIn) << "not Create account";

  // The popover's "Sign in" reaches the e-mail step, in create mode now.
  window().flowScreen()->choose(SignInScreen::Mode::create);
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible() && pop.isActiveWindow(); }));
  ASSERT_NE(pop.button("Sign in"), nullptr);
  ASSERT_TRUE(xKeys("Return"));
  EXPECT_TRUE(until([&] { return window().flowScreen()->mode() == SignInScreen::Mode::signIn; }, 5))
      << "Return did not press the popover's Sign in";
  EXPECT_TRUE(until([&] { return !pop.isVisible(); })) << "the popover stayed open";
}

TEST_F(ShellX11Test, ReturnConnectsFromThePopover) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible() && pop.isActiveWindow(); }));
  ASSERT_TRUE(until([&] {
    auto* b = pop.button("Connect");
    return b && b->isEnabled();
  }));
  ASSERT_EQ(model->connection().phase, kit::ConnectionStatus::Phase::disconnected);
  ASSERT_TRUE(xKeys("Return"));
  EXPECT_TRUE(until(
      [&] { return model->connection().phase != kit::ConnectionStatus::Phase::disconnected; }, 5))
      << "Return did not connect";
  // The attempt runs to its end before the model goes (the stand-in's
  // server name does not resolve here, so it ends refused), and a
  // connection it made is stopped again.
  using P = kit::ConnectionStatus::Phase;
  ASSERT_TRUE(until(
      [&] {
        const P p = model->connection().phase;
        return p == P::connected ||
               (p == P::disconnected && model->connection().message().has_value());
      },
      20));
  spin(300);
  if (model->connection().phase == P::connected) {
    auto stop = platform::async::spawn(executor, model->connectionPart().disconnect(std::nullopt));
    EXPECT_TRUE(until([&] { return stop.done(); }));
  }
}

// While connected, the status line reads the server's latency after a dot.
TEST_F(ShellX11Test, PopoverStatusLineShowsTheLatency) {
  launchSignedIn();
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  const auto visible = [&](const char* name) -> QWidget* {
    for (auto* w : pop.findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  };
  kit::ConnectionStatus st;
  st.phase = kit::ConnectionStatus::Phase::connected;
  st.locationId = model->connectionPart().locations().front().id;
  model->serverLatency = kit::Latency::ms(42);
  model->setConnection(st);
  ASSERT_TRUE(until([&] { return visible("latency") != nullptr; }, 5)) << "no latency figure";
  QWidget* figure = visible("latency");
  QWidget* state = visible("state");
  QWidget* dot = visible("latencyDot");
  ASSERT_NE(state, nullptr);
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(figure->accessibleName(), "42 ms");
  EXPECT_EQ(static_cast<QLabel*>(dot)->text(), QString::fromUtf8("\u00b7"));
  // On the state's line, after the state and the dot, inside the card.
  const auto box = [&](QWidget* w) { return QRect(w->mapTo(&pop, QPoint(0, 0)), w->size()); };
  EXPECT_NEAR(box(figure).center().y(), box(state).center().y(), 3);
  EXPECT_LT(box(state).right(), box(dot).left());
  EXPECT_LT(box(dot).right(), box(figure).left());
  EXPECT_TRUE(pop.rect().contains(box(figure)));
  shotIfAsked(pop, "popover-connected-latency");
  // Unreachable: neither dot nor figure.
  model->serverLatency = kit::Latency::unreachable();
  model->setConnection(st);
  EXPECT_TRUE(until([&] { return !visible("latency") && !visible("latencyDot"); }, 5));
}

// The popover fits what it holds: "Create account" on one line beside
// "Sign in", and a connecting note without cutting the footer.
TEST_F(ShellX11Test, PopoverGrowsForItsNoteAndKeepsButtonLabelsOnOneLine) {
  launch();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  MenuBarContent& pop = shell->popover();
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  auto* create = pop.button("Create account");
  auto* signIn = pop.button("Sign in");
  ASSERT_TRUE(create && signIn);
  const QFont label = systemFont(13.5, Weight::semibold);
  EXPECT_GE(create->width(), textWidth(label, "Create account") + 2 * 16) << "the label wraps";
  EXPECT_NEAR(create->y(), signIn->y(), 1) << "side by side";
  shotIfAsked(pop, "popover-signed-out");
  pop.hide();
  spin(300);

  auto h = platform::async::spawn(
      executor, model->accountPart().signIn("ana@example.com", "correct horse battery"));
  ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
  shell->togglePopover(QPoint(1200, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  kit::ConnectionStatus st;
  st.phase = kit::ConnectionStatus::Phase::connecting;
  st.locationId = model->connectionPart().locations().front().id;
  st.setMessage(
      "Still connecting: the network is slow to answer, so this can take a little longer.");
  model->setConnection(st);
  QWidget* note = nullptr;
  ASSERT_TRUE(until(
      [&] {
        for (auto* w : pop.findChildren<QWidget*>("infoNote"))
          if (w->isVisible()) note = w;
        return note != nullptr;
      },
      5));
  spin(200);
  auto* quit = pop.button("Quit Tivane VPN");
  ASSERT_NE(quit, nullptr);
  const QRect quitBox(quit->mapTo(&pop, QPoint(0, 0)), quit->size());
  EXPECT_TRUE(pop.rect().contains(quitBox))
      << "footer at " << quitBox.bottom() << ", popover " << pop.height() << " high";
  const QRect noteBox(note->mapTo(&pop, QPoint(0, 0)), note->size());
  EXPECT_LT(noteBox.bottom(), quitBox.top());
  shotIfAsked(pop, "popover-connecting-note");
}

// After a wrong code the keyboard is back in the code field, and the
// countdown's ticks leave what is typed there, and its selection, alone.
TEST_F(ShellX11Test, CodeStepTakesTheKeyboardBackAfterAWrongCodeAndKeepsASelection) {
  SignInView* view = toNewAccountsCodeStep();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(until([&] { return view->field(SignInView::code)->hasFocus(); }));
  ASSERT_TRUE(xKeys("6 5 4 3 2 1"));
  ASSERT_TRUE(until([&] { return view->field(SignInView::newPassword)->hasFocus(); }))
      << "six digits move on to the new password";
  ASSERT_TRUE(xKeys("a b c d e f g h i j k l Return"));
  ASSERT_TRUE(until([&] {
    const auto m = window().flowScreen()->message();
    return m && m->text == "That code is not correct. Check the code in the email.";
  })) << "the stand-in refused nothing";
  EXPECT_TRUE(until([&] { return view->field(SignInView::code)->hasFocus(); }, 3))
      << "the keyboard stayed in the new password";
  EXPECT_EQ(view->field(SignInView::code)->text(), "");
  EXPECT_EQ(view->field(SignInView::newPassword)->text(), "abcdefghijkl") << "kept";

  QLineEdit* code = view->field(SignInView::code);
  ASSERT_TRUE(xKeys("1 2 3 4"));
  ASSERT_TRUE(until([&] { return code->text() == "1234"; }));
  code->setSelection(1, 2);
  auto* resend = view->findChild<QPushButton*>("resend");
  ASSERT_NE(resend, nullptr);
  const QString before = resend->text();
  spin(3300);
  EXPECT_EQ(view->field(SignInView::code), code) << "the field was made anew";
  EXPECT_EQ(code->selectedText(), "23");
  EXPECT_TRUE(code->hasFocus());
  EXPECT_EQ(view->findChild<QPushButton*>("resend"), resend);
  EXPECT_TRUE(resend->text().startsWith("Send a new code in ")) << resend->text().toStdString();
  EXPECT_NE(resend->text(), before) << "the countdown stood still";
  shotIfAsked(window(), "sign-in-code-after-invalid-code");
}

// The Usage page is taller than the window: it scrolls down to the
// Protection chart, at the default size and at the smallest.
TEST_F(ShellX11Test, UsagePageScrollsToTheProtectionChart) {
  launchSignedIn();
  for (const bool least : {false, true}) {
    SCOPED_TRACE(least ? "least size" : "1220x720");
    const QSize size = least ? window().minimumSize() : QSize(1220, 720);
    window().resize(size);
    ASSERT_TRUE(until([&] { return window().size() == size; }, 5));
    clickSection(Section::connection);
    clickSection(Section::overview);
    auto* area = qobject_cast<QScrollArea*>(window().shell()->page());
    ASSERT_NE(area, nullptr) << "the Usage page does not scroll";
    auto* page = dynamic_cast<UsageView*>(area->widget());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(until([&] { return page->showsAccount(); }));
    QWidget* chart = &page->protection();
    ASSERT_TRUE(until([&] { return area->verticalScrollBar()->maximum() > 0; }, 5))
        << "the page fits, or is cut off without a scroll bar";
    EXPECT_TRUE(wheelInto(area, chart));
    if (!least) shotIfAsked(window(), "usage-scrolled-1220x720");
  }
}

}  // namespace
}  // namespace tivane::ui

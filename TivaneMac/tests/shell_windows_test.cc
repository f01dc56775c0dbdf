// The shell over the app's real model, offscreen: start-up in each of the
// states a person may launch into, the main window's screens and sections,
// the router, the popover, the notice banner and the helper prompt.
#include <gtest/gtest.h>
#include <unistd.h>
#include <array>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneKit/tests/testutil/own_netns.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/helper_prompts.h"
#include "TivaneMac/main_window.h"
#include "TivaneMac/notice_banner.h"
#include "TivaneMac/popover.h"
#include "TivaneMac/settings_view.h"
#include "TivaneMac/system_events.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "testutil/pump.h"
#include "testutil/qt_env.h"
#include "testutil/shell_teardown.h"
#include "testutil/stub_tunnel.h"
#include "tools/logind-standin/private_bus.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

using testing::StubTunnel;

using testing::spin;
using testing::until;

const std::string kOffline = "https://127.0.0.1:9/v1";

// Presses Return in the modal dialog that opens next, as its user would.
void returnOnTheNextModal() {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    testing::pressReturn(*modal);
  });
  poll->start(20);
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("shell-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    MainWindowRouter::shared().setRequest(std::nullopt);
  }
  void TearDown() override {
    testing::tearDownShell(shell, model, executor);
    defaults.reset();  // its writer may still be writing into the folder
    fs::remove_all(dir);
  }
  // Builds the model and the shell over what the test has put in place.
  void launch() {
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session = std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{2, 2, std::nullopt});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{kOffline, true}, store, tunnel, "macos", "Test PC",
        std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    model->networkUpdates = false;
    AppShell::Options so;
    so.opener = [](const std::string&) { return false; };
    so.trayItem = false;
    so.networkWatch = networkWatch;
    so.thirdPartyNotices = notices;
    so.login = login;
    if (applyLoginDefault) so.defaults = defaults.get();
    // logind and the screen saver only ever on the test's own bus.
    so.systemBus = so.sessionBus = bus ? bus->address() : "unix:path=" + (dir / "no-bus").string();
    so.alerts = [this](const Alert& a) {
      alerts.push_back(a);
      return answer;
    };
    shell = std::make_unique<AppShell>(*model, executor, so);
    shell->terminate = [this] { ++terminated; };
  }
  void saveSession() {
    kit::CredentialVault(store, kOffline, true)
        .saveSession("t-1", kit::User{"u-1", "Ana Lima", "ana@example.com", "member", "active"});
  }
  MainWindow& window() { return *shell->mainWindow(); }
  // A private bus with the logind stand-in on it; false (and skip) without one.
  bool withBus() {
    bus = std::make_unique<tivane::testing::PrivateBus>(2);
    return bus->started();
  }
  // The stand-in's next line that starts with `prefix`, within `seconds`
  // of the event loop running.
  std::optional<std::string> logindSays(const std::string& prefix, double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (auto l = bus->logind().line(0.02); l && l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

  QtExecutor executor;
  kit::MemoryStore store;
  StubTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<tivane::testing::PrivateBus> bus;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<AppShell> shell;
  std::vector<Alert> alerts;
  int answer = 1;  // Cancel
  bool networkWatch = false;
  std::optional<fs::path> notices;
  std::optional<LoginItem::Place> login;
  bool applyLoginDefault = false;
  int terminated = 0;
};

TEST_F(ShellTest, NoSessionOpensOnTheSignInScreen) {
  launch();
  EXPECT_EQ(window().screen(), MainWindow::Screen::splash)
      << "nothing starts before the window shows";
  EXPECT_EQ(shell->modelStarts(), 0);
  // Before the model has decided, the popover shows bars in place of cards:
  // one element for a screen reader, and something drawn on the panel.
  shell->togglePopover(QPoint(400, 30));
  auto& pop = shell->popover();
  EXPECT_EQ(pop.layout().area, PopoverArea::loading);
  QWidget* loading = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : pop.findChildren<QWidget*>("loading"))
      if (w->isVisible()) loading = w;
    return loading != nullptr;
  }));
  EXPECT_EQ(loading->accessibleName(), "Loading");
  EXPECT_GE(loading->height(), 120);
  // Read on the panel as drawn, over its own backdrop.
  const QImage bars = pop.grab().toImage();
  const QPoint at = loading->mapTo(&pop, QPoint(0, 0));
  const QColor panel = bars.pixelColor(at + QPoint(loading->width() - 4, loading->height() / 2));
  const QColor firstBar = bars.pixelColor(at + QPoint(14 + 60, 14 + 6));
  EXPECT_GT(firstBar.lightness(), panel.lightness()) << "no bar drawn";
  shell->togglePopover(QPoint(400, 30));
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  EXPECT_EQ(window().screen(), MainWindow::Screen::signIn);
  ASSERT_NE(window().signIn(), nullptr);
  shell->togglePopover(QPoint(400, 30));
  EXPECT_EQ(shell->popover().layout().area, PopoverArea::signedOut);
  EXPECT_NE(shell->popover().button("Sign in"), nullptr);
  EXPECT_NE(shell->popover().button("Create account"), nullptr);
  EXPECT_TRUE(shell->popover().allText().contains("New accounts get 1 GB free for 7 days."));
  // The chip and the footer keep their own type, not the desktop's.
  auto* chip = pop.findChild<QAbstractButton*>("chip");
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->fontInfo().pixelSize(), 13);
  EXPECT_EQ(chip->fontInfo().weight(), QFont::DemiBold);
  auto* quitButton = pop.button("Quit Tivane VPN");
  ASSERT_NE(quitButton, nullptr);
  EXPECT_EQ(quitButton->fontInfo().pixelSize(), 12);
  EXPECT_EQ(quitButton->fontInfo().weight(), QFont::Normal);
  // The logo leads the card, over its title, in the brand's blue.
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  QWidget* logo = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : pop.findChildren<QWidget*>("logo"))
      if (w->isVisible()) logo = w;
    return logo != nullptr;
  }));
  EXPECT_EQ(logo->size(), QSize(40, 40));
  QLabel* title = nullptr;
  for (auto* l : pop.findChildren<QLabel*>())
    if (l->isVisible() && l->text() == "Sign in to Tivane VPN") title = l;
  ASSERT_NE(title, nullptr);
  EXPECT_LT(logo->mapTo(&pop, QPoint(0, logo->height())).y(), title->mapTo(&pop, QPoint()).y());
  const QImage shot = pop.grab().toImage();
  const QColor edge = shot.pixelColor(logo->mapTo(&pop, QPoint(4, 20)));
  EXPECT_GT(edge.blue(), 200) << edge.name().toStdString();
  EXPECT_LT(edge.red(), 120) << edge.name().toStdString();
}

TEST_F(ShellTest, SavedSessionOpensTheSignedInShellEvenOffline) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  ASSERT_EQ(window().screen(), MainWindow::Screen::shell);
  auto* root = window().shell();
  EXPECT_EQ(root->section(), Section::connection);
  EXPECT_EQ(root->page()->objectName(), "connection");
  EXPECT_GE(window().minimumWidth(), 820);
  EXPECT_EQ(window().minimumHeight(), 600);
  // The service cannot be reached: the popover shows the reason and a retry.
  ASSERT_TRUE(until([&] { return model->accountPart().accountUnavailable().has_value(); }));
  shell->togglePopover(QPoint(400, 30));
  EXPECT_EQ(shell->popover().layout().area, PopoverArea::unavailable);
  EXPECT_TRUE(shell->popover().allText().contains(
      QString::fromStdString(*model->accountPart().accountUnavailable())));
  EXPECT_NE(shell->popover().button("Try again"), nullptr);
  // The symbol over the reason is drawn: something lighter than the ground.
  auto& pop = shell->popover();
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  QWidget* symbol = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : pop.findChildren<QWidget*>("symbol"))
      if (w->isVisible()) symbol = w;
    return symbol != nullptr;
  }));
  EXPECT_EQ(symbol->size(), QSize(24, 24));
  const QImage shot = pop.grab(QRect(symbol->mapTo(&pop, QPoint()), symbol->size())).toImage();
  int lightest = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      lightest = std::max(lightest, shot.pixelColor(x, y).red());
  EXPECT_GT(lightest, 100) << "the symbol was not drawn";
  EXPECT_TRUE(shell->popover().allText().contains("ana@example.com"))
      << "the footer names the saved user";
}

// Each visit to the Connect page makes its views anew; those of the last
// visit listen to the model, the speed sampler and the window no longer.
TEST_F(ShellTest, VisitsToTheConnectPageLeaveNoListenersBehind) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  ASSERT_EQ(window().screen(), MainWindow::Screen::shell);
  auto& s = shell->services();
  auto* root = window().shell();
  const auto counts = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return std::array<size_t, 3>{s.connect.listenerCount(), s.pageSampler.listenerCount(),
                                 shell->mainPresence().listenerCount()};
  };
  root->select(Section::overview);
  root->select(Section::connection);
  const auto once = counts();
  EXPECT_GT(once[0], 0u) << "the page listens to the model";
  for (int i = 0; i < 100; ++i) {
    root->select(Section::overview);
    root->select(Section::connection);
  }
  EXPECT_EQ(counts(), once);
  // And the page on screen still hears the model.
  ASSERT_EQ(root->page()->objectName(), "connection");
}

// The allowance counts to a new amount and its meter grows along
// Motion.count, across the popover's rebuilds; a trial wears its badge.
TEST_F(ShellTest, PopoverAllowanceCountsToANewAmountAndATrialWearsItsBadge) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  kit::Account a;
  a.user = kit::User{"u-1", "Ana Lima", "ana@example.com", "member", "active"};
  a.subscription.status = "trial";
  a.subscription.quotaBytes = 1'000'000'000;
  model->setAccount(a);
  auto& pop = shell->popover();
  shell->togglePopover(QPoint(400, 30));
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  const auto visible = [&](const char* name) -> QWidget* {
    for (auto* w : pop.findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  };
  ASSERT_TRUE(until([&] { return visible("trialBadge") != nullptr; }));
  QWidget* badge = visible("trialBadge");
  EXPECT_EQ(static_cast<QLabel*>(badge)->text(), "Free trial");
  // A capsule: its corner is clear, the middle of its top edge is blue.
  const QImage img = badge->grab().toImage();
  EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
  const QColor top = img.pixelColor(img.width() / 2, 1);
  EXPECT_GT(top.alpha(), 0);
  EXPECT_GT(top.blue(), top.red() + 40);
  EXPECT_EQ(pop.allowanceText(), "0 KB of 1 GB");

  const auto amount = [&] {
    auto* l = static_cast<QLabel*>(visible("allowanceAmount"));
    return l ? l->text().toStdString() : std::string();
  };
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "motion");
    Appearance::overrideReduceMotion(reduce);
    a.subscription.status = "active";
    a.usage.usedBytes = reduce ? 900'000'000 : 500'000'000;
    model->setAccount(a);
    const std::string final = reduce ? "900 MB of 1 GB" : "500 MB of 1 GB";
    ASSERT_TRUE(until([&] { return visible("allowance") && !visible("trialBadge"); }));
    if (!reduce) {
      EXPECT_NE(pop.allowanceText(), final) << "it jumped";
      EXPECT_LT(pop.allowanceFraction(), 0.5);
    }
    EXPECT_TRUE(until([&] { return amount() == final; }, 3)) << amount();
    EXPECT_DOUBLE_EQ(pop.allowanceFraction(), reduce ? 0.9 : 0.5);
  }
  Appearance::overrideReduceMotion(true);
}

// The popover's header and footer name the saved user: the monogram on
// the account button, and a long address kept to its start and its end.
TEST_F(ShellTest, PopoverShowsTheAvatarAndALongAddressShortenedInTheMiddle) {
  const std::string email = "ana.maria.lima.de.souza@correio.universidade-federal.example.br";
  kit::CredentialVault(store, kOffline, true)
      .saveSession("t-1", kit::User{"u-1", "Ana Lima", email, "member", "active"});
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  shell->togglePopover(QPoint(400, 30));
  auto& pop = shell->popover();
  ASSERT_TRUE(until([&] { return pop.isVisible(); }));
  QLabel* shown = nullptr;
  for (auto* l : pop.findChildren<QLabel*>())
    if (l->toolTip().toStdString() == email && !l->isHidden()) shown = l;
  ASSERT_NE(shown, nullptr) << "no address in the popover";
  const QString t = shown->text();
  EXPECT_NE(t.toStdString(), email);
  EXPECT_TRUE(t.startsWith("ana.")) << t.toStdString();
  EXPECT_TRUE(t.endsWith(".br")) << t.toStdString();
  EXPECT_TRUE(t.contains(QChar(0x2026))) << t.toStdString();
  EXPECT_LE(shown->fontMetrics().horizontalAdvance(t), 200);

  // The account button: the user's monogram on its coloured disc, where a
  // signed-out popover has only a faint ring.
  QAbstractButton* account = nullptr;
  for (auto* b : pop.findChildren<QAbstractButton*>())
    if (b->accessibleName() == "Account") account = b;
  ASSERT_NE(account, nullptr);
  const QImage face = account->grab().toImage();
  int saturated = 0;
  for (int y = 0; y < face.height(); ++y)
    for (int x = 0; x < face.width(); ++x)
      saturated = std::max(saturated, face.pixelColor(x, y).hsvSaturation());
  EXPECT_GT(saturated, 120) << "no coloured disc behind the monogram";
}

TEST_F(ShellTest, DamagedSettingsFileStartsCleanAndKeepsTheFileAside) {
  const std::string damaged = "{\"tivane.language\": \"id\", broken";
  std::ofstream(dir / "settings.json") << damaged;
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  EXPECT_EQ(window().screen(), MainWindow::Screen::signIn);
  EXPECT_FALSE(model->languageChoice()) << "nothing of the damaged file is used";
  // The damaged bytes are still somewhere in the folder, never overwritten.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all == damaged) kept = true;
  }
  EXPECT_TRUE(kept);
}

TEST_F(ShellTest, AHelperPromptAsksOnceAndCancelDropsIt) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  // Reopening the window and the popover watches the same model once.
  window().hide();
  shell->openMainWindow();
  shell->togglePopover(QPoint(400, 30));
  EXPECT_EQ(shell->modelStarts(), 1);
  EXPECT_EQ(shell->prompts().subscriptions(), 1);
  model->connectionPart().setHelperPrompt(kit::HelperPrompt::install);
  ASSERT_TRUE(until([&] { return !alerts.empty(); }));
  spin(100);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Set up Tivane VPN");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  EXPECT_FALSE(model->helperPrompt()) << "Cancel dismissed it";
  // The same prompt again, once it was cleared, shows again.
  model->connectionPart().setHelperPrompt(kit::HelperPrompt::install);
  ASSERT_TRUE(until([&] { return alerts.size() == 2; }));
}

TEST_F(ShellTest, AWithdrawnPromptNeverOpens) {
  launch();
  shell->openMainWindow();
  model->connectionPart().setHelperPrompt(kit::HelperPrompt::update);
  model->dismissHelperPrompt();  // before the next turn of the loop
  spin(100);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(ShellTest, APromptWaitsForAnotherModalWindowToClose) {
  launch();
  shell->openMainWindow();
  QDialog other;
  other.setModal(true);
  other.show();
  ASSERT_TRUE(until([] { return QApplication::activeModalWidget() != nullptr; }, 3));
  model->connectionPart().setHelperPrompt(kit::HelperPrompt::install);
  spin(300);
  EXPECT_TRUE(alerts.empty()) << "no alert over another modal window";
  other.close();
  ASSERT_TRUE(until([&] { return !alerts.empty(); }, 3));
  EXPECT_EQ(alerts[0].title, "Set up Tivane VPN");
}

TEST_F(ShellTest, UninstallConfirmationIsDestructiveAndCancelKeepsRunning) {
  launch();
  model->helperSetup = nullptr;
  EXPECT_FALSE(model->canUninstall());
  shell->prompts().confirmUninstall(*model);
  ASSERT_TRUE(until([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].title, "Uninstall Tivane VPN?");
  EXPECT_TRUE(alerts[0].firstDestructive);
  spin(50);
  EXPECT_EQ(terminated, 0);
  // Confirmed without an installer: the failure is reported, the app stays.
  answer = 0;
  shell->prompts().confirmUninstall(*model);
  ASSERT_TRUE(until([&] { return alerts.size() == 3; }));
  EXPECT_EQ(alerts[2].title, "Tivane VPN could not be uninstalled");
  EXPECT_FALSE(alerts[2].message.empty());
  EXPECT_EQ(terminated, 0);
}

// Return on a confirmation takes its safe button; on a plain alert, its first.
TEST_F(ShellTest, ReturnOnAnAlertNeverTakesItsDestructiveChoice) {
  const struct {
    Alert alert;
    int answer;
  } cases[] = {
      {Alert::uninstallConfirmation(), 1},
      {Alert::uninstallFailure("No installer"), 0},
      {Alert::helper(kit::HelperPrompt::install), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert.title);
    returnOnTheNextModal();
    EXPECT_EQ(runAlertModally(c.alert), c.answer);
  }
}

// A Connect in the popover may bring up the helper's prompt, a window of
// its own with no parent: the popover stays open under it, as it does for
// its own windows, rather than closing as if the user had clicked away.
TEST_F(ShellTest, ThePopoverStaysOpenUnderAnAlertItBroughtUp) {
  launch();
  shell->togglePopover(QPoint(400, 30));
  auto& pop = shell->popover();
  QApplication::setActiveWindow(&pop);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pop));
  QMessageBox alert(QMessageBox::Information, "Set up Tivane VPN", "A helper prompt");
  alert.setWindowModality(Qt::ApplicationModal);
  alert.show();
  QApplication::setActiveWindow(&alert);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&alert));
  spin(100);
  EXPECT_TRUE(pop.isVisible()) << "the popover closed under the alert";
  alert.close();
  // Clicking away from it still closes it.
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&pop);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pop));
  QApplication::setActiveWindow(&other);
  EXPECT_TRUE(until([&] { return !pop.isVisible(); }, 2)) << "another window took the focus";
}

TEST_F(ShellTest, SectionRequestMadeSignedOutWaitsForTheShell) {
  saveSession();
  launch();
  // Asked for before anyone is signed in (and before the window shows).
  MainWindowRouter::shared().setRequest(MainWindowRouter::Request::section(Section::devices));
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  EXPECT_EQ(window().shell()->section(), Section::devices);
  EXPECT_EQ(window().shell()->page()->objectName(), "devices");
  EXPECT_FALSE(MainWindowRouter::shared().request());
  // The same section again clears the request and keeps the page.
  QWidget* page = window().shell()->page();
  MainWindowRouter::shared().setRequest(MainWindowRouter::Request::section(Section::devices));
  EXPECT_EQ(window().shell()->page(), page);
  EXPECT_FALSE(MainWindowRouter::shared().request());
  // The shell never takes a sign-in request.
  MainWindowRouter::shared().setRequest(
      MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::create));
  EXPECT_TRUE(MainWindowRouter::shared().request());
  // The popover's account button asks for the Account page.
  MainWindowRouter::shared().setRequest(std::nullopt);
  shell->togglePopover(QPoint(400, 30));
  auto* accountButton = shell->popover().findChild<QAbstractButton*>("accountButton");
  ASSERT_NE(accountButton, nullptr);
  QTest::mouseClick(accountButton, Qt::LeftButton);
  EXPECT_EQ(window().shell()->section(), Section::account);
  EXPECT_FALSE(shell->popover().isVisible()) << "the popover closes on the way";
}

TEST_F(ShellTest, SelectionSurvivesALanguageRebuildAndAClearedSelectionShowsConnect) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  auto topInset = [&] {
    return window().shell()->page()->parentWidget()->layout()->contentsMargins().top();
  };
  EXPECT_EQ(topInset(), 0) << "the Connect page reaches the top without an update to show";
  window().shell()->sidebar()->setCurrentRow(1);
  EXPECT_EQ(window().shell()->page()->objectName(), "overview");
  EXPECT_EQ(topInset(), 16);
  MacRootView* before = window().shell();
  model->setLanguage("id");
  ASSERT_TRUE(until([&] { return window().shell() != before; }));
  EXPECT_EQ(window().shell()->section(), Section::overview);
  window().shell()->sidebar()->setCurrentRow(-1);
  EXPECT_EQ(window().shell()->section(), Section::connection);
  model->setLanguage("en");
  // A kept text that is not one of the four raw values selects Connect.
  window().restoreSection("Devices");
  model->setLanguage("id");
  ASSERT_TRUE(until([&] { return window().shell()->section() == Section::connection; }));
}

// A language is picked the way a person picks it: the key goes to the
// control, which emits all its signals, while the screen it sits on is
// rebuilt in the new language. Every place that offers the choice, every
// language.
namespace {
// The language combo box among the page's (the appearance picker is one too).
QComboBox* languageBox(QWidget* page) {
  for (auto* c : page->findChildren<QComboBox*>())
    if (c->isVisible() && c->findData("id") >= 0 && c->findData("en") >= 0) return c;
  return nullptr;
}
// Moves the box to `code` with the arrow keys; the box may be gone after,
// but never while its key is handled: the box still emits signals then
// (Qt's own code reads a box that went, which no sanitizer sees).
void pickWithKeys(QComboBox* box, const QString& code) {
  QPointer<QComboBox> b = box;
  bool handling = false, goneInside = false;
  QObject watch;  // the connection ends with this call
  QObject::connect(box, &QObject::destroyed, &watch, [&] { goneInside = goneInside || handling; });
  const int want = box->findData(code);
  while (b && b->currentIndex() != want) {
    handling = true;
    QTest::keyClick(b, b->currentIndex() < want ? Qt::Key_Down : Qt::Key_Up);
    handling = false;
  }
  EXPECT_FALSE(goneInside) << "the box was destroyed inside its own signal";
}
}  // namespace

TEST_F(ShellTest, EveryLanguageCanBePickedFromTheSignInScreen) {
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  // The switch goes to the other language: twice covers both.
  for (int i = 0; i < 2; ++i) {
    const std::string code = LanguageSwitch::other(kit::L10n::language());
    SCOPED_TRACE(code);
    LanguageSwitch* lang = nullptr;
    for (auto* b : window().signIn()->findChildren<QAbstractButton*>())
      if (auto* l = dynamic_cast<LanguageSwitch*>(b)) lang = l;
    ASSERT_NE(lang, nullptr);
    QTest::mouseClick(lang, Qt::LeftButton);
    spin(50);
    EXPECT_EQ(model->languageChoice(), code);
    EXPECT_EQ(window().screen(), MainWindow::Screen::signIn);
  }
}

TEST_F(ShellTest, EveryLanguageCanBePickedOnTheAccountPageAndInSettings) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  // The service is out of reach here; the page shows its preferences for an account.
  kit::Account account;
  account.user = kit::User{"u-1", "Ana Lima", "ana@example.com", "member", "active"};
  account.subscription.status = "active";
  model->setAccount(account);
  for (const char* code : {"id", "en", "id", "en"}) {
    SCOPED_TRACE(std::string("Account page, ") + code);
    window().shell()->sidebar()->setCurrentRow(3);
    ASSERT_EQ(window().shell()->section(), Section::account);
    QComboBox* box = nullptr;
    ASSERT_TRUE(until([&] { return (box = languageBox(window().shell()->page())) != nullptr; }));
    MacRootView* before = window().shell();
    pickWithKeys(box, code);
    EXPECT_EQ(model->languageChoice(), code);
    EXPECT_EQ(kit::L10n::language(), code);
    ASSERT_TRUE(until([&] { return window().shell() != before; })) << "rebuilt in the language";
    EXPECT_EQ(window().shell()->section(), Section::account) << "on the page it was picked on";
  }
  SettingsView& settings = shell->openSettings();
  for (const char* code : {"id", "en"}) {
    SCOPED_TRACE(std::string("Settings, ") + code);
    spin(50);
    ASSERT_NE(settings.languagePicker(), nullptr);
    pickWithKeys(settings.languagePicker(), code);
    EXPECT_EQ(model->languageChoice(), code);
    ASSERT_TRUE(until([&] {
      return settings.languagePicker() &&
             settings.languagePicker()->currentData().toString() == code;
    }));
  }
}

namespace {
// Every text a widget tree shows or reads out, shown parts only.
std::set<std::string> textsOf(QWidget* root) {
  std::set<std::string> out;
  auto add = [&](const QString& t) {
    if (!t.trimmed().isEmpty()) out.insert(t.trimmed().toStdString());
  };
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  for (QWidget* w : all) {
    if (!w->isVisibleTo(root) && w != root) continue;
    add(w->toolTip());
    add(w->accessibleName());
    add(w->accessibleDescription());
    if (w->isWindow()) add(w->windowTitle());
    if (auto* l = qobject_cast<QLabel*>(w)) add(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) add(g->title());
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) add(c->itemText(i));
  }
  return out;
}
}  // namespace

// The shell's pages, the Settings window and the popover, read in English
// and in Bahasa Indonesia: a text that stays the same in both is English
// that never went through the table, unless it is a name or the table
// itself keeps it.
TEST_F(ShellTest, EveryPageReadsInBahasaWithoutEnglishLeftOver) {
  saveSession();
  launch();
  // Chosen before the model starts: the texts it keeps (the reason the
  // service is out of reach) are made in that language.
  model->setLanguage("id");
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  kit::Account account;
  account.user = kit::User{"u-1", "Ana Lima", "ana@example.com", "member", "active"};
  account.subscription.planId = "monthly";
  account.subscription.status = "active";
  account.subscription.quotaBytes = 50'000'000'000;
  account.subscription.deviceLimit = 5;
  account.subscription.cycleEnd = kit::Date{wallSeconds() + 20 * 86400};
  account.usage.usedBytes = 12'000'000'000;
  kit::Device device;
  device.id = "d-1";
  device.name = "Living room TV";
  device.platform = "linux";
  account.devices = {device};
  model->setAccount(account);
  const auto walk = [&](const std::string& language) {
    model->setLanguage(language);
    spin(50);
    std::set<std::string> seen;
    for (int row = 0; row < window().shell()->sidebar()->count(); ++row) {
      window().shell()->sidebar()->setCurrentRow(row);
      spin(50);
      seen.merge(textsOf(&window()));
    }
    SettingsView& settings = shell->openSettings();
    spin(50);
    seen.merge(textsOf(&settings));
    settings.close();
    shell->togglePopover(QPoint(400, 30));
    spin(50);
    seen.merge(textsOf(&shell->popover()));
    shell->togglePopover(QPoint(400, 30));
    return seen;
  };
  const std::set<std::string> bahasa = walk("id");
  const std::set<std::string> english = walk("en");
  const std::vector<std::string> kept = kit::L10n::keys("id");
  const std::set<std::string> names = {
      "Tivane VPN",     "Ana Lima", "ana@example.com",  "Ana Lima, ana@example.com",
      "Living room TV", "English",  "Bahasa Indonesia", model->appVersion};
  std::set<std::string> translated;
  for (const auto& k : kept) translated.insert(kit::L10n::tr(k, std::string_view("id")));
  std::vector<std::string> left;
  for (const auto& t : bahasa) {
    if (!english.count(t) || names.count(t)) continue;
    if (std::none_of(t.begin(), t.end(), [](unsigned char c) { return std::isalpha(c); })) continue;
    // A Bahasa text that stays on after the switch is not this fault.
    if (!translated.count(t)) left.push_back(t);
  }
  EXPECT_TRUE(left.empty()) << "English in Bahasa: " << ::testing::PrintToString(left);
  model->setLanguage("en");
}

TEST_F(ShellTest, SignInRequestChoosesTheModeAtTheWelcomeStep) {
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  ASSERT_EQ(window().flowScreen()->step(), SignInScreen::Step::welcome);
  shell->togglePopover(QPoint(400, 30));
  QTest::mouseClick(shell->popover().button("Create account"), Qt::LeftButton);
  EXPECT_EQ(window().flowScreen()->step(), SignInScreen::Step::email);
  EXPECT_EQ(window().flowScreen()->mode(), kit::SignInFlow::Mode::create);
  EXPECT_FALSE(MainWindowRouter::shared().request());
}

// The model announces between a press and its release (a latency round, an
// account reload): the click still lands, and the rebuild follows it. The
// events go through the window, as a person's do, so a pressed button that
// went away would lose the release.
TEST_F(ShellTest, PopoverClickSurvivesAnAnnouncementBetweenPressAndRelease) {
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  shell->togglePopover(QPoint(400, 30));
  auto& pop = shell->popover();
  const auto shown = [&] {
    auto* b = pop.button("Create account");
    return b && b->isVisible() ? b : nullptr;
  };
  ASSERT_TRUE(until([&] { return shown() != nullptr; }));
  QAbstractButton* create = shown();
  QWindow* w = pop.windowHandle();
  const QPoint at = create->mapTo(&pop, create->rect().center());
  QTest::mousePress(w, Qt::LeftButton, {}, at);
  ASSERT_TRUE(create->isDown());
  model->changed();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(pop.button("Create account"), create) << "rebuilt under the press";
  QTest::mouseRelease(w, Qt::LeftButton, {}, at);
  EXPECT_EQ(window().flowScreen()->step(), SignInScreen::Step::email);
  EXPECT_EQ(window().flowScreen()->mode(), kit::SignInFlow::Mode::create);

  // Let go off the button: no click, and the put-off rebuild runs.
  shell->togglePopover(QPoint(400, 30));
  ASSERT_TRUE(until([&] { return shown() != nullptr; }));
  QPointer<QAbstractButton> second = shown();
  QTest::mousePress(w, Qt::LeftButton, {}, at);
  ASSERT_TRUE(second && second->isDown());
  model->changed();
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_TRUE(until([&] { return second.isNull(); }, 2));
  EXPECT_NE(pop.button("Create account"), nullptr);
  EXPECT_TRUE(pop.isVisible());
}

TEST_F(ShellTest, NoticeBannerClearsOnlyWhenItsOwnWaitEnds) {
  launch();
  shell->openMainWindow();
  auto& banner = window().banner();
  banner.setShowMs(400);
  model->setNotice("Device removed.");
  ASSERT_TRUE(banner.isVisible()) << "shown over whatever screen is up";
  spin(250);
  // A replacing notice gets its own full time: the first wait's end
  // must not clear it.
  model->setNotice("Moved to a faster server.");
  spin(250);
  EXPECT_EQ(model->notice(), "Moved to a faster server.");
  ASSERT_TRUE(until([&] { return !model->notice(); }, 3));
  EXPECT_TRUE(until([&] { return !banner.isVisible(); }, 2));
  // Hiding the window ends the wait without clearing: the notice waits.
  model->setNotice("Update checked.");
  window().hide();
  spin(600);
  EXPECT_EQ(model->notice(), "Update checked.");
  // The close button clears at once.
  shell->openMainWindow();
  ASSERT_TRUE(banner.isVisible());
  QTest::mouseClick(banner.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(model->notice());
  // It slides down and fades on its way out, then is gone.
  EXPECT_TRUE(banner.leaving() || Appearance::reduceMotion());
  EXPECT_TRUE(until([&] { return !banner.isVisible(); }, 2));
}

TEST_F(ShellTest, QuitBeforeTheWindowShowsEndsAtOnceAndTouchesNothing) {
  if (!withBus()) GTEST_SKIP() << "needs dbus-daemon and python3-gi";
  launch();
  defaults->set(kit::settings_keys::reconnectLocation, std::string("sg"));
  bus->logind().say("sleep");
  EXPECT_FALSE(logindSays("inhibit", 0.5)) << "no inhibitor before the model starts";
  EXPECT_EQ(shell->sleepWatch(), nullptr);
  shell->popover().quit();
  EXPECT_EQ(terminated, 1);
  EXPECT_TRUE(defaults->contains(kit::settings_keys::reconnectLocation));
}

TEST_F(ShellTest, QuitWhileDisconnectedKeepsTheReconnectOnlyForAPowerOff) {
  for (bool powerOff : {false, true}) {
    SCOPED_TRACE(powerOff ? "after a power-off notice" : "plain quit");
    shell.reset();
    model.reset();
    terminated = 0;
    if (!withBus()) GTEST_SKIP() << "needs dbus-daemon and python3-gi";
    launch();
    shell->openMainWindow();
    ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
    ASSERT_TRUE(logindSays("inhibit sleep:shutdown Tivane_VPN delay"));
    defaults->set(kit::settings_keys::reconnectLocation, std::string("sg"));
    if (powerOff) {
      bus->logind().say("shutdown");
      // Let go at once: nothing to hold while disconnected.
      auto released = logindSays("released");
      ASSERT_TRUE(released);
      EXPECT_LT(std::stod(released->substr(9)), 1.0);
      EXPECT_TRUE(shell->shuttingDown());
    }
    shell->popover().quit();
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(defaults->contains(kit::settings_keys::reconnectLocation), powerOff);
  }
}

TEST_F(ShellTest, SleepHoldsWithinTheInhibitorDelayAndQuitWaitsForTheTunnel) {
  if (!withBus()) GTEST_SKIP() << "needs dbus-daemon and python3-gi";
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  ASSERT_TRUE(logindSays("inhibit sleep:shutdown Tivane_VPN delay"));
  // Asleep while disconnected: nothing reaches the model, and the sleep is
  // let go at once.
  bus->logind().say("sleep");
  auto released = logindSays("released");
  ASSERT_TRUE(released);
  EXPECT_LT(std::stod(released->substr(9)), 1.0);
  EXPECT_EQ(model->connection().phase, kit::ConnectionStatus::Phase::disconnected);
  EXPECT_TRUE(model->watchPart().awake);
  bus->logind().say("wake");
  ASSERT_TRUE(logindSays("inhibit sleep:shutdown Tivane_VPN delay")) << "a fresh inhibitor at wake";

  kit::ConnectionStatus up;
  up.phase = kit::ConnectionStatus::Phase::connected;
  up.locationId = "sg";
  model->setConnection(up);
  bus->logind().say("sleep");
  released = logindSays("released");
  ASSERT_TRUE(released) << "let go within the stand-in's 2 s delay, not by its timeout";
  EXPECT_LT(std::stod(released->substr(9)), 2.0);
  EXPECT_FALSE(model->watchPart().awake);
  EXPECT_EQ(model->connection().phase, kit::ConnectionStatus::Phase::connecting);
  EXPECT_EQ(model->connectionPart().lifecycle().tunnelIntent, kit::TunnelIntent::held);
  bus->logind().say("wake");
  ASSERT_TRUE(until([&] { return model->watchPart().awake; }, 5));

  model->setConnection(up);
  shell->popover().quit();
  EXPECT_EQ(terminated, 0) << "not before the disconnect has finished";
  ASSERT_TRUE(until([&] { return terminated == 1; }));
  EXPECT_EQ(model->connection().phase, kit::ConnectionStatus::Phase::disconnected);
}

TEST_F(ShellTest, SessionActivityAndTheScreenSaverDecideWhetherTheWindowsCount) {
  if (!withBus()) GTEST_SKIP() << "needs dbus-daemon and python3-gi";
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return shell->mainWindow()->isVisible(); }));
  ASSERT_TRUE(until([&] { return model->watchPart().screenVisible; }, 5));
  // A screen saver of the test's own on the same bus.
  auto saver = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "test-saver");
  ASSERT_TRUE(saver.registerService("org.freedesktop.ScreenSaver"));
  auto saverActive = [&](bool on) {
    auto m = QDBusMessage::createSignal("/org/freedesktop/ScreenSaver",
                                        "org.freedesktop.ScreenSaver", "ActiveChanged");
    m << on;
    ASSERT_TRUE(saver.send(m));
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    bool visible;
  } steps[] = {
      {"session inactive", [&] { bus->logind().say("inactive"); }, false},
      {"session active", [&] { bus->logind().say("active"); }, true},
      {"screen saver on", [&] { saverActive(true); }, false},
      // One flag for both: the session's report is the last and wins.
      {"session active again while the saver is on", [&] { bus->logind().say("active"); }, true},
      {"session inactive", [&] { bus->logind().say("inactive"); }, false},
      {"screen saver off while the session is inactive", [&] { saverActive(false); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_TRUE(until([&] { return model->watchPart().screenVisible == step.visible; }, 5));
    EXPECT_EQ(shell->system().asleep(), !step.visible);
  }
  shell.reset();
  QDBusConnection::disconnectFromBus("test-saver");
}

TEST_F(ShellTest, NetworkPathsReachTheModelAndTheRecorderOnceItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  kit::testing::OwnNetns ns("tvshellpath");
  ASSERT_TRUE(ns.ready());
  networkWatch = true;
  launch();
  spin(300);
  EXPECT_FALSE(model->reliability().networkKind()) << "the path at launch comes before the start";
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  ASSERT_EQ(std::system(
                "ip link add tvsp0 type veth peer name tvsp1 && ip addr add 192.0.2.2/24 dev tvsp0"
                " && ip link set tvsp1 up && ip link set tvsp0 up"
                " && ip route add default via 192.0.2.1 dev tvsp0"),
            0);
  ASSERT_TRUE(
      until([&] { return model->reliability().networkKind() == kit::NetworkKind::other; }, 5));
  EXPECT_EQ(model->reliability().ipv6(), false);
  EXPECT_TRUE(model->connectionPart().lifecycle().online);
  ASSERT_EQ(std::system("ip link set tvsp0 down"), 0);
  ASSERT_TRUE(
      until([&] { return model->reliability().networkKind() == kit::NetworkKind::none; }, 5));
  EXPECT_FALSE(model->connectionPart().lifecycle().online);
  shell.reset();
}

TEST_F(ShellTest, SettingsShowTheAccountAndSignOutOnlyWhenConfirmed) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
  EXPECT_FALSE(window().uninstallAction()->isEnabled()) << "no installer in this build";
  SettingsView& settings = shell->openSettings();
  EXPECT_EQ(settings.width(), SettingsView::kWidth);
  EXPECT_TRUE(settings.allText().contains("Signed in as"));
  EXPECT_TRUE(settings.allText().contains("ana@example.com"));
  EXPECT_FALSE(settings.loginSwitch()->isEnabled()) << "not an installed app";
  // The real confirmation: Return keeps the user signed in.
  returnOnTheNextModal();
  EXPECT_FALSE(settings.confirmSignOut()) << "Return signed out";
  EXPECT_EQ(settings.findChild<QPushButton*>("thirdPartyLicenses"), nullptr) << "no notices here";
  settings.confirmSignOut = [] { return false; };
  ASSERT_NE(settings.signOutButton(), nullptr);
  QTest::mouseClick(static_cast<QPushButton*>(settings.signOutButton()), Qt::LeftButton);
  spin(100);
  EXPECT_EQ(model->phase(), kit::AppPhase::signedIn) << "Cancel keeps the user signed in";
  settings.confirmSignOut = [] { return true; };
  QTest::mouseClick(static_cast<QPushButton*>(settings.signOutButton()), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedOut; }));
  ASSERT_TRUE(until([&] { return settings.allText().contains("Not signed in"); }));
  // Built anew while open, the window is still as tall as its form and
  // shows every group of it.
  const auto holdsItsForm = [&](const char* after) {
    spin(50);
    EXPECT_GE(settings.height(), settings.sizeHint().height()) << after;
    for (auto* box : settings.findChildren<QGroupBox*>()) {
      if (box->parentWidget()->isHidden()) continue;  // the form that left
      EXPECT_TRUE(box->isVisible()) << after << ": " << box->title().toStdString();
      EXPECT_GE(box->height(), box->minimumSizeHint().height())
          << after << ": " << box->title().toStdString() << " squeezed";
    }
  };
  holdsItsForm("signed out");
  // The picker stores an explicit choice.
  settings.languagePicker()->setCurrentIndex(0);
  emit settings.languagePicker()->activated(0);
  EXPECT_EQ(model->languageChoice(), "id");
  holdsItsForm("another language");
}

// A change of screen cross-fades: the screen that left, as it last looked,
// fades out over the one that came, for the gentle 0.22 s; none under
// reduce motion.
TEST_F(ShellTest, ScreensCrossFadeUnlessMotionIsReduced) {
  Appearance::overrideReduceMotion(false);  // the test environment reduces motion
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  ASSERT_TRUE(until([&] { return !window().fading(); }, 2));
  SettingsView& settings = shell->openSettings();
  settings.confirmSignOut = [] { return true; };
  QTest::mouseClick(static_cast<QPushButton*>(settings.signOutButton()), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  EXPECT_TRUE(window().fading()) << "from the signed-in shell to the sign-in screen";
  EXPECT_NE(window().signIn()->graphicsEffect(), nullptr) << "the screen that came fades in";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([&] { return !window().fading(); }, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100))
      << "it runs its course rather than ending at once";
  EXPECT_EQ(window().signIn()->graphicsEffect(), nullptr) << "no offscreen copy once it is over";
  Appearance::overrideReduceMotion(true);
}

TEST_F(ShellTest, ReduceMotionSwapsScreensAtOnce) {
  Appearance::overrideReduceMotion(true);  // as the test environment has it
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  SettingsView& settings = shell->openSettings();
  settings.confirmSignOut = [] { return true; };
  QTest::mouseClick(static_cast<QPushButton*>(settings.signOutButton()), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::signIn; }));
  EXPECT_FALSE(window().fading());
  EXPECT_EQ(window().signIn()->graphicsEffect(), nullptr);
}

// A new page rises 8 points into place while it fades in, and a notice
// slides up from the bottom edge; with reduce motion both are there at once.
TEST_F(ShellTest, APageRisesIntoPlaceAndANoticeSlidesInUnlessMotionIsReduced) {
  saveSession();
  launch();
  shell->openMainWindow();
  ASSERT_TRUE(until([&] { return window().screen() == MainWindow::Screen::shell; }));
  window().resize(1000, 700);
  auto* root = window().shell();
  auto& banner = window().banner();
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "motion");
    Appearance::overrideReduceMotion(reduce);
    root->select(Section::overview);
    EXPECT_EQ(root->pageEntrance() < 1, !reduce);
    EXPECT_EQ(root->page()->graphicsEffect() != nullptr, !reduce) << "the fade";
    EXPECT_TRUE(until(
        [&] { return root->pageEntrance() == 1 && root->page()->graphicsEffect() == nullptr; }, 2))
        << "the page did not settle";
    root->select(Section::connection);
    ASSERT_TRUE(until([&] { return root->page()->graphicsEffect() == nullptr; }, 2));

    model->setNotice("Device removed.");
    ASSERT_TRUE(banner.isVisible());
    const int start = banner.y();
    EXPECT_EQ(banner.presence() < 1, !reduce);
    EXPECT_TRUE(until([&] { return banner.presence() == 1; }, 2));
    EXPECT_EQ(banner.geometry().bottom() + 1, window().height() - 16) << "16 above the edge";
    if (!reduce) {
      EXPECT_GT(start, banner.y()) << "it came up from below";
    }
    model->setNotice(std::nullopt);
    EXPECT_EQ(banner.leaving(), !reduce);
    EXPECT_TRUE(until([&] { return !banner.isVisible(); }, 2));
  }
  Appearance::overrideReduceMotion(true);
}

TEST_F(ShellTest, SettingsOpenTheBundlesThirdPartyLicenses) {
  notices = dir / "ThirdPartyNotices.txt";
  std::vector<std::string> opened;
  DesktopOpen::setOpener([&](const std::string& target) {
    opened.push_back(target);
    return true;
  });
  launch();
  SettingsView& settings = shell->openSettings();
  auto* button = settings.findChild<QPushButton*>("thirdPartyLicenses");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text().toStdString(), "Third-party licenses");
  QTest::mouseClick(button, Qt::LeftButton);
  DesktopOpen::setOpener({});
  EXPECT_EQ(opened, std::vector<std::string>{notices->string()});
}

TEST_F(ShellTest, TheFirstLaunchTurnsOpenAtLoginOnOnceAndLaterLaunchesKeepTheUsersChoice) {
  login = LoginItem::Place{dir / "bin" / "tivane-vpn", dir / "autostart", {}};
  applyLoginDefault = true;
  launch();
  EXPECT_EQ(LoginItem::status(*login), LoginItem::Status::enabled) << "on by default";
  // The user turns it off; the next launch leaves it off.
  LoginItem::setEnabled(*login, false);
  shell.reset();
  model.reset();
  launch();
  EXPECT_FALSE(LoginItem::enabled(*login));
  // A bare build (no executable of its own) writes nothing.
  fs::remove_all(dir / "autostart");
  defaults->set(LoginItem::defaultAppliedKey(), false);
  login = LoginItem::Place{std::nullopt, dir / "autostart", {}};
  shell.reset();
  model.reset();
  launch();
  EXPECT_FALSE(fs::exists(dir / "autostart" / LoginItem::kEntryName));
}

}  // namespace
}  // namespace tivane::ui

// The pages on the app's own model and flow, against the service
// stand-in: what a person types reaches the service, and its answers move
// the screen on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QMessageBox>
#include <QPlainTextEdit>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/update_banner.h"
#include "TivaneUI/account_view.h"
#include "testutil/qt_env.h"
#include "testutil/standin.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using platform::async::Task;

class NoTunnel : public kit::TunnelController {
 public:
  bool tunnelRenewsLease() const override { return false; }
  Task<kit::TunnelAvailability> availability() override {
    co_return kit::TunnelAvailability::ready;
  }
  Task<void> start(std::string, kit::Date, kit::LeaseTarget, std::optional<std::string>) override {
    co_return;
  }
  Task<void> renew(kit::Date) override { co_return; }
  Task<void> switchServer(std::string, kit::Date) override { co_return; }
  Task<void> stop() override { co_return; }
  void setUnexpectedStopHandler(StopHandler) override {}
  Task<std::optional<kit::Date>> adoptRunningTunnel() override { co_return std::nullopt; }
};

// Runs the event loop until `done` holds, for at most 20 seconds.
bool until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class StandInPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::make_unique<kit::testing::StandIn>(kit::testing::StandIn::Options{});
    ASSERT_TRUE(standin->running());
    dir = fs::temp_directory_path() / ("ui-signin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session =
        std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{12, 12, standin->caFile()});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    o.updateKeys = {{"u1", standin->updateKey()}};
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{standin->url("/v1"), true}, store, tunnel, platform(),
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    model->installedVersion = "2.0.0";
    model->appVersion = "2.0.0";
    model->updateFiles.folder = dir / "updates";
    screen = std::make_unique<FlowScreen>(
        *model, executor, [](const std::string&) { return false; }, standin->url("/v1"));
    account = std::make_unique<AppAccountModel>(*model, executor, std::nullopt);
    devices = std::make_unique<AppDevicesModel>(*model, executor);
    updates = std::make_unique<AppUpdateModel>(*model, executor);
    preferences = std::make_unique<AppPreferencesModel>(*model, executor, *updates);
    feedback = std::make_unique<AppFeedbackModel>(*model, executor);
    passwords = std::make_unique<AppPasswordModel>(*model, executor);
    const auto all = [this] {
      screen->notify();
      account->notify();
      devices->notify();
      updates->notify();
      preferences->notify();
    };
    model->changed = all;
    executor.afterWork = all;
  }
  void TearDown() override {
    executor.afterWork = nullptr;
    model->changed = nullptr;
    screen.reset();
    account.reset();
    devices.reset();
    preferences.reset();
    updates.reset();
    feedback.reset();
    passwords.reset();
    model.reset();
    // The model's cancelled tasks unwind on the executor's next turns.
    until([&] { return executor.pendingTimers() == 0; });
    QCoreApplication::processEvents();
    fs::remove_all(dir);
  }

  virtual std::string platform() const { return "linux"; }
  QtExecutor executor;
  kit::MemoryStore store;
  NoTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::testing::StandIn> standin;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<FlowScreen> screen;
  std::unique_ptr<AppAccountModel> account;
  std::unique_ptr<AppDevicesModel> devices;
  std::unique_ptr<AppUpdateModel> updates;
  std::unique_ptr<AppPreferencesModel> preferences;
  std::unique_ptr<AppFeedbackModel> feedback;
  std::unique_ptr<AppPasswordModel> passwords;

  // What the stand-in took on its account routes, as JSON text.
  std::string received() {
    const std::string cmd = "curl -sS --cacert '" + standin->caFile() + "' '" +
                            standin->url("/stand-in/received") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  }
  LoginItem::Place nowhere() { return {std::nullopt, dir / "autostart", {}}; }

  // Signs in as the stand-in's known user with her password.
  void signIn() {
    auto h =
        platform::async::spawn(executor, model->signIn("ana@example.com", "correct horse battery"));
    ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
  }
  // Enrols a device for that user the way another of her devices would.
  std::string enrolOtherDevice() {
    const fs::path key = dir / "key.pem", pub = dir / "pub.pem", body = dir / "body.json";
    EXPECT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key.string() +
                           "' 2>/dev/null && openssl pkey -in '" + key.string() +
                           "' -pubout -out '" + pub.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(pub);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string escaped;
    for (char c : pem.str()) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::ofstream(body) << R"({"name":"Living room TV","platform":"linux","proofPublicKey":")"
                        << escaped << "\"}";
    const std::string cmd =
        "curl -sS --cacert '" + standin->caFile() +
        "' -H 'Authorization: Bearer session-token' -H 'Content-Type: application/json' --data @'" +
        body.string() + "' '" + standin->url("/v1/devices") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    const auto at = out.find("\"id\": \"");
    if (at == std::string::npos) return out;
    return out.substr(at + 7, out.find('"', at + 7) - at - 7);
  }
};

TEST_F(StandInPagesTest, ACodeSignInTypedIn) {
  SignInView v(*screen);
  v.resize(800, 900);
  v.show();
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_EQ(screen->step(), SignInScreen::Step::email);
  QTest::keyClicks(v.field(SignInView::email), "new@example.com");
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::code; }));
  ASSERT_TRUE(screen->message());
  EXPECT_EQ(screen->message()->text,
            "There's no account with this email yet. We're creating one for you.");
  EXPECT_TRUE(v.button("Send a new code in 60 s") || v.button("Send a new code in 59 s"));

  // A wrong code comes back as the service's message and empties the field.
  QTest::keyClicks(v.field(SignInView::newPassword), "correct horse battery");
  QTest::keyClicks(v.field(SignInView::code), "654321");
  const auto first = screen->message();
  ASSERT_TRUE(v.button("Sign in")->isEnabled());
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !screen->busy() && screen->message() != first; }))
      << (screen->message() ? screen->message()->text : "-") << " busy " << screen->busy();
  EXPECT_EQ(screen->message()->text, "That code is not correct. Check the code in the email.");
  EXPECT_EQ(v.field(SignInView::code)->text().toStdString(), "");

  QTest::keyClicks(v.field(SignInView::code), "123 456");
  QTest::keyClick(v.field(SignInView::code), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
}

TEST_F(StandInPagesTest, ADeviceRemovalReachesTheServiceOnce) {
  const std::string id = enrolOtherDevice();
  ASSERT_EQ(id.rfind("d-", 0), 0u) << id;
  signIn();
  DevicesView page(*devices);
  page.resize(800, 600);
  page.show();
  ASSERT_NE(page.removeButton(id), nullptr);
  QTest::mouseClick(page.removeButton(id), Qt::LeftButton);
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  EXPECT_FALSE(page.removeButton(id)->isEnabled()) << "disabled while the request runs";
  ASSERT_TRUE(until([&] { return !page.removalRuns(id); }));
  ASSERT_TRUE(until([&] { return page.entries().empty(); }))
      << "the reloaded account no longer lists it";
  EXPECT_EQ(model->notice(), "Device removed. Its connection closes at the next server update.");
}

TEST_F(StandInPagesTest, NameEditorShowsWhatTheServiceSays) {
  signIn();
  AccountView page(*account);
  page.resize(800, 700);
  page.show();
  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  NameEditor* e = page.nameEditor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field()->text().toStdString(), "Ana");
  // The same name: closed without a request.
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); }));
  EXPECT_FALSE(e->problem());

  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  e = page.nameEditor();
  e->field()->setText("Ana\tB");
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->saving(); }));
  EXPECT_EQ(e->problem(), "Use 1 to 80 characters for your name.");
  EXPECT_TRUE(e->isVisible());

  // A real change reaches the service, trimmed, and its answer shows.
  e->field()->setText("  Ana Maria ");
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); })) << e->problem().value_or("-");
  EXPECT_EQ(model->account()->user.name, "Ana Maria");
  EXPECT_NE(received().find(R"({"userId": "u-ana", "name": "Ana Maria"})"), std::string::npos)
      << received();
  const auto t = page.texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "Ana Maria"), t.end());
}

TEST_F(StandInPagesTest, PasswordChangesByCurrentPasswordAndByEmailedCode) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  card.show();
  ASSERT_EQ(card.passwordButton()->text().toStdString(), "Change password");
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  PasswordEditor* e = card.passwordEditor();
  ASSERT_NE(e, nullptr);
  const auto fill = [&](PasswordEditor::Field proof, const std::string& value) {
    e->field(proof)->setText(QString::fromStdString(value));
    e->field(PasswordEditor::fresh)->setText("a new horse battery");
    e->field(PasswordEditor::confirm)->setText("a new horse battery");
    QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  };
  fill(PasswordEditor::current, "not the password");
  ASSERT_TRUE(until([&] { return e->canSave(); }));
  EXPECT_EQ(e->messageLine(), "The current password is incorrect.");
  EXPECT_TRUE(e->isVisible());
  fill(PasswordEditor::current, "correct horse battery");
  ASSERT_TRUE(until([&] { return card.passwordSaved()->isVisible(); })) << e->messageLine().value_or("-");
  EXPECT_FALSE(e->isVisible());
  card.passwordSaved()->accept();
  EXPECT_NE(received().find(R"({"userId": "u-ana", "proof": "currentPassword"})"),
            std::string::npos);
  EXPECT_EQ(model->phase(), kit::AppPhase::signedIn) << "this session stays";

  // Forgotten: a code is e-mailed, and a wrong one is refused by its text.
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  e = card.passwordEditor();
  QTest::mouseClick(e->proofLink(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return e->codeMode(); }));
  EXPECT_EQ(e->messageLine(),
            "We sent a 6-digit code to ana@example.com. It is valid for 10 minutes.");
  fill(PasswordEditor::code, "000000");
  ASSERT_TRUE(until([&] { return e->canSave(); }));
  EXPECT_EQ(e->messageLine(), "That code is not correct. Check the code in the email.");
  fill(PasswordEditor::code, "123 456");
  ASSERT_TRUE(until([&] { return card.passwordSaved()->isVisible(); })) << e->messageLine().value_or("-");
  EXPECT_NE(received().find(R"({"userId": "u-ana", "proof": "code"})"), std::string::npos);
}

TEST_F(StandInPagesTest, FeedbackFromTheCardReachesTheService) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  card.setFeedback(feedback.get());
  card.show();
  QTest::mouseClick(card.feedbackButton(), Qt::LeftButton);
  FeedbackEditor* e = card.feedbackEditor();
  ASSERT_NE(e, nullptr);
  QTest::keyClicks(e->box(), "The map is slow on this laptop.");
  EXPECT_EQ(model->feedbackDraft(), "The map is slow on this laptop.") << "kept while typing";
  QTest::mouseClick(e->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); })) << e->problem().value_or("-");
  EXPECT_TRUE(card.feedbackSentShown());
  EXPECT_EQ(model->feedbackDraft(), "") << "a sent draft is gone";
  EXPECT_NE(received().find(R"("message": "The map is slow on this laptop.")"), std::string::npos)
      << received();
}

// Update manifests name an image for macOS and Windows only.
class StandInUpdatePagesTest : public StandInPagesTest {
 protected:
  std::string platform() const override { return "macos"; }
};

TEST_F(StandInUpdatePagesTest, AnUpdateFoundByTheCardIsOfferedByTheBanner) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  UpdateBanner banner(*updates, false);
  card.show();
  banner.resize(420, 160);
  EXPECT_FALSE(UpdateBanner::shows(*updates));
  ASSERT_EQ(card.updateButton()->text().toStdString(), "Check for updates");
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return model->checkingForUpdate() || model->newerVersion(); }));
  if (model->checkingForUpdate()) {
    EXPECT_EQ(card.updateButton()->text().toStdString(), "Checking\u2026");
    EXPECT_FALSE(card.updateButton()->isEnabled());
  }
  ASSERT_TRUE(until([&] { return !model->checkingForUpdate(); }));
  ASSERT_TRUE(model->newerVersion()) << model->notice().value_or("-");
  EXPECT_EQ(card.updateButton()->text().toStdString(), "Update to 2.5.0");
  ASSERT_TRUE(UpdateBanner::shows(*updates));
  EXPECT_EQ(banner.content().lines.front(), "Tivane VPN 2.5.0 is ready to install.");
  EXPECT_EQ(banner.content().lines.back(), "Faster connects.");
  QTest::mouseClick(banner.button("Later"), Qt::LeftButton);
  EXPECT_FALSE(UpdateBanner::shows(*updates)) << "postponed";
  EXPECT_EQ(card.updateButton()->text().toStdString(), "Update to 2.5.0")
      << "the card still names the newer version";

  // The stand-in serves no image: the download fails and the banner, hidden
  // while postponed, comes back with the retry.
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] {
    return std::holds_alternative<kit::UpdateDownloadState::Failed>(model->updateDownload().value);
  }));
  ASSERT_TRUE(UpdateBanner::shows(*updates));
  EXPECT_EQ(banner.content().state, UpdateBannerContent::State::failed);
  EXPECT_EQ(banner.content().lines,
            std::vector<std::string>{"The update could not be downloaded. Try again."});
  QTest::mouseClick(banner.button("Hide"), Qt::LeftButton);
  EXPECT_FALSE(UpdateBanner::shows(*updates));
}

}  // namespace
}  // namespace tivane::ui

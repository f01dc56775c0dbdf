// The recovery-code sheet on the app's own model and a real endpoint
// directory, with codes signed by a key the directory trusts: the sign-in
// screen offers the sheet once the service cannot be reached, the model's
// refusals come back as their own texts, and a code taken is on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneKit/signature.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/recovery_code_editor.h"
#include "testutil/openssl_signer.h"
#include "testutil/qt_env.h"
#include "testutil/standin_pages.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using platform::async::Task;

using testing::NoTunnel;
using testing::until;

// Turns standard Base64 into the URL-safe form without padding: "a" encodes to "YQ==" and comes
// back as "YQ".
std::string b64url(const std::string& text) {
  std::string s = kit::encodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The objects are built on one another, so SetUp() makes the directory, settings and session
// before the model, and the model before the screen and the code target. TearDown() takes them
// apart from the screen downwards.
class RecoveryModelTest : public ::testing::Test {
 protected:
  // One key serves the whole suite. Each test's directory gets its public half as root key, so
  // what code() signs is accepted in each of them.
  static void SetUpTestSuite() {
    signer_ = new kit::testing::OpensslSigner();
    signer_->makeKey("root");
  }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  void SetUp() override {
    // The process id keeps parallel runs apart, but tests within one process share the path, so
    // TearDown() has to delete the folder for the next test to start empty.
    dir = fs::temp_directory_path() / ("ui-recovery-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kit::EndpointDirectory::Config c;
    c.file = dir / "data" / "api-directory.json";
    c.rootKey = signer_->publicKeyBase64("root");
    c.builtIn = {"https://203.0.113.10/v1"};
    // Answers every fetch with nothing, so the directory knows only its built-in address and the
    // codes a test adds.
    c.fetchSource = [](const std::string&, double) { return std::optional<std::string>(); };
    directory = std::make_unique<kit::EndpointDirectory>(std::move(c));
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session = std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{4, 4, ""});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    // Nothing listens on the discard port: every request fails at once.
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{"https://127.0.0.1:9/v1", true}, store, tunnel, "linux",
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    // A plain pointer: the fixture keeps ownership, so TearDown() destroys the model before the
    // directory.
    model->recoveryDirectory = directory.get();
    screen = std::make_unique<FlowScreen>(
        *model, executor, [](const std::string&) { return false; }, std::nullopt);
    codes = std::make_unique<AppRecoveryCodes>(*model, executor);
    // Both callbacks go through `screen`, which is why TearDown() clears them before it destroys
    // the screen.
    model->changed = [this] { screen->notify(); };
    executor.afterWork = [this] { screen->notify(); };
  }
  void TearDown() override {
    // Waiting for timers and processing events below can still run work, which must not call back
    // into a screen that is gone.
    executor.afterWork = nullptr;
    model->changed = nullptr;
    screen.reset();
    codes.reset();
    model.reset();
    // Timers left on the executor run out and posted events are handled while the directory, the
    // settings and the folder still exist.
    until([&] { return executor.pendingTimers() == 0; });
    QCoreApplication::processEvents();
    directory.reset();
    defaults.reset();  // its writer may still be writing into the folder
    fs::remove_all(dir);
  }

  // The times are in seconds since the epoch: code(5, now() - 60, now() + 86400) is version 5,
  // issued a minute ago and good for another day.
  static std::string code(int64_t version, int64_t issued, int64_t expires) {
    const std::string payload = kit::Json{{"schema", 1},
                                          {"version", version},
                                          {"issued", issued},
                                          {"expires", expires},
                                          {"origins", {"https://r1.example.net/v1"}}}
                                    .dump();
    // The signature covers a fixed first line plus the exact bytes of `payload`. That line is not
    // part of the code itself, and the same `payload` string must be encoded below, or the
    // signature would not match.
    const auto sig = signer_->sign("root", "tivane-api-recovery-v1\n" + payload);
    return "tivane-recovery-1:" + b64url(payload) + "." +
           b64url(std::string(sig.begin(), sig.end()));
  }
  static int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

  // Adds `text` through a fresh sheet; the problem shown, none once taken.
  std::optional<std::string> add(const std::string& text, bool* closed = nullptr) {
    bool added = false;
    RecoveryCodeEditor e(*codes, "", std::nullopt, [&] { added = true; });
    e.show();
    e.editor()->setPlainText(QString::fromStdString(text));
    QTest::mouseClick(e.addButton(), Qt::LeftButton);
    // The answer arrives on a later turn of the event loop, so the request is still open right
    // after the click. Waiting for its end also keeps the editor, a local, alive until the answer
    // is in.
    EXPECT_TRUE(e.adding());
    EXPECT_TRUE(until([&] { return !e.adding(); }));
    if (closed) *closed = !e.isVisible();
    // The completion callback and a problem exclude each other: exactly one of them comes out of a
    // request.
    EXPECT_EQ(added, !e.problem().has_value());
    return e.problem();
  }

  static kit::testing::OpensslSigner* signer_;
  // Members are destroyed in reverse order, so the executor, store and tunnel, which are handed to
  // the model, outlast the objects declared below them.
  QtExecutor executor;
  kit::MemoryStore store;
  NoTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::EndpointDirectory> directory;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<FlowScreen> screen;
  std::unique_ptr<AppRecoveryCodes> codes;
};
kit::testing::OpensslSigner* RecoveryModelTest::signer_ = nullptr;

TEST_F(RecoveryModelTest, OfferedWhileTheServiceIsUnreachableAndConfirmedOnceTaken) {
  SignInView v(*screen);
  v.resize(800, 900);
  v.show();
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  EXPECT_EQ(v.button("Recovery code"), nullptr) << "not offered before a failure";
  QTest::keyClicks(v.field(SignInView::email), "ana@example.com");
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  // Busy alone is not enough to wait on: the flow must have finished and left its message, which
  // the following lines read.
  ASSERT_TRUE(until([&] { return !screen->busy() && screen->message().has_value(); }));
  EXPECT_EQ(screen->message()->text,
            "Unable to reach the service. Check your connection and try again.");
  ASSERT_TRUE(screen->serviceUnreachable());
  ASSERT_NE(v.button("Recovery code"), nullptr);
  QTest::mouseClick(v.button("Recovery code"), Qt::LeftButton);
  RecoveryCodeEditor* e = v.recoveryEditor();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->isVisible());

  // A pasted e-mail that holds the code among other lines goes whole.
  const std::string c = code(5, now() - 60, now() + 86400);
  e->editor()->setPlainText(
      QString::fromStdString("Hello Ana,\n\nyour code:\n\n  " + c + "\n\nThe Tivane team\n"));
  e->activateWindow();
  // The shortcut below goes to the window rather than to a widget, so the sheet has to be the
  // active window before it is sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(e));
  // Ctrl-Return through the window, as the keyboard sends it.
  QTest::keySequence(e->windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_Return));
  // On a timeout the output tells whether the request was still running or had ended in a problem.
  ASSERT_TRUE(until([&] { return !e->isVisible(); }))
      << e->adding() << " " << e->problem().value_or("-");
  // Closing only hides the sheet, so `e` can still be read here.
  EXPECT_FALSE(e->problem());
  ASSERT_TRUE(screen->message());
  EXPECT_EQ(screen->message()->kind, SignInScreen::Message::Kind::confirmation);
  EXPECT_EQ(screen->message()->text, "Code added");
  // Taking a code also ends the unreachable state, and with it the reason for offering the button.
  EXPECT_FALSE(screen->serviceUnreachable());
  EXPECT_EQ(v.button("Recovery code"), nullptr) << "gone with the error";
  EXPECT_EQ(directory->storedRecoveryCode(), c) << "the code alone is stored";
}

TEST_F(RecoveryModelTest, RefusalsComeBackAsTheirOwnTexts) {
  // One reading of the clock serves every row, so the distances between the times do not depend on
  // how long the test runs.
  const int64_t t = now();
  // The baseline for the rows below. Version 6 is newer, so only its times can be refused; version
  // 4 is older; version 5 with another issue time has the same number but a different payload.
  const std::string first = code(5, t - 60, t + 86400);
  ASSERT_EQ(add(first), std::nullopt) << "a version-5 code is stored first";
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  } cases[] = {
      {"no code in it", "hello", "This code is not valid."},
      {"cut past the limit", std::string(10000, 'a'), "This code is not valid."},
      {"issued ahead of this clock", code(6, t + 3600, t + 86400),
       "Check this device's date and time, then try again."},
      {"expired", code(6, t - 7200, t - 60), "This code has expired."},
      {"older than the stored one", code(4, t - 60, t + 86400), "A newer code is already added."},
      {"same version, other contents", code(5, t - 120, t + 86400), "This code is not valid."},
  };
  for (const auto& c : cases) {
    // Starts as true so that the expectation below holds only if add() really found the sheet
    // open.
    bool closed = true;
    EXPECT_EQ(add(c.text, &closed), c.problem) << c.name;
    EXPECT_FALSE(closed) << c.name << ": the sheet stays for a correction";
  }
  EXPECT_EQ(directory->storedRecoveryCode(), first) << "no refusal touched the stored code";
  bool closed = false;
  // The refusals before it must leave nothing behind that blocks a good code: version 7 is above
  // the stored 5 and within its times.
  EXPECT_EQ(add(code(7, t - 60, t + 86400), &closed), std::nullopt)
      << "a newer version replaces it";
  EXPECT_TRUE(closed);

  model->recoveryDirectory = nullptr;
  // Version 8 is newer than the stored 7 and within its times, so the missing directory is the
  // only cause of this refusal.
  EXPECT_EQ(add(code(8, t - 60, t + 86400)), "This code is not valid.") << "nowhere to keep it";
}

TEST_F(RecoveryModelTest, AFileThatCannotBeWrittenKeepsTheSheetOpen) {
  // The recovery file's folder is a plain file: the write fails.
  fs::remove_all(dir / "data");
  // With a plain file in the folder's place, neither the folder nor a file inside it can be
  // created, whatever rights the test runs with.
  std::ofstream(dir / "data") << "x";
  const int64_t t = now();
  bool closed = true;
  const auto problem = add(code(5, t - 60, t + 86400), &closed);
  // Stops here if there was no problem, since the next line dereferences it.
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "The service returned an unreadable response. Try again.");
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace tivane::ui

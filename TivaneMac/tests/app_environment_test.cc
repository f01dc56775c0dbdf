// The composition root's endpoint directory: built over the app's data
// folder and handed to both the router and the model, so that a recovery
// code added in the editor is stored there and its origins are tried first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/json_coding.h"
#include "TivaneKit/signature.h"
#include "TivaneMac/app_environment.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/login_item.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/recovery_code_editor.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/pump.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

// Encodes with the kit's base64, then swaps the two characters that differ in the URL-safe
// alphabet and drops the padding. The bytes fb ff give "+/8=" and come out as "-_8". Empty text
// stays empty, as the loop tests for that before looking at the last character.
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

// Builds a recovery code as the app expects it: a prefix, the payload and its signature, both in
// URL-safe base64 and joined by a dot. The dot is not in that alphabet, so the two halves can't
// run together. The key name picks the signer, which lets a test make a well-formed code that
// differs from a good one in its signing key.
std::string code(kit::testing::OpensslSigner& signer, const std::string& key,
                 const std::string& origin) {
  // The times are taken from the clock at the call: issued a minute ago and expiring a day ahead,
  // so the code is within its validity while the test runs.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The payload is dumped once and the same string is signed and encoded. Dumping it a second time
  // could give other bytes than those the signature covers.
  const std::string payload = kit::Json{
      {"schema", 1},
      {"version", 1},
      {"issued", now - 60},
      {"expires", now + 86400},
      {"origins", {origin}}}.dump();
  // The signature covers a context line and a newline before the payload. That line is not carried
  // in the code, so the checking side has to put the same bytes in front again.
  const auto sig = signer.sign(key, "tivane-api-recovery-v1\n" + payload);
  return "tivane-recovery-1:" + b64url(payload) + "." + b64url(std::string(sig.begin(), sig.end()));
}

// Reads the whole file as bytes, without newline translation. A file that can't be opened gives an
// empty string, so a comparison with a real code fails rather than throws.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppEnvironmentTest, DirectoryLivesInTheDataFolderAndKeepsTheBuiltInKey) {
  // The environment is passed in as a map, so the folder rules are checked without changing the
  // variables of the test process.
  const std::map<std::string, std::string> xdg = {{"HOME", "/home/ana"},
                                                  {"XDG_DATA_HOME", "/data"}};
  EXPECT_EQ(AppEnvironment::dataFolder(xdg), fs::path("/data/TivaneVPN"));
  EXPECT_EQ(AppEnvironment::dataFolder({{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "rel"}}),
            fs::path("/home/ana/.local/share/TivaneVPN"))
      << "a relative XDG_DATA_HOME is ignored";
  const kit::ServiceDeployment d = AppEnvironment::deployment();
  EXPECT_EQ(d.releaseBase, kit::ServiceConfiguration::current({}, {}).base)
      << "the app's own base is the release one: the router fails over";
  EXPECT_EQ(d.secondary, "https://203.0.113.10:8443/v1");

  // The process id in the name keeps runs in parallel out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("env-dir-" + std::to_string(::getpid()));
  // Declared outside the block so that it outlives the app built on it.
  QtExecutor executor;
  {
    auto built = AppEnvironment::makeModel(executor,
                                           {{"HOME", dir.string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()}},
                                           {});
    ASSERT_NE(built->directory, nullptr);
    // The same object, not an equal one: a code stored through the model has to be seen by the
    // directory that the composition root owns.
    EXPECT_EQ(built->model->recoveryDirectory, built->directory.get());
    EXPECT_EQ(built->directory->file(), dir / "data" / "TivaneVPN" / "api-directory.json");
    EXPECT_EQ(built->directory->recoveryFile(), dir / "data" / "TivaneVPN" / "api-recovery.txt");
    // No peers are passed here, so the built-in key applies. The recovery code test below passes
    // its own key instead.
    EXPECT_EQ(built->directory->rootKey(), kit::kDirectoryRootKey);
    // The data folder is new and holds neither a directory nor a code, so the list is just the
    // deployment's two addresses, release base first.
    EXPECT_EQ(built->model->api().routes().endpoints(),
              (std::vector<std::string>{d.releaseBase, d.secondary}));
    ASSERT_TRUE(built->model->reliability().openAtLogin) << "reliability reports ask it";
    // Compared with what the login item reports now, since the answer depends on the machine the
    // test runs on.
    EXPECT_EQ(built->model->reliability().openAtLogin(),
              LoginItem::enabled(LoginItem::Place::standard()));
  }
  fs::remove_all(dir);
}

// The notices are a resource of the bundle (or lie beside a program run
// outside one); without the file there is nothing to offer.
TEST(AppEnvironmentTest, ThirdPartyNoticesOnlyWhereTheBundleHasThem) {
  const fs::path dir = fs::temp_directory_path() / ("env-notices-" + std::to_string(::getpid()));
  const fs::path app = dir / "Tivane VPN.app" / "Contents";
  fs::create_directories(app / "MacOS");
  fs::create_directories(app / "Resources");
  fs::create_directories(dir / "bare");
  // Neither program file is created: the lookup has to work from the path alone.
  const fs::path bundled = app / "MacOS" / "Tivane VPN", bare = dir / "bare" / "tivane-vpn";
  EXPECT_EQ(AppEnvironment::thirdPartyNotices(bundled), std::nullopt);
  EXPECT_EQ(AppEnvironment::thirdPartyNotices(bare), std::nullopt);
  std::ofstream(app / "Resources" / "ThirdPartyNotices.txt") << "notices\n";
  std::ofstream(dir / "bare" / "ThirdPartyNotices.txt") << "notices\n";
  // A decoy beside the program inside the bundle. The bundled lookup has to pass it over for the
  // one in Resources, although a bare program does use the file next to it.
  std::ofstream(app / "MacOS" / "ThirdPartyNotices.txt") << "not a resource\n";
  EXPECT_EQ(AppEnvironment::thirdPartyNotices(bundled),
            app / "Resources" / "ThirdPartyNotices.txt");
  EXPECT_EQ(AppEnvironment::thirdPartyNotices(bare), dir / "bare" / "ThirdPartyNotices.txt");
  // With the resource replaced by a folder, the decoy in MacOS is still there. The empty result
  // therefore also shows that a bundled program doesn't fall back to the file beside it.
  fs::remove(app / "Resources" / "ThirdPartyNotices.txt");
  fs::create_directory(app / "Resources" / "ThirdPartyNotices.txt");
  EXPECT_EQ(AppEnvironment::thirdPartyNotices(bundled), std::nullopt) << "a folder is not the file";
  fs::remove_all(dir);
}

// Through the editor the app shows: a code signed by another key is refused
// and nothing is stored; one signed by the root key lands in the data folder
// and its origin heads the router's list.
TEST(AppEnvironmentTest, RecoveryCodeFromTheEditorIsStoredAndUsed) {
  kit::testing::OpensslSigner signer;
  signer.makeKey("root");
  signer.makeKey("stranger");
  const fs::path dir = fs::temp_directory_path() / ("env-code-" + std::to_string(::getpid()));
  QtExecutor executor;
  {
    // The root key is replaced by the test signer's public key, so that codes made here can pass
    // the signature check.
    auto built = AppEnvironment::makeModel(executor,
                                           {{"HOME", dir.string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()}},
                                           {}, {.rootKey = signer.publicKeyBase64("root")});
    kit::AppModel& model = *built->model;
    AppRecoveryCodes codes(model, executor);
    const fs::path stored = dir / "data" / "TivaneVPN" / "api-recovery.txt";
    // Kept in a variable because the stored file is later compared with this exact text.
    const std::string good = code(signer, "root", "https://r1.example.net/v1");
    // An empty problem means the code is accepted. The refused case has to come first: its check
    // that no file exists would fail once the good code had been stored.
    struct Case {
      const char* name;
      std::string text;
      std::optional<std::string> problem;
    } cases[] = {
        {"another key", code(signer, "stranger", "https://evil.example.net/v1"),
         "This code is not valid."},
        {"the root key", "Dear Ana,\n" + good + "\nRegards", std::nullopt},
    };
    for (const auto& c : cases) {
      bool added = false;
      RecoveryCodeEditor e(codes, "", std::nullopt, [&] { added = true; });
      e.show();
      e.editor()->setPlainText(QString::fromStdString(c.text));
      QTest::mouseClick(e.addButton(), Qt::LeftButton);
      // Adding goes on after the click returns, so the outcome is read once the editor is no
      // longer adding.
      ASSERT_TRUE(testing::until([&] { return !e.adding(); })) << c.name;
      EXPECT_EQ(e.problem(), c.problem) << c.name;
      EXPECT_EQ(added, !c.problem) << c.name;
      EXPECT_EQ(e.isVisible(), c.problem.has_value()) << c.name;
      if (c.problem) {
        EXPECT_FALSE(fs::exists(stored)) << c.name;
      }
    }
    EXPECT_EQ(slurp(stored), good) << "the code alone, without the letter around it";
    EXPECT_EQ(built->directory->recoveryOrigins(),
              std::vector<std::string>{"https://r1.example.net/v1"});
    const auto& endpoints = model.api().routes().endpoints();
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints.front(), "https://r1.example.net/v1") << "the code's origin comes first";
    EXPECT_EQ(endpoints.size(), 3u) << "then the release base and its secondary";
  }
  // Gives timers left on the executor a chance to run out before it is destroyed. The result is
  // not checked, so the test ends even if some remain.
  testing::until([&] { return executor.pendingTimers() == 0; }, 5);
  fs::remove_all(dir);
}

// A helper that serves each connection on its own thread and finishes a
// "start" only once it has answered a status question (or after 60 s).
constexpr const char* kStatusFirstHelper = R"(
import json, os, socket, sys, threading
answered = threading.Event()
def reply(c, j):
    c.sendall((json.dumps(j) + "\n").encode())
def serve(c):
    line = b""
    while b"\n" not in line:
        d = c.recv(4096)
        if not d:
            return c.close()
        line += d
    cmd = json.loads(line.split(b"\n")[0]).get("cmd")
    if cmd == "start":
        answered.wait(60)
        reply(c, {"ok": True, "version": 3, "state": "connected", "interface": "utun4"})
    else:
        reply(c, {"ok": True, "version": 3, "state": "disconnected"})
        answered.set()
    c.close()
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// The helper's requests and the helper-setup checks share the app's helper
// pool. With a setup check that waits (for an administrator's password) and
// a "start" that the helper is still working on, a status question to the
// app's own controller is answered all the same; the helper here finishes
// the start only after it.
TEST(AppEnvironmentTest, AStatusIsAnsweredWhileAStartAndASetupCheckAreOut) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the app's controller takes only a root-owned helper socket";
  kit::testing::TempDir dir;
  const std::string socket = dir.path() + "/helper.socket";
  // With "-c" Python puts "-c" itself in sys.argv[0], so the socket path reaches the script as
  // sys.argv[1].
  kit::testing::Child helper({"python3", "-c", kStatusFirstHelper, socket});
  ASSERT_TRUE(kit::testing::waitForUnixSocket(socket));
  QtExecutor executor;
  AppPeers peers;
  peers.helperSocket = socket;
  auto built = AppEnvironment::makeModel(executor,
                                         {{"HOME", dir.path()},
                                          {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                          {"XDG_DATA_HOME", dir.path() + "/data"}},
                                         {}, peers);
  // Stands in for the password prompt: the pool job blocks until the value is set. It is declared
  // after the app, so if an assertion returns early the promise is destroyed first, which breaks
  // it and wakes the job.
  std::promise<void> password;
  built->pool->submit([asked = password.get_future().share()] { asked.wait(); });
  kit::HelperTunnelController& tunnel = *built->tunnel;

  // Spawned and not awaited, since the helper holds this reply back until it has answered another
  // command. Waiting for it here would leave the helper to sit out its own 60 s.
  auto started = platform::async::spawn(
      executor,
      tunnel.start("ADDRESS=192.0.2.7\n", kit::Date{static_cast<double>(std::time(nullptr)) + 60},
                   kit::LeaseTarget::location("sg"), std::nullopt));
  auto asked = platform::async::spawn(executor, tunnel.availability());
  ASSERT_TRUE(testing::until([&] { return asked.done(); }, 60));
  EXPECT_EQ(asked.get(), kit::TunnelAvailability::ready);
  ASSERT_TRUE(testing::until([&] { return started.done(); }, 60));
  EXPECT_NO_THROW(started.get()) << "the start ends as the helper finished it, not by its time-out";
  // The name comes from the helper's reply to the start; its status reply carries no interface.
  EXPECT_EQ(tunnel.interfaceName(), "utun4");

  // Releases the waiting pool job before the app, pool included, is taken down.
  password.set_value();
  built.reset();
  testing::spin(300);
  testing::until([&] { return executor.pendingTimers() == 0; }, 5);
}

}  // namespace
}  // namespace tivane::ui

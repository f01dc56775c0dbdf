// The app model on a virtual-time loop: construction from crafted settings,
// start-up, sign-in and account loading against tools/service-standin.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/proof_of_work.h"
#include "TivaneKit/signature.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/standin.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
using async::VirtualLoop;
using testing::ScriptedTunnel;

// Drives AppModel through construction, start-up, sign-in, account loading, connection changes and
// tear-down on a loop whose clock is virtual, so waits of minutes or hours pass at once. make()
// builds a model over a settings file, a secure store and a scripted tunnel. The store and the
// tunnel outlive the model, so calling make() again plays a relaunch. Tests push coroutines
// through run() or move time with loop_.runFor(), then check model state, stored settings, tunnel
// calls and diagnostics lines. Tests on the plain fixture use an address nothing listens on,
// NetworkModelTest adds a saved session, and StandInModelTest runs a local service.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshTestDir("model-");
    sink_ = std::make_shared<MemoryDiagnosticsSink>();
    Diagnostics::setSink(sink_);
  }
  // The order matters: the model goes before the loop is run dry, so the coroutines it left wake
  // up to find it gone. The settings store follows, because it may still write, and only then are
  // the sink and the directory holding its file taken away.
  void TearDown() override {
    model_.reset();
    // Waits the model left (the proxy watch while connected) end once it
    // is gone; run them out so that no coroutine frame stays behind.
    loop_.run();
    defaults_.reset();
    Diagnostics::setSink(nullptr);
    fs::remove_all(dir_);
  }
  fs::path settingsFile() const { return dir_ / "settings.json"; }

  // Destroys the current model before its settings store and HTTP session are replaced, since the
  // model uses both. A reference returned by an earlier call dangles afterwards. What lives in the
  // secure store, the tunnel script and the settings file carries over, which is what lets a
  // second call act as the next launch.
  AppModel& make(const std::string& base, std::optional<std::string> ca = std::nullopt,
                 std::optional<std::string> updateKey = std::nullopt) {
    model_.reset();
    // The last store writes what it still owes as it goes: before the next
    // one reads the file.
    defaults_.reset();
    defaults_ = std::make_unique<SettingsStore>(settingsFile());
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, ca});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    if (updateKey) o.updateKeys = {{"u1", *updateKey}};
    model_ = std::make_unique<AppModel>(AppModel::Collaborators{loop_, ServiceConfiguration{base, true}, *secureStore_,
                                                                tunnel_, "macos", "Test Mac", std::nullopt, *session_,
                                                                *defaults_, std::move(o)});
    // The model reads its dates from the loop, so a deadline it computes and the timers it sleeps
    // on move together when a test advances time.
    model_->clock = [this] { return Date{loop_.now()}; };
    // Retry delays pass through unchanged. The offline launch test compares load times to the
    // exact second, which a random spread would break.
    model_->retryJitter = [](double d) { return d; };
    model_->updateFiles = UpdateFiles{dir_ / "Updates"};
    // The 12-hour loop would keep a virtual clock running for ever.
    model_->updateChecks = false;
    // So would the proxy watch while connected.
    model_->proxyUpdates = false;
    return *model_;
  }

  // Runs `task` to its end on the loop; rethrows its failure.
  template <class T>
  T run(async::Task<T> task) {
    auto h = async::spawn(loop_, std::move(task));
    // A failure here is recorded without leaving the function: ASSERT needs a function returning
    // void, and this one returns T. If the loop runs out of work before the task ends, this is the
    // line that reports it.
    EXPECT_TRUE(loop_.runUntil([&] { return h.done(); }));
    if constexpr (std::is_void_v<T>) {
      h.get();
    } else {
      return h.get();
    }
  }

  // Virtual time starts at 1000, not 0. Tests that want seconds since the start subtract it, as
  // the load times in the offline launch test do.
  VirtualLoop loop_{1000};
  MemoryStore store_;
  // make() reads the store through this pointer, so a test can put in another one beforehand. It
  // must point back to store_ and the model must be destroyed before a store local to the test
  // goes out of scope.
  SecureStore* secureStore_ = &store_;
  ScriptedTunnel tunnel_;
  std::shared_ptr<MemoryDiagnosticsSink> sink_;
  fs::path dir_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  // Declared after everything it borrows. Members are destroyed in reverse order, so the model
  // would go first even without the reset in TearDown.
  std::unique_ptr<AppModel> model_;
};

// A port nothing listens on.
std::string offlineBase() { return "https://127.0.0.1:9/v1"; }

// Each case writes its values with a store of its own, builds a model over that file and checks
// what the model made of them. Unusable values must fall back to the default on their own, without
// an exception and without dragging sound neighbours along.
TEST_F(ModelTest, ConstructionKeepsWhatIsSoundInCraftedSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, SettingsValue>> values;
    std::function<void(const AppModel&)> check;
  };
  // 3 << 20 is 3,145,728 bytes. The store itself takes a string this long, as the set() below must
  // succeed, so it is the model that refuses it as a location id.
  std::string huge(3 << 20, 'x');
  std::vector<Case> cases = {
      {"nothing stored",
       {},
       [](const AppModel& m) {
         EXPECT_EQ(m.phase(), AppPhase::loading);
         EXPECT_FALSE(m.selectedLocationId());
         EXPECT_FALSE(m.locationChosen());
         EXPECT_TRUE(m.blockAds());
         EXPECT_EQ(m.appearanceChoice(), AppearanceChoice::system);
       }},
      {"wrong kinds",
       {{"tivane.location", true},
        {"tivane.locationChosen", std::string("yes")},
        {"tivane.blockAds", int64_t{0}},
        {"tivane.language", std::string("EN")},
        {"tivane.appearance", int64_t{1}},
        {"tivane.protection", std::string("[]")}},
       [](const AppModel& m) {
         // A value of another kind is not converted. The integer 0 under blockAds does not read as
         // false, so blocking stays on, and the text "yes" does not read as true. The language is
         // of the right kind but in upper case, which is not an accepted code.
         EXPECT_FALSE(m.selectedLocationId());
         EXPECT_FALSE(m.locationChosen());
         EXPECT_TRUE(m.blockAds());
         EXPECT_FALSE(m.languageChoice());
         EXPECT_EQ(m.appearanceChoice(), AppearanceChoice::system);
         EXPECT_TRUE(m.protection().empty());
       }},
      {"location implies chosen",
       {{"tivane.location", std::string("sg")}, {"tivane.appearance", std::string("dark")}},
       [](const AppModel& m) {
         // Only the location is stored here. With no locationChosen key beside it the location
         // counts as the user's choice; an explicit false wins over that, as the migration test
         // shows.
         EXPECT_EQ(m.selectedLocationId(), "sg");
         EXPECT_TRUE(m.locationChosen());
         EXPECT_EQ(m.appearanceChoice(), AppearanceChoice::dark);
       }},
      {"coordinates out of range",
       {{"tivane.network", SettingsData{R"({"ip":"198.51.100.7","country":"de","lat":1e308,"lon":10})"}}},
       [](const AppModel& m) {
         // The latitude 1e308 is a valid double but no latitude. The longitude of 10 would be fine
         // alone, yet the two are kept or dropped as a pair. The address survives, and the country
         // code "de" comes out in upper case.
         ASSERT_TRUE(m.network());
         EXPECT_EQ(m.network()->ip, "198.51.100.7");
         EXPECT_EQ(m.network()->country, "DE");
         EXPECT_FALSE(m.network()->lat);
         EXPECT_FALSE(m.network()->lon);
       }},
      {"NaN and truncated JSON",
       {{"tivane.network", SettingsData{R"({"ip":"198.51.100.7","lat":NaN,"lon":1})"}},
        {"tivane.protection", SettingsData{R"([{"date":"2026-03-01","ads":1,"trackers":2,"malicious":0})"}},
        {"tivane.networkHistory", SettingsData{"{\"version\":1,\"networks\":"}}},
       [](const AppModel& m) {
         // NaN is not a JSON number, so the whole network entry fails to parse, address included.
         // The list of days lacks its closing bracket and the history stops after a colon; both
         // are dropped whole, with no attempt to rescue the part that reads well.
         EXPECT_FALSE(m.network());
         EXPECT_TRUE(m.protection().empty());
         EXPECT_TRUE(m.networkHistory().empty());
       }},
      {"unsound days and addresses dropped, order kept",
       {{"tivane.protection",
         SettingsData{R"([{"date":"2026-03-02","ads":1,"trackers":0,"malicious":0},)"
                      R"({"date":"2026-03-03","ads":1,"trackers":-1,"malicious":0},)"
                      R"({"date":"2026-3-4","ads":1,"trackers":0,"malicious":0},)"
                      R"({"date":"2026-02-30","ads":1,"trackers":0,"malicious":0},)"
                      R"({"date":"2026-03-01","ads":5,"trackers":0,"malicious":0}])"}},
        {"tivane.exitIps", SettingsData{R"({"a":"203.0.113.5","b":"2001:db8::1","c":"203.0.113.05","d":7})"}}},
       [](const AppModel& m) {
         // Of five days three fall out: a count of -1, the unpadded date 2026-3-4, and 30
         // February. The two left stay in stored order, 2 March before 1 March, so nothing sorts
         // them. Of the exit addresses only "a" stays: "b" is IPv6, "c" has a leading zero in its
         // last part and "d" is a number.
         ASSERT_EQ(m.protection().size(), 2u);
         EXPECT_EQ(m.protection()[0].date, "2026-03-02");
         EXPECT_EQ(m.protection()[1].date, "2026-03-01");
         EXPECT_EQ(m.exitIps(), (std::map<std::string, std::string>{{"a", "203.0.113.5"}}));
       }},
      {"bad UTF-8 and a 3 MB location id",
       {{"tivane.network", SettingsData{"{\"ip\":\"\xc3\x28\"}"}}, {"tivane.location", huge}},
       [](const AppModel& m) {
         // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an opening bracket and no
         // continuation byte, so the text is invalid and the entry is dropped.
         EXPECT_FALSE(m.network());
         EXPECT_FALSE(m.selectedLocationId());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    defaults_.reset();
    // The last run's store writes what it still owes when it goes: first.
    model_.reset();
    defaults_.reset();
    fs::remove(settingsFile());
    {
      SettingsStore s(settingsFile());
      // The store must accept each crafted value. Otherwise a case could pass merely because its
      // value was not in the file when the model was built.
      for (const auto& [k, v] : c.values) ASSERT_TRUE(s.set(k, v)) << k;
    }
    AppModel& m = make(offlineBase());
    c.check(m);
    // Construction writes nothing back: what it could not use stays.
    for (const auto& [k, v] : c.values) EXPECT_EQ(defaults_->value(k), v) << k;
  }
}

// Values under the orbisel prefix are written first, then a model is constructed over them.
// Construction alone must move them to the tivane prefix and remove the old keys; start() is not
// called.
TEST_F(ModelTest, MigrationMovesLegacyKeysWithTheirKinds) {
  {
    SettingsStore s(settingsFile());
    s.set("orbisel.location", std::string("jp"));
    s.set("orbisel.locationChosen", false);
    s.set("orbisel.updateLaterUntil", Date{1.8e9});
    s.set("orbisel.reconnectLocation", std::string("old"));
    // Both names hold a value here. The one already under the new prefix wins, and the old key is
    // removed all the same.
    s.set("tivane.reconnectLocation", std::string("new"));
    s.set("orbisel.routingMode", std::string("all"));
  }
  AppModel& m = make(offlineBase());
  EXPECT_EQ(m.selectedLocationId(), "jp");
  // The stored false has to move as a false. Were it lost on the way, the location "jp" would
  // imply a choice and this would read true.
  EXPECT_FALSE(m.locationChosen());
  EXPECT_EQ(defaults_->date("tivane.updateLaterUntil"), Date{1.8e9});
  EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), "new");
  for (const char* k : {"orbisel.location", "orbisel.locationChosen", "orbisel.updateLaterUntil",
                        "orbisel.reconnectLocation", "orbisel.routingMode"})
    EXPECT_FALSE(defaults_->contains(k)) << k;
}

TEST_F(ModelTest, SettingsSurviveARestartInAnotherProcess) {
  // The choices are made in a child process, so the parent can only learn them from the settings
  // file. Nothing the child changes in memory reaches this process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first run: choices made, then the process ends.
    AppModel& m = make(offlineBase());
    m.setSelectedLocationId("sg");
    m.setLocationChosen(true);
    m.setLanguage("id");
    m.setLanguage("EN");  // ignored
    m.setAppearance(AppearanceChoice::light);
    auto off = async::spawn(loop_, m.setBlockAds(false));
    loop_.run();
    m.connectionPart().setKeepConnected("sg");
    // _exit runs no destructors, so what the parent reads must have reached the file before any
    // last write by a closing store. It also keeps the child out of TearDown, which would delete
    // the directory the parent still needs. Expectations that failed in the child are unknown to
    // the parent's test result, hence the exit status of 1.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  AppModel& m = make(offlineBase());
  EXPECT_EQ(m.selectedLocationId(), "sg");
  EXPECT_TRUE(m.locationChosen());
  EXPECT_EQ(m.languageChoice(), "id");
  EXPECT_EQ(m.appearanceChoice(), AppearanceChoice::light);
  EXPECT_FALSE(m.blockAds());
  EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), "sg");
  // The language is set through a static call and not undone by destroying the model. Other tests
  // compare English texts, so it is cleared here by hand.
  L10n::setChosenLanguage(std::nullopt);
}

// Counts the store's writes to tell two kinds of setter apart: selecting the same location twice
// writes twice, while keeping the same location connected writes once. In both, nullopt removes
// the key instead of storing an empty value.
TEST_F(ModelTest, ObserversWriteTheirKeys) {
  AppModel& m = make(offlineBase());
  size_t before = defaults_->writes();
  m.setSelectedLocationId("sg");
  m.setSelectedLocationId("sg");  // an equal value writes again
  EXPECT_EQ(defaults_->writes(), before + 2);
  m.setSelectedLocationId(std::nullopt);
  EXPECT_FALSE(defaults_->contains("tivane.location"));
  m.connectionPart().setKeepConnected("de");
  before = defaults_->writes();
  m.connectionPart().setKeepConnected("de");  // an equal value writes nothing
  EXPECT_EQ(defaults_->writes(), before);
  m.connectionPart().setKeepConnected(std::nullopt);
  EXPECT_FALSE(defaults_->contains("tivane.reconnectLocation"));
  m.setAppearance(AppearanceChoice::system);
  EXPECT_EQ(defaults_->text("tivane.appearance"), "system");
  // No session: an account writes no cache.
  m.setAccount(Account{});
  EXPECT_FALSE(defaults_->contains("tivane.accountCache"));
}

TEST(SignInChecksTest, AddressesCodesAndPasswords) {
  // An expected "x" means the address must be accepted, whatever text comes back; other values are
  // compared exactly. The limit is 254 characters: 250 letters plus the four of "@b.c" pass, 251
  // plus four make 255 and fail.
  struct Email {
    std::string in;
    std::optional<std::string> out;
  } emails[] = {
      {" \n Ana@Example.com \r\n", "Ana@Example.com"},
      {"no-at-sign", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(250, 'a') + "@b.c", "x"},
      {std::string(251, 'a') + "@b.c", std::nullopt},
      // Characters, not bytes: 254 two-byte letters pass.
      {std::string("@") + [] {
         // One "@" and 253 letters make 254 characters but 507 bytes, so a limit counted in bytes
         // would refuse this address.
         std::string s;
         for (int i = 0; i < 253; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "x"},
  };
  for (const auto& c : emails) {
    try {
      std::string got = ModelAccount::validEmail(c.in);
      ASSERT_TRUE(c.out) << c.in;
      if (*c.out != "x") {
        EXPECT_EQ(got, *c.out);
      }
    } catch (const TivaneError& e) {
      EXPECT_FALSE(c.out) << c.in;
      EXPECT_EQ(e, TivaneError::local(LocalFailure::invalidEmail));
    }
  }
  // The length is checked before the match: 11 letters confirmed with "other" fail for their
  // length, not for the mismatch. Lengths from 12 to 128 pass, counted in UTF-16 units, and the
  // bounds are tried on both sides with 11, 12, 128 and 129.
  struct Password {
    std::string newPassword, confirm;
    std::optional<LocalFailure> failure;
  } passwords[] = {
      {std::string(11, 'a'), std::string(11, 'a'), LocalFailure::newPasswordLength},
      {std::string(11, 'a'), "other", LocalFailure::newPasswordLength},
      {std::string(12, 'a'), std::string(12, 'a'), std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), std::string(129, 'a'), LocalFailure::newPasswordLength},
      // An emoji is two UTF-16 units: 10 letters and one emoji make 12.
      {std::string(10, 'a') + "\xf0\x9f\x8c\x90", std::string(10, 'a') + "\xf0\x9f\x8c\x90", std::nullopt},
      {std::string(12, 'a'), std::string(12, 'b'), LocalFailure::passwordMismatch},
  };
  for (const auto& c : passwords) {
    try {
      ModelAccount::checkPasswordChange(c.newPassword, c.confirm);
      EXPECT_FALSE(c.failure) << c.newPassword;
    } catch (const TivaneError& e) {
      ASSERT_TRUE(c.failure) << c.newPassword;
      EXPECT_EQ(e, TivaneError::local(*c.failure));
    }
  }
}

TEST_F(ModelTest, StartWithoutSessionReleasesTheHoldAndSignsOut) {
  AppModel& m = make(offlineBase());
  // make() switches the update loop off so that a loop run to its end can finish. It is on here
  // because the test is about that loop, so time may only be moved by run() and runFor() until the
  // model is gone.
  m.updateChecks = true;
  defaults_->set("tivane.reconnectLocation", std::string("sg"));
  run(m.start());
  EXPECT_EQ(m.phase(), AppPhase::signedOut);
  // A location was kept for reconnecting, but with no session there is nobody to reconnect for.
  // The launch must let go of the tunnel's hold, and this must be the only thing it asks of the
  // tunnel.
  EXPECT_EQ(tunnel_.calls, std::vector<std::string>{"release"});
  // The update loop runs signed out too, and a second start adds none.
  EXPECT_TRUE(m.updatesPart().updateChecksRunning());
  run(m.start());
  EXPECT_TRUE(m.updatesPart().updateChecksRunning());
  // Once the check is back and the loop sleeps, the model may go; the
  // sleeping loop then ends without touching it.
  loop_.runFor(1);
  model_.reset();
  // One second past the check interval, so the sleeping update loop wakes after its model has been
  // destroyed and has to end on its own.
  loop_.runFor(UpdatePolicy::checkEvery + 1);
}

TEST_F(ModelTest, OfflineLaunchRetriesOnItsScheduleAndReconnectsToTheKeptLocation) {
  AppModel& m = make(offlineBase());
  // Written through a second vault on the same store and base address, after construction but
  // before start(), so the launch finds a session as if from an earlier run.
  CredentialVault(store_, offlineBase(), false).saveSession("t-1", User{"u-1", "Ana", "a@b.c", "member", "active"});
  defaults_->set("tivane.reconnectLocation", std::string("sg"));
  std::vector<std::pair<std::string, double>> reconnects;
  m.hooks.scheduleReconnect = [&](const std::string& message, double after) {
    reconnects.emplace_back(message, after);
  };
  std::vector<double> loads;
  bool was = false;
  // The callback can come more than once during one load, so only the change from idle to
  // refreshing is recorded. Subtracting 1000 turns loop time into seconds since the start.
  m.changed = [&] {
    if (m.accountPart().isRefreshing() && !was) loads.push_back(loop_.now() - 1000);
    was = m.accountPart().isRefreshing();
  };
  run(m.start());
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  EXPECT_EQ(m.accountPart().accountUnavailable(),
            "Can’t reach Tivane VPN. Check your internet connection.");
  // Kept location, no account to say it is gone: reconnect at once, hold kept.
  EXPECT_EQ(reconnects, (std::vector<std::pair<std::string, double>>{{"Reconnecting…", 0}}));
  EXPECT_TRUE(tunnel_.calls.empty());
  loop_.runFor(100);
  // The gaps are 5, 10, 20, 30 and 30 seconds: the wait doubles from 5 and stops growing at 30.
  // The next load would fall at 125, outside the 100 seconds run here.
  EXPECT_EQ(loads, (std::vector<double>{0, 5, 15, 35, 65, 95}));
  EXPECT_TRUE(m.accountPart().accountRetryRunning());
  run(m.accountPart().signOut());
  EXPECT_FALSE(m.accountPart().accountRetryRunning());
  size_t n = loads.size();
  loop_.runFor(100);
  // Signing out has to end the retry loop as well as the session. Another 100 seconds would hold
  // at least three loads at the 30-second pace.
  EXPECT_EQ(loads.size(), n);
}

// Polls an address that refuses the connection. Failures to connect must not end the sign-in
// early; the limit does, with the same 410 error an expired request gives. The waits between polls
// matter for the test too: virtual time moves only when the loop sleeps, so retrying without a
// wait would never reach the limit.
TEST_F(ModelTest, BrowserPollingOfflineWaitsBetweenFailuresAndExpires) {
  AppModel& m = make(offlineBase());
  BrowserSignIn record{"b-1", "p", "WXYZ", Url{"https://127.0.0.1/x"}, Date{0}, 0};
  auto h = async::spawn(loop_, m.accountPart().finishBrowserSignIn(record));
  double started = loop_.now();
  ASSERT_TRUE(loop_.runUntil([&] { return h.done(); }));
  try {
    h.get();
    ADD_FAILURE() << "no failure";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::api(410, "SIGN_IN_EXPIRED", ""));
  }
  double took = loop_.now() - started;
  // The lower bound shows that failed polls did not cut the sign-in short, the upper one that the
  // last wait overran the limit by no more than a second.
  EXPECT_GE(took, ModelAccount::kBrowserSignInLimit);
  EXPECT_LE(took, ModelAccount::kBrowserSignInLimit + 1);
}

TEST_F(ModelTest, TunnelCallbacksFromAnotherThreadReachOnlyALiveConnectedModel) {
  AppModel& m = make(offlineBase());
  std::vector<TivaneError> lost;
  std::vector<std::optional<TunnelHealth>> health;
  m.hooks.connectionLost = [&](TivaneError e) -> async::Task<void> {
    lost.push_back(e);
    co_return;
  };
  m.hooks.tunnelHealthChanged = [&](std::optional<TunnelHealth> h) { health.push_back(h); };
  // The tunnel reports a stop in each of these phases, but it counts as a lost connection only
  // while connected. During connecting and disconnecting the phase is already changing, and a drop
  // reported on top would be a second verdict on the same run.
  struct Case {
    ConnectionStatus::Phase phase;
    size_t drops;
  } cases[] = {{ConnectionStatus::Phase::connecting, 0},
               {ConnectionStatus::Phase::disconnecting, 0},
               {ConnectionStatus::Phase::connected, 1}};
  for (const auto& c : cases) {
    lost.clear();
    ConnectionStatus s;
    s.phase = c.phase;
    m.setConnection(s);
    // The hold taken here is given back by a function the thread posts after it has called both
    // handlers, so the release too happens on the loop. The thread is joined before the loop runs,
    // and lost and health are read only after that.
    loop_.holdOutside();
    std::thread([&] {
      tunnel_.stopHandler();
      tunnel_.healthHandler(TunnelHealth::degraded);
      loop_.postFromThread([&] { loop_.releaseOutside(); });
    }).join();
    loop_.run();
    ASSERT_EQ(lost.size(), c.drops);
    if (c.drops) {
      EXPECT_EQ(lost[0], TivaneError::local(LocalFailure::tunnelStopped));
    }
  }
  // Health reports are passed on in all three phases, one for each case, unlike the stop, which
  // got through once.
  EXPECT_EQ(health.size(), 3u);
  // Once the model is gone the controller holds no callback into it.
  model_.reset();
  EXPECT_FALSE(tunnel_.stopHandler);
  EXPECT_FALSE(tunnel_.healthHandler);
}

TEST_F(ModelTest, BlockingSwitchMovesOnlyALiveConnection) {
  // This error code is what makes the model reject the endpoint. Another failure of the check
  // after the switch, such as the timeout below, only ends the connection.
  const TivaneError unreachable = TivaneError::api(503, "TUNNEL_UNREACHABLE", "x");
  // A case sets the phase, the new switch value, the error the tunnel's check returns and whether
  // a tear-down cuts in. Expected are the tunnel calls and the hooks run, in order. While
  // connecting, the new value is stored but the tunnel is left alone; when connected, the tunnel
  // is switched and then verified.
  struct Case {
    const char* name;
    ConnectionStatus::Phase phase;
    bool on;
    std::optional<TivaneError> verifyFails;
    bool overtaken;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  } cases[] = {
      {"same value", ConnectionStatus::Phase::connected, true, std::nullopt, false, {}, {}},
      {"connecting", ConnectionStatus::Phase::connecting, false, std::nullopt, false, {}, {}},
      {"connected, off", ConnectionStatus::Phase::connected, false, std::nullopt, false, {"switch", "verify"}, {}},
      {"unreachable", ConnectionStatus::Phase::connected, false, unreachable, false, {"switch", "verify"},
       {"reject s-1", "lost"}},
      {"other failure", ConnectionStatus::Phase::connected, false, TivaneError::timeout(), false,
       {"switch", "verify"}, {"lost"}},
      {"overtaken by a tear-down", ConnectionStatus::Phase::connected, false, TivaneError::timeout(), true,
       {"switch", "verify"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last run's store writes what it still owes when it goes: first.
    model_.reset();
    defaults_.reset();
    fs::remove(settingsFile());
    tunnel_.calls.clear();
    tunnel_.switchedTexts.clear();
    tunnel_.verifyFails = c.verifyFails;
    AppModel& m = make(offlineBase());
    std::vector<std::string> events;
    m.hooks.rejectEndpoint = [&](std::optional<std::string> id) -> async::Task<bool> {
      events.push_back("reject " + id.value_or("-"));
      co_return true;
    };
    m.hooks.connectionLost = [&](TivaneError) -> async::Task<void> {
      events.push_back("lost");
      co_return;
    };
    // Raising the generation while the switch is under way is how a tear-down shows itself to work
    // already running. The check still fails in that case, but its verdict concerns a connection
    // that is over, so neither hook may run.
    tunnel_.duringSwitch = [&] {
      if (c.overtaken) ++m.connectionPart().lifecycle().generation;
    };
    ConnectionStatus s;
    s.phase = c.phase;
    s.serverId = "s-1";
    s.expiresAt = Date{loop_.now() + 100};
    m.setConnection(s);
    // Gives the model the settings of the running tunnel, from which the switch makes its new
    // text. The texts passed to the tunnel are kept in switchedTexts and parsed below.
    m.connectionPart().setConnectedTunnel(testing::sampleSettings(),
                                          std::make_pair(std::string("203.0.113.5"), 443));
    run(m.setBlockAds(c.on));
    EXPECT_EQ(tunnel_.calls, c.calls);
    EXPECT_EQ(events, c.events);
    // The user's choice stands even where the check failed and the connection was lost. The next
    // line shows it stored as well; in the "same value" case nothing is written and the key stays
    // absent.
    EXPECT_EQ(m.blockAds(), c.on);
    EXPECT_EQ(defaults_->boolean("tivane.blockAds"), c.on ? std::nullopt : std::optional<bool>(false));
    for (const auto& text : tunnel_.switchedTexts) EXPECT_FALSE(VlessParams::parse(text).blockAds);
  }
  auto lines = sink_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "block ads off: the engine restarted"), lines.end());
}

TEST_F(ModelTest, UnreachableEndpointIsRejectedBeforeTheDropUnlessOvertaken) {
  // Expects a fixed order: the endpoint is rejected first, then health is reported, then the
  // connection is dropped. Dropping first could start a new attempt while the bad endpoint still
  // stood.
  struct Case {
    const char* name;
    bool degraded;
    bool overtake;
    std::vector<std::string> events;
  } cases[] = {
      {"failed", false, false, {"reject s-1", "health failed", "lost"}},
      {"degraded", true, false, {"reject s-1", "health degraded", "lost"}},
      {"torn down meanwhile", false, true, {"reject s-1", "health failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppModel& m = make(offlineBase());
    tunnel_.unreachable = true;
    std::vector<std::string> events;
    m.hooks.rejectEndpoint = [&](std::optional<std::string> id) -> async::Task<bool> {
      events.push_back("reject " + id.value_or("-"));
      // The tear-down cuts in while the rejection runs. Health is still reported afterwards, but
      // the drop is left out, since the connection it would end belongs to an older generation.
      if (c.overtake) ++m.connectionPart().lifecycle().generation;
      co_return true;
    };
    m.hooks.deliveryDegraded = [&] { return c.degraded; };
    m.hooks.healthReported = [&](std::string h) -> async::Task<void> {
      events.push_back("health " + h);
      co_return;
    };
    m.hooks.connectionLost = [&](TivaneError) -> async::Task<void> {
      events.push_back("lost");
      co_return;
    };
    ConnectionStatus s;
    s.phase = ConnectionStatus::Phase::connected;
    s.serverId = "s-1";
    m.setConnection(s);
    tunnel_.stopHandler();
    loop_.run();
    EXPECT_EQ(events, c.events);
  }
  tunnel_.unreachable = false;
}

// Signed in (offline) with a scripted network question.
class NetworkModelTest : public ModelTest {
 protected:
  AppModel& signedIn() {
    AppModel& m = make(offlineBase());
    CredentialVault(store_, offlineBase(), false).saveSession("t-1", User{"u-1", "Ana", "a@b.c", "member", "active"});
    m.accountUpdatesEnabled = false;
    run(m.start());
    // Replaced only after start(), so asks counts from here on. The function reads hold and answer
    // at the time of the question, which lets a test change both later. It counts before it
    // sleeps, so a question whose answer is dropped still counts.
    m.fetchNetwork = [this](std::string) -> async::Task<std::optional<NetworkInfo>> {
      ++asks;
      if (hold > 0) co_await async::sleep(hold);
      co_return answer;
    };
    return m;
  }
  static ConnectionStatus status(ConnectionStatus::Phase p) {
    ConnectionStatus s;
    s.phase = p;
    return s;
  }
  int asks = 0;
  double hold = 0;
  std::optional<NetworkInfo> answer = NetworkInfo{"198.51.100.7", "DE", std::nullopt, std::nullopt};
};

// Walks the question "which network is this" through its rules: planned on a disconnect, put off
// while no connection page is on screen, asked when a page appears, not repeated within a minute,
// and cancelled by a connect.
TEST_F(NetworkModelTest, PhaseChangesPlanAndCancelQuestions) {
  AppModel& m = signedIn();
  using P = ConnectionStatus::Phase;
  m.setConnection(status(P::connecting));
  m.setConnection(status(P::connected));
  EXPECT_EQ(m.disconnectedEpoch(), 2);
  m.setConnection(status(P::disconnecting));
  m.setConnection(status(P::disconnected));
  EXPECT_TRUE(m.networkScheduled());
  // Due with no connection page on screen: no request, marked stale.
  loop_.runFor(3);
  EXPECT_EQ(asks, 0);
  EXPECT_TRUE(m.networkStale());
  // The question that came due unseen left the figure stale, so the first page to appear asks
  // without waiting for another phase change.
  m.connectViewAppeared();
  loop_.run();
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(m.network(), answer);
  EXPECT_TRUE(defaults_->data("tivane.network"));
  // A second page starts nothing; a page 59 s after the answer neither.
  m.connectViewAppeared();
  m.connectViewDisappeared();
  m.connectViewDisappeared();
  // Two pages appeared and this is the third to disappear. The surplus must do no harm: the
  // appearances that follow still have to be recognised.
  m.connectViewDisappeared();
  loop_.runFor(59);
  m.connectViewAppeared();
  loop_.run();
  EXPECT_EQ(asks, 1);
  m.connectViewDisappeared();
  // 59 seconds and this one make 60 since the answer, which is old enough for a new question when
  // the page appears.
  loop_.runFor(1);
  m.connectViewAppeared();
  loop_.run();
  EXPECT_EQ(asks, 2);
  // A planned question is cancelled by a connect.
  m.setConnection(status(P::connecting));
  m.setConnection(status(P::disconnected));
  m.setConnection(status(P::connecting));
  EXPECT_FALSE(m.networkScheduled());
  loop_.runFor(10);
  EXPECT_EQ(asks, 2);
}

TEST_F(NetworkModelTest, LateAnswersAreDropped) {
  struct Case {
    const char* name;
    std::function<void(AppModel&)> meanwhile;
  } cases[] = {
      {"connect started",
       [](AppModel& m) { m.setConnection(status(ConnectionStatus::Phase::connecting)); }},
      {"signed out", [this](AppModel& m) { run(m.accountPart().signOut()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last run's store writes what it still owes when it goes: first.
    model_.reset();
    defaults_.reset();
    fs::remove(settingsFile());
    // The secure store outlives the model, so the session of the last case is removed by hand.
    // signedIn() then saves a fresh one.
    store_.remove("session");
    AppModel& m = signedIn();
    hold = 5;
    auto h = async::spawn(loop_, m.askNetwork());
    // One second into a five-second answer: the question is out, and the case's event falls before
    // the reply. The reply still arrives and the task ends normally, but the address must reach
    // neither the model nor the settings file.
    loop_.runFor(1);
    c.meanwhile(m);
    ASSERT_TRUE(loop_.runUntil([&] { return h.done(); }));
    EXPECT_FALSE(m.network());
    EXPECT_FALSE(defaults_->contains("tivane.network"));
    hold = 0;
  }
}

// Tells "no answer" from "an answer that changed nothing". nullopt from the tunnel leaves the
// figures as they were, and equal figures are not written a second time.
TEST_F(NetworkModelTest, ProtectionFiguresWriteOnlyChanges) {
  AppModel& m = signedIn();
  tunnel_.blocked = std::nullopt;
  m.setConnection(status(ConnectionStatus::Phase::disconnected));
  run(m.refreshProtection());
  EXPECT_TRUE(m.protection().empty());
  tunnel_.blocked = std::vector<BlockedDay>{{"2026-03-01", 3, 2, 1}};
  run(m.refreshProtection());
  EXPECT_EQ(m.protection(), *tunnel_.blocked);
  size_t writes = defaults_->writes();
  run(m.refreshProtection());
  EXPECT_EQ(defaults_->writes(), writes);
  tunnel_.blocked = std::nullopt;  // the helper cannot be asked: figures stay
  run(m.refreshProtection());
  EXPECT_EQ(m.protection().size(), 1u);
  // And they come back at the next launch.
  AppModel& again = make(offlineBase());
  EXPECT_EQ(again.protection(), (std::vector<BlockedDay>{{"2026-03-01", 3, 2, 1}}));
  EXPECT_EQ(again.exitIp(std::nullopt), std::nullopt);
}

// Against the stand-in.

class StandInModelTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    standin_ = std::make_unique<testing::StandIn>(testing::StandIn::Options{});
    ASSERT_TRUE(standin_->running());
  }
  // The model goes first, while the service still runs. The base TearDown runs the loop to its
  // end, and requests still open then find a service to answer them.
  void TearDown() override {
    ModelTest::TearDown();
    standin_.reset();
  }
  AppModel& make() { return ModelTest::make(standin_->url("/v1"), standin_->caFile(), standin_->updateKey()); }
  // Drives the stand-in's control routes with curl, a peer of its own.
  void control(const std::string& route, const std::string& json) {
    // The JSON sits in single quotes in a shell command, so it must not contain one. With -f curl
    // fails on an HTTP error status, which the assertion then sees. That assertion leaves only
    // this helper; the test itself goes on.
    std::string cmd = "curl -sf --cacert '" + standin_->caFile() + "' -H 'Content-Type: application/json' -d '" + json +
                      "' '" + standin_->url("/stand-in/" + route) + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The feedback bodies the stand-in took, oldest first.
  std::vector<Json> feedbackReceived() {
    std::string out = testing::runCommand("curl -sf --cacert '" + standin_->caFile() + "' '" +
                                          standin_->url("/stand-in/received") + "'");
    Json j = parseJson(out);
    return j.at("feedback").get<std::vector<Json>>();
  }
  std::unique_ptr<testing::StandIn> standin_;
};

TEST_F(StandInModelTest, PasswordSignInSavesTheSessionAndLoadsTheAccount) {
  AppModel& m = make();
  run(m.start());
  ASSERT_EQ(m.phase(), AppPhase::signedOut);
  m.accountPart().prepareSignInCheck();
  SignInMethod how = run(m.accountPart().startSignIn("  ana@example.com\n"));
  EXPECT_EQ(how, SignInMethod::password());
  try {
    run(m.accountPart().signIn("ana@example.com", "wrong"));
    ADD_FAILURE() << "wrong password accepted";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e.code(), "INVALID_CREDENTIALS");
    // A refused password must leave the model where it was, ready for the next try.
    EXPECT_EQ(m.phase(), AppPhase::signedOut);
  }
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  ASSERT_TRUE(m.account());
  EXPECT_EQ(m.account()->user.id, "u-ana");
  // Nothing was stored, so loading the account picked a location itself. locationChosen stays
  // false, which keeps the app's pick apart from one the user made.
  EXPECT_EQ(m.selectedLocationId(), "sg");
  EXPECT_FALSE(m.locationChosen());
  auto saved = m.vault().session();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user.id, "u-ana");
  // The account is cached for this user; a fresh model shows it at once.
  ASSERT_TRUE(defaults_->data("tivane.accountCache"));
  AppModel& again = make();
  run(again.start());
  EXPECT_EQ(again.account()->user.id, "u-ana");
}

TEST_F(StandInModelTest, CodeSignInOfANewAccountWelcomes) {
  AppModel& m = make();
  run(m.start());
  SignInMethod how = run(m.accountPart().startSignIn("new@example.com"));
  EXPECT_EQ(how, SignInMethod::code(true, 600));
  // These fail with local errors: five digits, seven digits, a space inside the code, and a good
  // code with a five-letter password. White space around the code is another matter, as the call
  // after the loop succeeds with " 123456" and a line end.
  struct Bad {
    std::string code, password;
    LocalFailure failure;
  } bad[] = {{"12345", "long enough pw", LocalFailure::invalidSignIn},
             {"123 456", "long enough pw", LocalFailure::invalidSignIn},
             {"1234567", "long enough pw", LocalFailure::invalidSignIn},
             {"123456", "short", LocalFailure::newPasswordLength}};
  for (const auto& b : bad) {
    try {
      run(m.accountPart().verifyCode("new@example.com", b.code, b.password, false));
      ADD_FAILURE() << b.code;
    } catch (const TivaneError& e) {
      EXPECT_EQ(e, TivaneError::local(b.failure)) << b.code;
    }
  }
  bool created =
      run(m.accountPart().verifyCode("new@example.com", " 123456\n", "long enough pw", false));
  EXPECT_TRUE(created);
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  EXPECT_EQ(m.notice(), "You have 1 GB free for 7 days. Click Connect to start.");
  ASSERT_TRUE(m.account());
  EXPECT_EQ(m.account()->user.email, "new@example.com");
}

TEST_F(StandInModelTest, BrowserSignInPollsUntilApproved) {
  AppModel& m = make();
  run(m.start());
  BrowserSignIn record = run(m.accountPart().startBrowserSignIn());
  auto h = async::spawn(loop_, m.accountPart().finishBrowserSignIn(record));
  // Three virtual seconds of polling without an approval must leave the sign-in pending, neither
  // failed nor done. The approval then comes from outside the model, through curl.
  loop_.runFor(3);
  EXPECT_FALSE(h.done());
  control("approve", R"({"requestId":")" + record.requestId + R"(","email":"ana@example.com"})");
  ASSERT_TRUE(loop_.runUntil([&] { return h.done(); }));
  h.get();
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  EXPECT_EQ(m.account()->user.id, "u-ana");
}

TEST_F(StandInModelTest, ADeviceDroppedFromTheAccountForcesTheSignOut) {
  AppModel& m = make();
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  // Enrol this Mac the way the connect pipeline does.
  auto saved = *m.vault().session();
  DeviceIdentity identity;
  std::string token = saved.token;
  std::string key = identity.publicKeyPEM();
  Device d = run(m.api().call<Device>(
      [token, key](ApiRoutes& r) { return r.enroll(token, "Test Mac", "macos", key, std::nullopt); }));
  // Saved under the user's id, which is where the model looks for the device of this computer. The
  // refresh that follows is the counterpart to the one after the drop: while the account still
  // lists the device, the session stays.
  m.vault().saveDevice(d.id, identity, "u-ana");
  run(m.accountPart().refresh());
  EXPECT_EQ(m.accountPart().thisDeviceId(), d.id);
  EXPECT_EQ(m.phase(), AppPhase::signedIn);

  control("drop-device", R"({"deviceId":")" + d.id + R"("})");
  run(m.accountPart().refresh());
  // One refresh that no longer lists the device ends the session. Session, device key and cached
  // account must all go, or the next launch would come up with a device the account does not know.
  EXPECT_EQ(m.phase(), AppPhase::signedOut);
  EXPECT_EQ(m.accountPart().signedOutReason(),
            "This device was removed from your account. Sign in again to use it.");
  EXPECT_FALSE(m.vault().session());
  EXPECT_FALSE(m.vault().device("u-ana"));
  EXPECT_FALSE(defaults_->contains("tivane.accountCache"));
  auto lines = sink_->lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("this device was removed from the account: signing out") != std::string::npos;
                         }),
            lines.end());
}

// CPU time of the whole process: a pool thread's share stays in it after
// the thread is joined.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A sign-in check that nobody will use stops hashing: the one a closing
// model leaves (its client's pool is joined as it goes, so a solver that
// hashed on would hold quitting up) and one replaced after its lifetime.
// The service hands out a challenge over the whole range that no number
// solves; the work done after the check is dropped is measured in CPU time
// against a search of a tenth of that range in the same process.
TEST_F(StandInModelTest, ADiscardedSignInCheckStopsHashing) {
  // Measures this machine's own pace as a yardstick instead of fixing a number of seconds. The
  // result nullopt matters: the search went through its whole range without stopping at a hit.
  const double start = processCpuSeconds();
  EXPECT_EQ(ProofOfWork::solve(AuthChallenge{"SHA-256", "salt", std::string(64, '0'),
                                             ProofOfWork::kMaxNumber / 10, ""}),
            std::nullopt);
  const double tenthOfTheRange = processCpuSeconds() - start;

  struct Case {
    const char* name;
    std::function<void(double& clockShift)> drop;
  } cases[] = {
      {"the model goes", [this](double&) { model_.reset(); }},
      {"replaced after its lifetime",
       [this](double& clockShift) {
         // Only the model's clock jumps, one second past the lifetime; the loop's time stays. The
         // check prepared earlier is thereby too old, so the next call replaces it.
         clockShift = ModelAccount::kSignInCheckLifetime + 1;
         model_->accountPart().prepareSignInCheck();
         // The replacement is the one the start carries, and it is sound.
         EXPECT_EQ(run(model_->accountPart().startSignIn("ana@example.com")),
                   SignInMethod::password());
         // Until the replaced solver has left the pool too.
         loop_.run();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double clockShift = 0;
    AppModel& m = make();
    // The lambda refers to clockShift, a local of this loop body. The model is reset at the end of
    // the body, before that variable goes.
    m.clock = [this, &clockShift] { return Date{loop_.now() + clockShift}; };
    const int before = standin_->count("challenges");
    // Only the next challenge is unsolvable. The replacement check in the second case gets an
    // ordinary one, so its sign-in can go through.
    control("unsolvable-checks", R"({"times": 1})");
    m.accountPart().prepareSignInCheck();
    // The check's first turn hands fetch and search to the pool, and the
    // loop then waits for them: a watcher wakes it once the service has
    // answered, with the search under way.
    bool answered = false;
    // The service and the hashing run in real time, so the wait does too: up to 400 rounds of 50
    // ms, or 20 seconds, for the challenge to be handed out, then 200 ms for the search to get
    // going. The flag is set on the loop, not on this thread, so it needs no lock.
    std::thread watcher([&] {
      for (int i = 0; i < 400 && standin_->count("challenges") == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      loop_.postFromThread([&] { answered = true; });
    });
    EXPECT_TRUE(loop_.runUntil([&] { return answered; }));
    watcher.join();
    ASSERT_GT(standin_->count("challenges"), before);
    const double dropped = processCpuSeconds();
    c.drop(clockShift);
    // The drop has to return with the solver finished, so its remaining CPU time falls inside this
    // span. A search that ran through the whole range would cost about ten times the yardstick.
    EXPECT_LT(processCpuSeconds() - dropped, tenthOfTheRange);
    model_.reset();
  }
}

// A check asked for just before the model goes gets its first turn after:
// it asks the service nothing and leaves the client, gone too, alone.
TEST_F(StandInModelTest, ACheckWhoseModelWentBeforeItsFirstTurnAsksNothing) {
  make().accountPart().prepareSignInCheck();
  model_.reset();
  loop_.run();
  EXPECT_EQ(standin_->count("challenges"), 0);
}

TEST_F(StandInModelTest, ASlowAnswerForTheLastUserIsDropped) {
  AppModel& m = make();
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  m.setSelectedLocationId("de-u-ana");
  m.setLocationChosen(true);
  // The service now holds back answers about Ana's account, while requests for Budi are served at
  // once. That puts her reply after his sign-in.
  control("delay-me", R"({"userId":"u-ana","seconds":2})");
  // Ana's reload is held back by the service while she signs out and Budi
  // signs in.
  auto slow = async::spawn(loop_, m.accountPart().refresh());
  // Long enough for the reload to leave with Ana's token before the sign-out takes the session
  // away.
  loop_.runFor(0.1);
  run(m.accountPart().signOut());
  bool created =
      run(m.accountPart().verifyCode("budi@example.com", "123456", "budi's long password", false));
  EXPECT_TRUE(created);
  ASSERT_TRUE(loop_.runUntil([&] { return slow.done(); }));
  ASSERT_TRUE(m.account());
  EXPECT_EQ(m.account()->user.email, "budi@example.com");
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  std::string cache = *defaults_->data("tivane.accountCache");
  // The late reply must not reach the cache either. Otherwise the screen would look right now and
  // the next launch would show Ana's account to Budi.
  EXPECT_EQ(cache.find("u-ana"), std::string::npos);
  // Budi's account offers no "de-u-ana": the selection moved to his.
  EXPECT_EQ(m.selectedLocationId(), "sg");
}

TEST_F(StandInModelTest, ARefusedTokenSignsOutWithItsMessage) {
  AppModel& m = make();
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  ASSERT_TRUE(m.account());
  // The service forgets the token behind the app's back.
  std::string token = m.vault().session()->token;
  // Calls the logout route directly, past the model, so the vault keeps a token the service no
  // longer knows. The next refresh is what finds out.
  run(m.api().call<void>([token](ApiRoutes& r) { r.logout(token); }));
  run(m.accountPart().refresh());
  loop_.run();
  EXPECT_EQ(m.phase(), AppPhase::signedOut);
  EXPECT_FALSE(m.account());
  EXPECT_FALSE(m.vault().session());
  EXPECT_EQ(m.notice(), ErrorMessages::message(TivaneError::api(401, "UNAUTHENTICATED", "unauthenticated")));
  // A name change without a session is refused before any request.
  try {
    run(m.accountPart().changeName("Ana B"));
    ADD_FAILURE() << "no failure";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::notSignedIn));
  }
}

TEST_F(StandInModelTest, LaunchThatDeclinesToReconnectReleasesTheHold) {
  // On launch the kept location is tried first, then the selected one if the user chose it, then
  // whatever a fresh account load picks. The last case has no service: the cached account offers
  // neither id and no load can pick another, so the hold is released and the kept key removed.
  struct Case {
    const char* name;
    std::string kept;
    std::optional<std::string> selected;
    // Offline, the cached account decides what is still offered.
    bool offline;
    std::vector<std::string> tunnelCalls;
    std::optional<std::string> reconnectTo;
  } cases[] = {
      {"kept location offered", "sg", std::nullopt, false, {}, "sg"},
      {"kept gone, selected offered", "gone", "sg", false, {}, "sg"},
      {"kept gone, selected gone: the load picks one", "gone", "gone-too", false, {}, "sg"},
      {"offline, neither in the cached account", "gone", "gone-too", true, {"release"}, std::nullopt},
  };
  const std::string base = standin_->url("/v1");
  const std::string ca = standin_->caFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_.calls.clear();
    // The last run's store writes what it still owes when it goes: first.
    model_.reset();
    defaults_.reset();
    fs::remove(settingsFile());
    store_.remove("session");
    AppModel& first = ModelTest::make(base, ca);
    run(first.accountPart().signIn("ana@example.com", "correct horse battery"));
    // Written straight to the settings store after the sign-in has cached the account. The first
    // model does not react to it; the second one reads it at its launch.
    defaults_->set("tivane.reconnectLocation", c.kept);
    if (c.selected) {
      defaults_->set("tivane.location", *c.selected);
      defaults_->set("tivane.locationChosen", true);
    }
    if (c.offline) standin_.reset();
    AppModel& fresh = ModelTest::make(base, ca);
    std::optional<std::string> target;
    fresh.hooks.scheduleReconnect = [&](const std::string&, double) {
      // Read at the moment the reconnect is scheduled, so it shows the location the model settled
      // on, not the one stored before.
      target = fresh.connectionPart().lifecycle().keepConnected;
    };
    run(fresh.start());
    EXPECT_EQ(tunnel_.calls, c.tunnelCalls);
    EXPECT_EQ(target, c.reconnectTo);
    EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), c.reconnectTo);
    if (c.offline) {
      auto lines = sink_->lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "launch: the saved location is not offered, not reconnecting"),
                lines.end());
    }
  }
}

// Follows one offer, 2.5.0 over the installed 2.0. Postponing it hides the offer from later
// automatic checks while newerVersion() still reports it, and a check the user asks for shows it
// again. An equal version is not newer.
TEST_F(StandInModelTest, UpdateOffersPostponementAndChecksOnRequest) {
  AppModel& m = make();
  m.installedVersion = "2.0";
  run(m.updatesPart().checkForUpdate());
  ASSERT_TRUE(m.updatesPart().availableUpdate());
  EXPECT_EQ(m.updatesPart().availableUpdate()->latest, "2.5.0");
  EXPECT_FALSE(m.updatesPart().availableUpdate()->required);
  // rfind with position 0 only matches at the start, so this tests a prefix: the download must lie
  // under the service's own address.
  EXPECT_EQ(m.updatesPart().availableUpdate()->url.rfind(standin_->url("/v1"), 0), 0u)
      << m.updatesPart().availableUpdate()->url;
  m.updatesPart().postponeUpdate();
  EXPECT_FALSE(m.updatesPart().availableUpdate());
  EXPECT_EQ(defaults_->text("tivane.updateLaterVersion"), "2.5.0");
  run(m.updatesPart().checkForUpdate());
  EXPECT_FALSE(m.updatesPart().availableUpdate());  // postponed
  EXPECT_TRUE(m.updatesPart().newerVersion());
  run(m.updatesPart().checkForUpdateNow());
  EXPECT_TRUE(m.updatesPart().availableUpdate());  // the user's own check brings it back
  m.installedVersion = "2.5.0";
  run(m.updatesPart().checkForUpdateNow());
  EXPECT_EQ(m.notice(), "You have the latest version.");
  EXPECT_FALSE(m.updatesPart().newerVersion());
  // A record signed with another key is no record at all.
  AppModel& stranger = ModelTest::make(standin_->url("/v1"), standin_->caFile());
  run(stranger.updatesPart().checkForUpdateNow());
  EXPECT_EQ(stranger.notice(), "Couldn't check for updates. Try again later.");
  run(stranger.updatesPart().checkForUpdate());
  EXPECT_FALSE(stranger.updatesPart().availableUpdate());
}

// Tearing the model down while its request is held by the service: the
// answer lands on a model that is gone and nothing is written after.
TEST_F(StandInModelTest, TearDownMidRequestDropsTheLateAnswer) {
  struct Case {
    const char* name;
    std::function<async::Task<void>(AppModel&, const Device&)> op;
  } cases[] = {
      {"account load", [](AppModel& m, const Device&) { return m.accountPart().refresh(); }},
      {"start-up with its update check",
       [](AppModel& m, const Device&) {
         m.updateChecks = true;
         return m.start();
       }},
      {"sign-in step",
       [](AppModel& m, const Device&) {
         return m.accountPart().signIn("ana@example.com", "correct horse battery");
       }},
      {"device removal",
       [](AppModel& m, const Device& other) { return m.accountPart().removeDevice(other); }},
      {"made, torn down before it ran",
       [](AppModel& m, const Device&) { return m.accountPart().signOut(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back the delay of the case before, which would otherwise slow this case's sign-in and
    // enrolment.
    control("delay-me", R"({"userId":"u-ana","seconds":0})");
    AppModel& m = make();
    run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
    std::string token = m.vault().session()->token;
    DeviceIdentity identity;
    std::string key = identity.publicKeyPEM();
    // Enrolled through the API and not saved in the vault, so to the model this is some other
    // device on the account, one that can be removed.
    Device other = run(m.api().call<Device>(
        [token, key](ApiRoutes& r) { return r.enroll(token, "Other Mac", "macos", key, std::nullopt); }));
    control("delay-me", R"({"userId":"u-ana","seconds":1})");
    auto h = async::spawn(loop_, c.op(m, other));
    // The other cases run until an account load is in flight. This one does not get a single turn
    // of the loop before the model goes, so its coroutine starts with the model already destroyed.
    if (std::string(c.name) != "made, torn down before it ran") {
      ASSERT_TRUE(loop_.runUntil([&] { return m.accountPart().isRefreshing(); }));
    }
    // Taken while the request is held and compared after the loop has run dry. Settings writes,
    // tunnel calls and the saved session must be the same, so the late answer left no trace, yet
    // the task itself must have ended.
    const size_t writes = defaults_->writes();
    const auto calls = tunnel_.calls;
    const auto session = store_.read("session");
    model_.reset();
    loop_.run();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(defaults_->writes(), writes);
    EXPECT_EQ(tunnel_.calls, calls);
    EXPECT_EQ(store_.read("session"), session);
  }
}

TEST_F(StandInModelTest, FeedbackGoesWithItsReportAndKeepsItsTextUntilSent) {
  AppModel& m = make();
  try {
    run(m.sendFeedback("hello"));
    ADD_FAILURE() << "sent without a session";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::notSignedIn));
  }
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  m.accountPart().setFeedbackDraft("half a thought");
  EXPECT_EQ(m.accountPart().feedbackDraft(), "half a thought");
  // 1000 emoji and one letter: 2001 UTF-16 units, refused before sending.
  std::string emoji;
  for (int i = 0; i < 1000; ++i) emoji += "\xf0\x9f\x98\x80";
  try {
    run(m.sendFeedback(emoji + "a"));
    ADD_FAILURE() << "2001 units accepted";
  } catch (const TivaneError& e) {
    // The literal is split after the dash because a hex escape takes in all hex digits that follow
    // it, and would swallow the 2000.
    EXPECT_EQ(e, TivaneError::api(400, "VALIDATION_ERROR", "Message must be 1\xe2\x80\x93" "2000 characters."));
  }
  EXPECT_TRUE(feedbackReceived().empty());
  // Exactly 2000 UTF-16 units, though 4000 bytes in UTF-8, so this message is just within the
  // limit.
  run(m.sendFeedback(emoji));
  run(m.sendFeedback("Slow\r\nat night\t!\x01\r\n\n"));
  auto got = feedbackReceived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("message").get<std::string>(), emoji);
  const Json& last = got[1];
  // Both kinds of line end become a single line feed, the tab stays, the control character 01 is
  // dropped and the line ends at the close are trimmed.
  EXPECT_EQ(last.at("message"), "Slow\nat night\t!");
  EXPECT_EQ(last.at("platform"), "macos");
  EXPECT_EQ(last.at("connection"), "disconnected");
  // The account load did pick a location, but the user chose none, so the report says "Auto" and
  // not the name of a city.
  EXPECT_EQ(last.at("location"), "Auto");
  EXPECT_EQ(last.at("blockAds"), true);
  EXPECT_EQ(last.at("smartRoute"), true);
  EXPECT_TRUE(last.at("report").is_object());
  EXPECT_EQ(m.accountPart().feedbackDraft(), "");
  // A chosen location is named by its city.
  m.setLocationChosen(true);
  m.setSelectedLocationId("sg");
  EXPECT_EQ(m.feedbackReport("x").location, "Singapore");
  // Offline the text stays for another try.
  m.accountPart().setFeedbackDraft("try again");
  standin_.reset();
  EXPECT_THROW(run(m.sendFeedback("try again")), TivaneError);
  EXPECT_EQ(m.accountPart().feedbackDraft(), "try again");
  // Another user never sees it.
  m.accountPart().setFeedbackDraft("for Ana only", std::string("u-someone-else"));
  EXPECT_EQ(m.accountPart().feedbackDraft(), "");
}

// A secure store that refuses to keep device keys while `refusing`.
class DeviceRefusingStore final : public SecureStore {
 public:
  bool refusing = true;
  std::optional<std::vector<uint8_t>> read(const std::string& key) override { return inner.read(key); }
  void write(const std::string& key, const std::vector<uint8_t>& bytes) override {
    // The session still goes through, so the sign-in works and only the device key is refused.
    // Reads pass as usual, so the key looks absent, not unreadable.
    if (refusing && key != "session") throw TivaneError::local(LocalFailure::secureStorage);
    inner.write(key, bytes);
  }
  void remove(const std::string& key) override { inner.remove(key); }
  MemoryStore inner;
};

TEST_F(StandInModelTest, AStoreThatRefusesTheKeyDoesNotEnrolAnotherDevice) {
  DeviceRefusingStore store;
  secureStore_ = &store;
  AppModel& m = make();
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  const SavedSession session = *m.vault().session();
  auto enrolled = [&] { return standin_->count("enrolled"); };
  const int before = enrolled();
  // Enrolling twice would leave a second device on the account. While the key cannot be stored the
  // model keeps the device in memory, so the second call must return the same id and key without
  // asking the service.
  auto first = run(m.accountPart().enrolledDevice(session));
  auto second = run(m.accountPart().enrolledDevice(session));
  EXPECT_EQ(enrolled(), before + 1);
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second.publicKeyRaw(), first.second.publicKeyRaw());
  EXPECT_EQ(m.accountPart().thisDeviceId(), first.first);
  EXPECT_FALSE(m.vault().device("u-ana"));
  auto lines = sink_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "enrolment: the device key could not be stored; kept for this run"),
            lines.end());
  // Once the store takes it, the kept device is saved and read back.
  store.refusing = false;
  auto third = run(m.accountPart().enrolledDevice(session));
  EXPECT_EQ(third.first, first.first);
  ASSERT_TRUE(m.vault().device("u-ana"));
  EXPECT_EQ(m.vault().device("u-ana")->first, first.first);
  EXPECT_EQ(enrolled(), before + 1);
  // The store is a local of this test and gone before TearDown runs, so the model that uses it
  // must be destroyed here. The same holds in the locked store test.
  secureStore_ = &store_;
  model_.reset();
}

// A store like a locked keyring whose every answer would wait for the
// user at an unlock prompt: each call fails while `locked`, and is counted
// with the thread it came from.
class LockedStore final : public SecureStore {
 public:
  explicit LockedStore(std::thread::id loop) : loop_(loop) {}
  std::optional<std::vector<uint8_t>> read(const std::string& key) override {
    note();
    return inner.read(key);
  }
  void write(const std::string& key, const std::vector<uint8_t>& bytes) override {
    note();
    inner.write(key, bytes);
  }
  void remove(const std::string& key) override {
    note();
    inner.remove(key);
  }
  // Atomic because calls can come from other threads than the test's, which reads the counters and
  // changes the lock.
  std::atomic<bool> locked{true};
  std::atomic<int> calls{0}, onLoop{0};
  MemoryStore inner;

 private:
  // Counts first and throws after, so refused calls are in the figures. The thread is compared
  // with the one given at construction, on which the test runs its loop.
  void note() {
    ++calls;
    if (std::this_thread::get_id() == loop_) ++onLoop;
    if (locked) throw TivaneError::local(LocalFailure::secureStorage);
  }
  std::thread::id loop_;
};

// Whatever the user does on a locked store, the loop never asks it: not
// after a sign-in whose session could not be kept, nor for Connect, which
// is a new need and asks once more off the loop.
TEST_F(StandInModelTest, ALockedStoreIsNeverAskedOnTheLoop) {
  LockedStore store(std::this_thread::get_id());
  secureStore_ = &store;
  AppModel& m = make();
  m.networkUpdates = false;
  run(m.start());
  ASSERT_EQ(m.phase(), AppPhase::signedOut);
  EXPECT_THROW(run(m.accountPart().signIn("ana@example.com", "correct horse battery")),
               TivaneError);
  // The failed sign-in has asked the store by now. From here the model must answer from what it
  // remembers, so none of the three calls in the loop below may raise this count.
  const int afterSignIn = store.calls;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.accountPart().user(), std::nullopt);
    run(m.accountPart().refresh());
    (void)m.accountPart().feedbackDraft();
  }
  EXPECT_EQ(store.calls.load(), afterSignIn) << "the failed need is remembered";
  run(m.connectionPart().connect(std::nullopt));
  EXPECT_EQ(store.calls.load(), afterSignIn + 1) << "Connect asks again, once";
  EXPECT_EQ(m.phase(), AppPhase::signedOut);
  EXPECT_EQ(store.onLoop.load(), 0) << "the store was asked on the model's loop";

  // Unlocked, the next sign-in keeps its session and the loop still never asks.
  store.locked = false;
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  EXPECT_EQ(m.phase(), AppPhase::signedIn);
  // The user comes from the session kept in memory since the sign-in. Reading it from the store
  // here would count as a call on the loop.
  EXPECT_EQ(m.accountPart().user()->id, "u-ana");
  run(m.accountPart().changeName("Ana B"));
  EXPECT_EQ(m.vault().loadedSession()->user.name, "Ana B");
  EXPECT_EQ(store.onLoop.load(), 0);
  secureStore_ = &store_;
  model_.reset();
}

TEST_F(ModelTest, OnlyUnicastServiceAndProbeAddressesStayDirect) {
  // Accepted are four plain decimal parts from 0 to 255 without leading zeros, whose first part is
  // 1 to 223 but not 127. Private and link-local addresses pass; loopback, multicast and what lies
  // above do not. Names and stray spaces are refused, not resolved or trimmed.
  struct Case {
    const char* text;
    bool direct;
  } cases[] = {
      {"203.0.113.7", true},   {"10.1.2.3", true},      {"169.254.1.1", true},  {"223.255.255.255", true},
      {"0.0.0.0", false},      {"0.1.2.3", false},      {"127.0.0.1", false},   {"127.9.9.9", false},
      {"224.0.0.1", false},    {"239.1.1.1", false},    {"255.255.255.255", false}, {"240.0.0.1", false},
      {"010.1.2.3", false},    {"1.2.3", false},        {"1.2.3.4.5", false},   {"256.1.1.1", false},
      {"1.2.3.a", false},      {"1.2.3.", false},       {".1.2.3", false},      {"", false},
      {"gw.example.com", false}, {"1.2.3.4 ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ModelConnection::isDirectAddress(c.text), c.direct) << c.text;

  // The service at a loopback literal contributes nothing; probes in list
  // order, each once, at most 16.
  AppModel& m = make(offlineBase());
  Account a;
  a.user.id = "u-ana";
  std::vector<Location> locations;
  auto location = [](std::string id, std::string host) {
    Location l;
    l.id = std::move(id);
    l.name = l.id;
    l.protocols = {"vless-reality"};
    l.available = true;
    l.probe = LatencyProbe{std::move(host), 443, std::nullopt};
    return l;
  };
  locations.push_back(location("multicast", "224.0.0.251"));
  locations.push_back(location("named", "gw.example.com"));
  for (int i = 1; i <= 20; ++i) locations.push_back(location("l" + std::to_string(i), "198.51.100." + std::to_string(i)));
  // Goes in at index 3, right after "multicast", "named" and "l1", and repeats the address of
  // "l1". If the repeat or the two unusable entries took one of the 16 places, the expected list
  // would end before 198.51.100.16.
  locations.insert(locations.begin() + 3, location("again", "198.51.100.1"));
  a.locations = locations;
  m.setAccount(a);
  std::vector<std::string> want;
  for (int i = 1; i <= 16; ++i) want.push_back("198.51.100." + std::to_string(i));
  EXPECT_EQ(m.connectionPart().directAddresses(), want);
}

TEST_F(StandInModelTest, TearDownStopsOrHoldsShowsAndReturnsTheLeaseUnlessRecovering) {
  using Phase = ConnectionStatus::Phase;
  auto returned = [&] { return standin_->count("returned"); };
  ConnectionStatus shown;
  shown.setMessage("shown");
  // The flags and their effect: always applies the shown status even when already disconnected,
  // holding keeps the tunnel held instead of stopped, and recovering keeps the lease for the next
  // attempt. A reconnect that is only waiting has no lease, so none is returned then.
  struct Case {
    const char* name;
    Phase before;
    bool always, recovering, holding, reconnectArmed;
    bool withReason;  // through disconnect(reason:) instead
    std::vector<std::string> calls;
    bool applied;
    int returnedLeases;
    TunnelIntent intent;
  } cases[] = {
      {"disconnected, not always: only the run moves on", Phase::disconnected, false, false, false, false, false,
       {}, false, 0, TunnelIntent::started},
      {"disconnected, always: shown, nothing stopped or returned", Phase::disconnected, true, false, false, false,
       false, {}, true, 0, TunnelIntent::started},
      {"connected: stopped and the lease returned", Phase::connected, false, false, false, false, false, {"stop"},
       true, 1, TunnelIntent::stopped},
      {"connected, holding: held, lease returned", Phase::connected, false, false, true, false, false, {"hold"}, true,
       1, TunnelIntent::held},
      {"connected, recovering and holding: held, lease kept", Phase::connected, true, true, true, false, false,
       {"hold"}, true, 0, TunnelIntent::held},
      {"disconnect with a reason while connecting", Phase::connecting, false, false, false, false, true, {"stop"},
       true, 1, TunnelIntent::stopped},
      {"disconnect during a reconnect wait: the hold ends, no lease", Phase::connecting, false, false, false, true,
       true, {"stop"}, true, 0, TunnelIntent::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppModel& m = make();
    run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
    run(m.accountPart().enrolledDevice(*m.vault().session()));
    ConnectionStatus now;
    now.phase = c.before;
    now.locationId = "sg";
    m.setConnection(now);
    m.connectionPart().setKeepConnected("sg");
    std::shared_ptr<async::CancelState> armed;
    if (c.reconnectArmed) {
      armed = std::make_shared<async::CancelState>();
      m.connectionPart().armReconnect(Date{loop_.now() + 30}, armed);
    }
    tunnel_.calls.clear();
    // The generation must go up by exactly one in each case, even where nothing is shown or
    // stopped. It is the sign by which work begun under the old run notices that it has been
    // overtaken.
    const uint64_t run0 = m.connectionPart().lifecycle().generation;
    const int returned0 = returned();
    if (c.withReason) {
      run(m.connectionPart().disconnect(TivaneError::local(LocalFailure::sleep)));
    } else {
      run(m.connectionPart().tearDown(
          shown, {.always = c.always, .recovering = c.recovering, .holding = c.holding}));
    }
    // The lease goes back after the tear-down has returned, so the loop is run dry before the
    // service's count is read.
    loop_.run();
    EXPECT_EQ(m.connectionPart().lifecycle().generation, run0 + 1);
    EXPECT_EQ(tunnel_.calls, c.calls);
    if (c.withReason) {
      EXPECT_EQ(m.connection().phase, Phase::disconnected);
      EXPECT_EQ(m.connection().message(), "Disconnected while your computer sleeps.");
      EXPECT_TRUE(m.connection().isError);
      EXPECT_EQ(m.connectionPart().lifecycle().keepConnected, std::nullopt);
      EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), std::nullopt);
      EXPECT_FALSE(m.connectionPart().lifecycle().reconnectAt);
    } else if (c.applied) {
      EXPECT_EQ(m.connection(), shown);
    } else {
      EXPECT_EQ(m.connection(), now);
    }
    if (armed) {
      EXPECT_TRUE(armed->cancelled());
    }
    // The intent is compared only where a run was under way. In the first two rows the value in
    // the table is not checked.
    if (c.before != Phase::disconnected || c.withReason) {
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, c.intent);
    }
    EXPECT_EQ(returned() - returned0, c.returnedLeases);
  }
}

TEST_F(ModelTest, LatencyPassesBoundTheProbesInFlightWithoutChangingTheResults) {
  int inFlight = 0, peak = 0;
  // Each probe takes its own virtual time; port 0 fails; the figure names
  // the probe, so a wrong pairing shows.
  AppModel::MeasureLatency measure = [&](std::string host, int64_t port) -> async::Task<Latency> {
    ++inFlight;
    peak = std::max(peak, inFlight);
    co_await async::sleep(0.01 * static_cast<double>(host.size() % 7 + 1));
    --inFlight;
    if (port == 0) throw TivaneError::network();
    co_return Latency::ms(static_cast<int64_t>(host.size()) * 10 + port);
  };
  for (size_t n : {size_t{3}, size_t{50}, size_t{500}}) {
    SCOPED_TRACE(n);
    std::vector<SessionWatch::ProbeTarget> probes;
    for (size_t i = 0; i < n; ++i) {
      // Every tenth repeats an earlier location: the later one is kept.
      std::string id = i % 10 == 9 ? "loc" + std::to_string(i - 5) : "loc" + std::to_string(i);
      probes.push_back({id, std::string(i % 13 + 1, 'h'), i % 11 == 4 ? 0 : static_cast<int64_t>(i)});
    }
    std::map<std::string, Latency> want;
    for (const auto& p : probes) {
      // Failed probes leave no entry. Probe 0 is one of them, as its port equals its index. A
      // failed repeat does not erase the earlier figure: probe 59 has port 0, so "loc54" keeps the
      // result of probe 54.
      if (p.port == 0) continue;
      want[p.locationId] = Latency::ms(static_cast<int64_t>(p.host.size()) * 10 + p.port);
    }
    peak = 0;
    // With the limit set to the number of probes all of them are in flight together. This gives
    // the results the bounded pass has to match.
    auto unbounded = run(SessionWatch::measureProbes(measure, probes, n));
    EXPECT_EQ(peak, static_cast<int>(n));
    peak = 0;
    auto bounded = run(SessionWatch::measureProbes(measure, probes));
    EXPECT_EQ(peak, static_cast<int>(std::min(n, SessionWatch::kMaxProbesInFlight)));
    EXPECT_EQ(inFlight, 0);
    ASSERT_EQ(bounded.size(), want.size());
    for (const auto& [id, l] : want) {
      EXPECT_EQ(bounded.at(id).milliseconds, l.milliseconds) << id;
      EXPECT_EQ(unbounded.at(id).milliseconds, l.milliseconds) << id;
    }
  }
}

TEST_F(StandInModelTest, SecretsAppearInNoLogAndNoSettingsFile) {
  AppModel& m = make();
  run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
  auto saved = *m.vault().session();
  DeviceIdentity identity;
  m.vault().saveDevice("d-x", identity, "u-ana");
  // Feedback carries the support report to the service.
  run(m.sendFeedback("it works"));
  run(m.accountPart().refresh());
  m.connectionPart().setKeepConnected("sg");
  auto reports = feedbackReceived();
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = reports[0].dump();
  // Read from disk as raw bytes, not through the settings store, so a secret under any key would
  // be found.
  std::ifstream in(settingsFile(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string all;
  for (const auto& l : sink_->lines()) all += l + "\n";
  auto raw = identity.rawRepresentation();
  // The private key is looked for in Base64, in the settings file, the diagnostics lines and the
  // feedback report, alongside the session token.
  std::string privateKey = encodeBase64(raw);
  for (const std::string& secret : {saved.token, privateKey}) {
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(all.find(secret), std::string::npos);
    EXPECT_EQ(report.find(secret), std::string::npos);
  }
  EXPECT_EQ(file.find("correct horse battery"), std::string::npos);
}

}  // namespace
}  // namespace tivane::kit

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/error.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/service_configuration.h"
#include "TivaneKit/signature.h"
#include "testutil/keyring.h"
#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

const std::string kBase = ServiceConfiguration::validatedBase(ServiceConfiguration::releaseBase);
const User kUser{"u-1", "Ana", "ana@example.com", "member", "active", true};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(MemoryStore& store, const std::string& key) {
  auto b = store.read(key);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

bool isSecureStorage(const std::function<void()>& f) {
  try {
    f();
  } catch (const TivaneError& e) {
    return e.kind() == TivaneError::Kind::local && e.localFailure() == LocalFailure::secureStorage;
  }
  return false;
}

// A memory store whose reads can fail or wait on the test.
class ScriptedStore : public SecureStore {
 public:
  std::optional<std::vector<uint8_t>> read(const std::string& key) override {
    ++reads;
    if (failReads > 0) {
      --failReads;
      throw TivaneError::local(LocalFailure::secureStorage);
    }
    auto v = inner.read(key);
    if (beforeAnswer) beforeAnswer();
    return v;
  }
  void write(const std::string& key, const std::vector<uint8_t>& b) override {
    ++writes;
    if (failWrites) throw TivaneError::local(LocalFailure::secureStorage);
    inner.write(key, b);
  }
  void remove(const std::string& key) override { inner.remove(key); }

  MemoryStore inner;
  std::atomic<int> reads{0}, writes{0}, failReads{0};
  bool failWrites = false;
  std::function<void()> beforeAnswer;
};

TEST(CredentialVaultTest, RecordsAndBases) {
  ScriptedStore store;
  CredentialVault vault(store, kBase, true);
  const std::string old = ServiceConfiguration::validatedBase(ServiceConfiguration::moved().begin()->first);

  // A record without "token" is no session.
  store.inner.write("session", bytes(R"({"apiBase":")" + kBase + R"(","user":{}})"));
  EXPECT_EQ(vault.session(), std::nullopt);

  // A session of a base that is neither ours nor moved to ours stays as it is.
  const std::string foreign = "{\"apiBase\":\"https://other.example/v1\",\"token\":\"t\",\"user\":" + encodeJson(kUser) + "}";
  store.inner.write("session", bytes(foreign));
  CredentialVault fresh(store, kBase, true);
  EXPECT_EQ(fresh.session(), std::nullopt);
  EXPECT_EQ(store.inner.read("session"), bytes(foreign));

  // One saved for the old base comes back with ours and is rewritten.
  store.inner.write("session", bytes(encodeJson(SavedSession{old, "t", kUser})));
  CredentialVault moved(store, kBase, true);
  auto s = moved.session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->apiBase, kBase);
  EXPECT_EQ(decodeJson<SavedSession>(text(store.inner, "session")).apiBase, kBase);

  // Devices: only for their own user; keys of 31 or 33 bytes are none.
  DeviceIdentity id;
  vault.saveDevice("d-1", id, "u-1");
  auto d = vault.device("u-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "d-1");
  EXPECT_EQ(d->second.rawRepresentation(), id.rawRepresentation());
  EXPECT_EQ(vault.device("u-2"), std::nullopt);
  for (size_t n : {31u, 33u}) {
    SavedDevice bad{kBase, "u-1", "d-1", std::vector<uint8_t>(n, 7)};
    store.inner.write("device", bytes(encodeJson(bad)));
    EXPECT_EQ(vault.device("u-1"), std::nullopt) << n;
  }
  SavedDevice movedDevice{old, "u-1", "d-2", id.rawRepresentation()};
  store.inner.write("device", bytes(encodeJson(movedDevice)));
  ASSERT_TRUE(vault.device("u-1"));
  EXPECT_EQ(decodeJson<SavedDevice>(text(store.inner, "device")).apiBase, kBase);
}

TEST(CredentialVaultTest, CacheAndFailedReads) {
  ScriptedStore store;
  CredentialVault vault(store, kBase, true);
  vault.saveSession("t1", kUser);
  const int readsBefore = store.reads;
  EXPECT_EQ(vault.session()->token, "t1");
  EXPECT_EQ(store.reads, readsBefore);  // the save filled the cache

  // After a clear the cache answers without the store.
  vault.clearSession();
  vault.clearSession();  // no item: no error
  EXPECT_EQ(vault.session(), std::nullopt);
  EXPECT_EQ(store.reads, readsBefore);

  // A failed read is an error, remembered without asking the store again
  // (a locked keyring prompts once) until the caller retries.
  vault.saveSession("t2", kUser);
  CredentialVault cold(store, kBase, true);
  store.failReads = 1;
  EXPECT_TRUE(isSecureStorage([&] { cold.session(); }));
  int failedReads = store.reads;
  EXPECT_TRUE(isSecureStorage([&] { cold.session(); }));
  EXPECT_EQ(store.reads, failedReads);
  cold.retry();
  EXPECT_EQ(cold.session()->token, "t2");

  // A failed device read is no absence: the caller does not enrol over it.
  DeviceIdentity id;
  vault.saveDevice("d-1", id, "u-1");
  store.failReads = 1;
  EXPECT_TRUE(isSecureStorage([&] { vault.device("u-1"); }));
  failedReads = store.reads;
  EXPECT_TRUE(isSecureStorage([&] { vault.device("u-1"); }));
  EXPECT_EQ(store.reads, failedReads);
  vault.retry();
  EXPECT_EQ(vault.device("u-1")->first, "d-1");

  // A failed save throws, leaves the cache cold, and the next read goes to the store.
  store.failWrites = true;
  EXPECT_TRUE(isSecureStorage([&] { vault.saveSession("t3", kUser); }));
  EXPECT_TRUE(isSecureStorage([&] { vault.saveDevice("d-9", id, "u-1"); }));
  store.failWrites = false;
  const int r = store.reads;
  EXPECT_EQ(vault.session()->token, "t2");
  EXPECT_EQ(store.reads, r + 1);

  // Without caching every call reads.
  CredentialVault uncached(store, kBase, false);
  uncached.session();
  uncached.session();
  EXPECT_EQ(store.reads, r + 3);
}

TEST(CredentialVaultTest, SlowReadDoesNotBringAClearedSessionBack) {
  ScriptedStore store;
  store.inner.write("session", bytes(encodeJson(SavedSession{kBase, "t", kUser})));
  CredentialVault vault(store, kBase, true);
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, cleared = false;
  store.beforeAnswer = [&] {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return cleared; });
  };
  std::thread slow([&] { vault.session(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  store.beforeAnswer = nullptr;
  vault.clearSession();
  {
    std::lock_guard lock(mu);
    cleared = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_EQ(vault.session(), std::nullopt);
}

// The real store, counted: how often the model asks it, and from where.
class CountingKeychain : public SecureStore {
 public:
  explicit CountingKeychain(std::thread::id loop) : loop_(loop) {}
  std::optional<std::vector<uint8_t>> read(const std::string& key) override {
    note();
    if (key == "session") ++sessionReads;
    return inner_.read(key);
  }
  void write(const std::string& key, const std::vector<uint8_t>& b) override {
    note();
    inner_.write(key, b);
  }
  void remove(const std::string& key) override {
    note();
    inner_.remove(key);
  }
  std::atomic<int> sessionReads{0}, onLoop{0};

 private:
  void note() {
    if (std::this_thread::get_id() == loop_) ++onLoop;
  }
  std::thread::id loop_;
  KeychainStore inner_{KeychainStore::defaultService, std::nullopt, false};
};

// A locked login keyring that holds a session: the model asks it once at
// start-up, off its loop, and its many later reads of the session get the
// remembered failure; starting again is a new need and asks again.
// (libsecret keeps one connection per process, so this runs inside the
// keyring test below rather than with a bus of its own.)
void modelOnALockedKeyring(const std::string& base) {
  async::VirtualLoop loop(1000);
  CountingKeychain store(std::this_thread::get_id());
  testing::ScriptedTunnel tunnel;
  const auto dir = testing::freshTestDir("keyring-model-");
  SettingsStore defaults(dir / "settings.json");
  HttpSession session;
  APIClient::Options o;
  o.healthy = [](HttpSession&, const std::string&) { return true; };
  {
    AppModel m(AppModel::Collaborators{loop, ServiceConfiguration{base, true}, store, tunnel,
                                       "macos", "Test Mac", std::nullopt, session, defaults,
                                       std::move(o)});
    m.updateChecks = false;
    m.networkUpdates = false;
    auto run = [&](async::Task<void> t) {
      auto h = async::spawn(loop, std::move(t));
      ASSERT_TRUE(loop.runUntil([&] { return h.done(); }));
    };
    run(m.start());
    EXPECT_EQ(m.phase(), AppPhase::signedOut);
    EXPECT_EQ(store.sessionReads.load(), 1);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(m.accountPart().user(), std::nullopt);
      run(m.accountPart().refresh());
      run(m.askNetwork());
    }
    EXPECT_EQ(store.sessionReads.load(), 1) << "one prompt for the start-up's need";
    run(m.start());
    EXPECT_EQ(store.sessionReads.load(), 2) << "a new need asks again";
    EXPECT_EQ(store.onLoop.load(), 0) << "the secure store was asked on the model's loop";
  }
  loop.run();
  std::filesystem::remove_all(dir);
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateKeyring::available()) {
      GTEST_SKIP() << "gnome-keyring, dbus-daemon or secret-tool is not installed";
    }
    keyring_ = std::make_unique<testing::PrivateKeyring>();
  }
  void TearDown() override { keyring_.reset(); }

  std::unique_ptr<testing::PrivateKeyring> keyring_;
};

// Also drives the model on the locked keyring at its end.
TEST_F(KeyringTest, VaultOnTheSecretService) {
  KeychainStore keychain(KeychainStore::defaultService, std::nullopt, false);
  CredentialVault vault(keychain, kBase, true);

  // No bus at all: the secure-storage error, and nothing cached.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (keyring_->dir() / "no-bus").string()).c_str(),
         1);
  EXPECT_TRUE(isSecureStorage([&] { vault.session(); }));
  EXPECT_TRUE(isSecureStorage([&] { vault.device("u-1"); }));
  EXPECT_TRUE(isSecureStorage([&] { vault.saveSession("t", kUser); }));

  ASSERT_EQ(keyring_->start(), "");
  EXPECT_EQ(vault.session(), std::nullopt);
  vault.saveSession("token-1", kUser);
  DeviceIdentity id;
  vault.saveDevice("d-1", id, "u-1");
  vault.saveSession("token-2", kUser);  // replaces, never a second item

  const std::string found =
      testing::runCommand("secret-tool lookup service com.tivanevpn.app account session 2>/dev/null");
  EXPECT_EQ(decodeJson<SavedSession>(found), (SavedSession{kBase, "token-2", kUser}));
  const std::string items = testing::runCommand("secret-tool search --all service com.tivanevpn.app 2>&1");
  size_t count = 0;
  for (size_t at = items.find("label = Tivane VPN"); at != std::string::npos; at = items.find("label = Tivane VPN", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << items;
  const std::string device = testing::runCommand("secret-tool lookup service com.tivanevpn.app account device 2>/dev/null");
  EXPECT_EQ(decodeJson<SavedDevice>(device).privateKey, id.rawRepresentation());

  CredentialVault reader(keychain, kBase, true);
  EXPECT_EQ(reader.session()->token, "token-2");
  EXPECT_EQ(reader.device("u-1")->first, "d-1");
  keychain.remove("nothing-here");  // a missing item is no error

  // A locked collection: reads and writes fail with the secure-storage error.
  keyring_->lock();
  CredentialVault locked(keychain, kBase, true);
  EXPECT_TRUE(isSecureStorage([&] { locked.session(); }));
  EXPECT_TRUE(isSecureStorage([&] { locked.device("u-1"); }));
  EXPECT_TRUE(isSecureStorage([&] { locked.saveDevice("d-2", DeviceIdentity(), "u-1"); }));
  EXPECT_TRUE(isSecureStorage([&] { locked.session(); }));  // not cached as signed out
  locked.retry();
  EXPECT_TRUE(isSecureStorage([&] { locked.session(); }));
  modelOnALockedKeyring(kBase);
}

}  // namespace
}  // namespace tivane::kit

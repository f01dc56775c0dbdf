/*
 * Checks that start at login is switched on by default one time per user, that a later choice by
 * the user wins, and how the desktop entry is written. LoginItem is driven through a Place, which
 * holds the executable, the autostart folder and a log function, while a flag in the settings
 * store remembers that the default was handled. Each fixture test works in its own temporary
 * folder, so the real autostart folder is not touched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TivaneUI/login_item.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; a leftover folder of the same name is
    // removed first.
    root = fs::temp_directory_path() /
           ("tivane-login-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    place.executable = root / "bin" / "tivane-vpn";
    place.autostart = root / "autostart";
    place.log = [this](const std::string& l) { logged.push_back(l); };
    defaults = std::make_unique<kit::SettingsStore>(root / "settings.json");
  }
  void TearDown() override {
    // The store writes what it still owes as it goes, into the folder removed below.
    defaults.reset();
    fs::permissions(root, fs::perms::owner_all);
    fs::remove_all(root);
  }
  std::string entryText() {
    std::ifstream in(place.autostart / LoginItem::kEntryName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root;
  LoginItem::Place place;
  std::vector<std::string> logged;
  std::unique_ptr<kit::SettingsStore> defaults;
};

TEST_F(LoginItemTest, DefaultIsAppliedOncePerUser) {
  LoginItem::applyDefaultOnce(place, *defaults);
  EXPECT_TRUE(LoginItem::enabled(place));
  EXPECT_EQ(defaults->boolean(LoginItem::defaultAppliedKey()), true);
  LoginItem::setEnabled(place, false);
  EXPECT_FALSE(LoginItem::enabled(place));
  LoginItem::applyDefaultOnce(place, *defaults);
  EXPECT_FALSE(LoginItem::enabled(place)) << "switched off by the user: never on again";
  EXPECT_TRUE(logged.empty());
}

TEST_F(LoginItemTest, AnEntryTheUserDisabledIsLeftAlone) {
  fs::create_directories(place.autostart);
  // An entry with Hidden=true counts as the user's refusal. The default leaves it in place yet
  // still sets its flag, so the question is settled.
  std::ofstream(place.autostart / LoginItem::kEntryName) << "[Desktop Entry]\nHidden=true\n";
  LoginItem::applyDefaultOnce(place, *defaults);
  EXPECT_EQ(LoginItem::status(place), LoginItem::Status::disabledByUser);
  EXPECT_FALSE(LoginItem::enabled(place));
  EXPECT_EQ(defaults->boolean(LoginItem::defaultAppliedKey()), true);
}

TEST_F(LoginItemTest, AFailedDefaultIsLoggedAndNotRetried) {
  fs::create_directories(place.autostart);
  // The folder can be read and entered but not written, so creating the entry fails.
  fs::permissions(place.autostart, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) {
    // root writes anyway: a file where the folder should be fails for everyone.
    fs::permissions(place.autostart, fs::perms::owner_all);
    fs::remove(place.autostart);
    std::ofstream(place.autostart) << "not a folder";
  }
  LoginItem::applyDefaultOnce(place, *defaults);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("login item on failed: ", 0), 0u) << logged[0];
  EXPECT_EQ(defaults->boolean(LoginItem::defaultAppliedKey()), true);
  // The flag was set despite the failure, so this call does nothing and no second line is logged.
  LoginItem::applyDefaultOnce(place, *defaults);
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(LoginItemTest, LegacyFlagCountsAndABareBuildDoesNothing) {
  defaults->set("orbisel.loginItemDefaultApplied", true);
  LoginItem::applyDefaultOnce(place, *defaults);
  EXPECT_FALSE(LoginItem::enabled(place)) << "an older version already applied it";

  LoginItem::Place bare = place;
  // Without an executable there is nothing to start: no entry is written, even on an explicit
  // setEnabled(), and nothing is logged. The flag stays unset too, so the default is not used up.
  bare.executable.reset();
  kit::SettingsStore fresh(root / "fresh.json");
  LoginItem::applyDefaultOnce(bare, fresh);
  EXPECT_FALSE(fresh.contains(LoginItem::defaultAppliedKey()));
  LoginItem::setEnabled(bare, true);
  EXPECT_FALSE(fs::exists(bare.autostart / LoginItem::kEntryName));
  EXPECT_FALSE(LoginItem::enabled(bare));
  EXPECT_TRUE(logged.empty());
}

TEST(LoginItemEntryTest, ExecIsQuotedAsDesktopEntriesWantIt) {
  // Two rounds of escaping apply. Quoting puts a backslash before a quote, a dollar sign or a
  // backslash; the entry's string rules then double each backslash. One backslash in the path thus
  // becomes two, then four, and the C++ literal below doubles them once more to eight.
  const std::string e = LoginItem::entry("/opt/My \"VPN\"/bin/$tivane\\x");
  EXPECT_NE(e.find("Exec=\"/opt/My \\\\\"VPN\\\\\"/bin/\\\\$tivane\\\\\\\\x\"\n"),
            std::string::npos)
      << e;
  EXPECT_EQ(e.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
}

}  // namespace
}  // namespace tivane::ui

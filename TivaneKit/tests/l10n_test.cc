/*
 * Checks how the display language is chosen, how a text is looked up and filled in, and how the
 * strings tables are parsed. A stored choice comes before the languages named in the environment;
 * the result selects a table, and a key the table lacks is shown as it stands. The choice and the
 * environment belong to the whole process, so the tests put both back when they finish. Two tests
 * compare the tables with the program from different sides: one against a list kept by hand, the
 * other against look-ups found by scanning the source.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/resources.h"
#include "TivaneKit/strings_table.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// Gives a block a known locale environment and restores the previous one at its end. The
// environment is shared by the whole process, so it must not be changed while other threads read
// it. Pass only the four names listed in the constructor, because no others are saved.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(n);
      // Copies the value before the variable is changed, since the pointer from getenv may not
      // stay valid after that.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      // All four are cleared, not just the ones being set. Otherwise a LANGUAGE or LC_ALL from the
      // machine running the test could outrank the LANG a case supplies.
      unsetenv(n);
    }
    for (auto [n, v] : vars) setenv(n, v, 1);
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      // A variable that was unset is unset again rather than set to an empty string, which is a
      // different state for getenv.
      if (v) setenv(n, v->c_str(), 1);
      else unsetenv(n);
    }
  }

 private:
  // Name and earlier value; nullopt records that the variable did not exist.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class L10nTest : public ::testing::Test {
 protected:
  // The chosen language outlives a test, and while it is set language() does not follow the
  // environment. Clearing it keeps one test's choice out of the next.
  void TearDown() override { L10n::setChosenLanguage(std::nullopt); }
};

TEST_F(L10nTest, ChosenLanguageStoresOnlyKnownCodes) {
  // Codes must match exactly: upper case, a region suffix and the empty string are all refused.
  // The loop starts with no choice stored, so it shows that a bad code is not kept, not what
  // happens to an earlier good one.
  for (const char* bad : {"fr", "ID", "EN", "", "id_ID"}) {
    L10n::setChosenLanguage(std::string(bad));
    EXPECT_EQ(L10n::chosenLanguage(), std::nullopt) << bad;
  }
  for (const char* good : {"id", "en"}) {
    L10n::setChosenLanguage(std::string(good));
    EXPECT_EQ(L10n::chosenLanguage(), good);
  }
}

// Case and region are ignored, and "in", the former code for Indonesian, counts as "id". "ind"
// does not, so the language part is compared whole and not by its first letters. An earlier en_GB
// wins over a later id, and an unsupported or empty list gives "en".
TEST_F(L10nTest, SystemLanguageAndLocale) {
  struct Case {
    std::vector<std::string> preferred;
    const char* expected;
  } cases[] = {{{"id_ID.UTF-8"}, "id"}, {{"id"}, "id"}, {{"in-ID"}, "id"}, {{"ID-id"}, "id"},
               {{"en_GB", "id"}, "en"}, {{"fr_FR"}, "en"}, {{}, "en"},       {{"ind"}, "en"}};
  for (const auto& c : cases) EXPECT_EQ(L10n::systemLanguage(c.preferred), c.expected);
  EXPECT_EQ(L10n::localeFor("en"), "en_US");
  // The fallback here is the opposite of the one above: anything but exactly "en" gets the
  // Indonesian locale, even "EN".
  for (const char* other : {"id", "fr", "", "EN"}) EXPECT_EQ(L10n::localeFor(other), "id_ID") << other;
}

TEST_F(L10nTest, PreferredLanguagesFromTheEnvironment) {
  {
    // LANGUAGE is a list split at colons, and its entries go before the one from LANG. Its first
    // entry is Indonesian, so that wins although LANG says English.
    EnvGuard env({{"LANGUAGE", "id:en"}, {"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(L10n::preferredLanguages(), (std::vector<std::string>{"id", "en", "en_US.UTF-8"}));
    EXPECT_EQ(L10n::language(), "id");
  }
  {
    // LC_ALL outranks LANG, so the English LANG has no effect.
    EnvGuard env({{"LC_ALL", "id_ID.UTF-8"}, {"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(L10n::language(), "id");
  }
  {
    // LC_MESSAGES also outranks LANG; here the languages are swapped, so a result that merely
    // favoured Indonesian would fail.
    EnvGuard env({{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "id_ID.UTF-8"}});
    EXPECT_EQ(L10n::language(), "en");
  }
  {
    EnvGuard env({{"LANGUAGE", "id"}, {"LANG", "C"}});
    EXPECT_EQ(L10n::language(), "en") << "LANGUAGE is ignored under the C locale";
  }
  {
    // The environment says Indonesian on purpose, so that the English result can come only from
    // the stored choice. locale() has to follow the same choice.
    EnvGuard env({{"LANG", "id_ID.UTF-8"}});
    L10n::setChosenLanguage(std::string("en"));
    EXPECT_EQ(L10n::language(), "en") << "the user's choice wins";
    EXPECT_EQ(L10n::locale(), "en_US");
  }
}

TEST_F(L10nTest, LookupFallsBackToTheKey) {
  // Fatal, because without the bundle the look-ups below would fail for a reason that has nothing
  // to do with them.
  ASSERT_TRUE(resourceBundle()) << "the resource bundle is copied beside the test binary";
  EXPECT_EQ(L10n::tr("Connection cancelled.", std::string_view("id")), "Koneksi dibatalkan.");
  // Keys are the English texts themselves, so a missing entry still shows something readable. A
  // language with no table, such as "fr" on the next line, ends the same way.
  EXPECT_EQ(L10n::tr("No such key here", std::string_view("id")), "No such key here");
  EXPECT_EQ(L10n::tr("Connection cancelled.", std::string_view("fr")), "Connection cancelled.");
  // From here on no language is passed, so tr takes the chosen one at the time of each call.
  L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(L10n::tr("Protected"), "Terlindungi");
  L10n::setChosenLanguage(std::string("en"));
  EXPECT_EQ(L10n::tr("Protected"), "Protected") << "the change takes effect on the next lookup";
  EXPECT_EQ(L10n::tr("%d days ago", {int64_t{3}}), "3 days ago");
}

// Every key the code can show has its entry in every language, and every
// entry keeps its template's placeholders.
TEST_F(L10nTest, EveryMessageKeyInEveryLanguage) {
  // Starts from the keys the error messages report about themselves; the groups below are added by
  // hand. It is a set, so a key named in two groups counts once, which the size comparison at the
  // end depends on.
  std::set<std::string> keys = ErrorMessages::allKeys();
  // Keys are compared byte for byte. A curly apostrophe and a straight one make different keys, as
  // do the one-character ellipsis and three dots, so copy a text here exactly as the code spells
  // it. Singular and plural forms are separate keys.
  for (const char* k :
       {"%d ms", "Not assigned", "%@ ad", "%@ ads", "%@ tracker", "%@ trackers", "%@ malicious site",
        "%@ malicious sites", "%@ of %@", "today", "yesterday", "%d days ago", "iPhone or iPad", "Other device",
        "Active", "Suspended", "Expired", "Quota exhausted", "Unassigned", "Member", "Support", "Administrator",
        "Free trial", "%d Month %d Device", "%d Device", "%d Devices", "No active plan", "Not protected",
        "Your IP %@", "Connecting\u2026", "Setting up a secure tunnel\u2026", "Protected", "IP %@", "Smart Route on",
        "Disconnecting\u2026", "Closing the tunnel and restoring your normal connection.", "This code is not valid.",
        "Check this device's date and time, then try again.", "This code has expired.",
        "A newer code is already added.", "%@%% \u00B7 %@ / %@ MB"})
    keys.insert(k);
  // The reconnect texts of the tunnel's recovery.
  for (const char* k :
       {"If this Wi-Fi asks you to sign in, choose Cancel, sign in to the Wi-Fi, then connect again.",
        "Can't reach the Tivane account service. Trying again\u2026", "Connection lost. Reconnecting\u2026"})
    keys.insert(k);
  // The app model's own texts.
  for (const char* k :
       {"Can\u2019t reach Tivane VPN. Check your internet connection.",
        "Device removed. Its connection closes at the next server update.",
        "You have 1 GB free for 7 days. Click Connect to start.",
        "Password changed. Use it the next time you sign in.", "Reconnecting\u2026",
        "There's no account with this email yet. We're creating one for you.",
        "Your account now needs a password. Create one to finish signing in.",
        "This email already has an account. Sign in with your password.",
        "A new code is on its way. Check your email.", "Code added",
        "The browser could not be opened. Open this page yourself: %@",
        "Couldn't check for updates. Try again later.", "You have the latest version."})
    keys.insert(k);
  // The views' own texts (TivaneUI).
  for (const char* k :
       {"Appearance", "System", "Light", "Dark", "Language", "Loading", "Try again",
        "No measurement for this location", "Not reachable right now", "Response time: %@ (%@)", "Good", "Fair",
        "Slow", "Latency", "Ads blocked", "Trackers stopped", "Malicious sites", "Connect", "Cancel", "Disconnect",
        "Switch to Auto", "Choose a location to connect.",
        "No locations are available yet. Try again later or contact us.",
        "%@ is unavailable right now. Choose another location.",
        "Choose another location to move your connection to it.", "Locations", "Test latency", "Auto", "Available",
        "Unavailable", "This app version can\u2019t use these locations yet",
        "Update Tivane VPN when a new version is out.", "No locations yet", "Download speed %@, upload speed %@"})
    keys.insert(k);
  // The app shell's section titles.
  for (const char* k : {"Connect (page)", "Usage", "Devices", "Account"}) keys.insert(k);
  // The system-proxy warnings.
  for (const char* k : {"%1$@ is routing your browser around Tivane. Turn off System Proxy in %1$@.",
                        "A system proxy is routing your browser around Tivane. Turn it off in your network settings.",
                        "Tivane VPN wants to install its connection helper.",
                        "Tivane VPN wants to remove its connection helper."})
    keys.insert(k);
  // The sign-in, usage, update, account and devices pages.
  for (const char* k :
       {"Access until %@",
        "The trial ends on the date above or when the allowance runs out. Contact us to choose a "
        "plan.",
        "Want to change your plan? Contact us.",
        "Change name",
        "Name",
        "Save",
        "Saving\u2026",
        "Sign out of Tivane VPN?",
        "The VPN disconnects. This device stays registered, so you can sign in again later.",
        "Sign out",
        "Development service: %@",
        "WeChat ID copied",
        "Copy WeChat ID",
        "Open WhatsApp",
        "WeChat ID",
        "Change password",
        "Create password",
        "Current password",
        "Code from the email",
        "New password",
        "Confirm new password",
        "At least 12 characters",
        "We sent a 6-digit code to %@. It is valid for 10 minutes.",
        "Sending\u2026",
        "Send a new code",
        "Forgot password?",
        "Connected",
        "Link ready",
        "Idle",
        "VPN app link",
        "%@ \u00B7 Last active %@",
        "This device",
        "%@ of %@ device slots used",
        "All slots are in use. Remove a device to add another.",
        "1 slot available.",
        "%@ slots available.",
        "Remove %@?",
        "Its link stops working and the slot becomes free. Delete the server from the VPN app on "
        "that device too.",
        "This device loses VPN access and its slot becomes free. To use it again, sign in to the "
        "app and connect.",
        "Remove",
        "Remove %@",
        "No devices yet",
        "This device is added when you connect for the first time.",
        "Send feedback",
        "Tell us what went wrong or what we could do better.",
        "A diagnostic report is sent too: app version, system, recent connection steps, settings "
        "and network type.",
        "Send",
        "Downloading\u2026 %@%%",
        "Checking\u2026",
        "Update to %@",
        "Check for updates",
        "Block ads and trackers",
        "Open Tivane VPN at login",
        "Third-party licenses",
        "Password",
        "Feedback",
        "Version",
        "Password saved",
        "Other browsers and apps are signed out, except devices that are connected. Remove any "
        "device you don't recognize on the Devices page.",
        "OK",
        "Feedback sent",
        "Protection",
        "Recovery code",
        "If the app cannot reach Tivane, paste the code we sent you.",
        "Open file\u2026",
        "Add",
        "Welcome",
        "Sign in to your account, or create one and try 1 GB free for 7 days.",
        "Create account",
        "Try 1 GB free for 7 days.",
        "Sign in",
        "Enter the email of your account.",
        "Reset password",
        "Sign in with browser",
        "Back",
        "Change",
        "Email address",
        "Send code",
        "Continue",
        "Already have an account? Sign in",
        "New here? Create an account",
        "Hide password",
        "Show password",
        "Signing in\u2026",
        "Create a password",
        "Save and sign in",
        "Send a new code in %d s",
        "Check the browser shows this code",
        "Waiting for you to confirm in the browser\u2026",
        "Opening the browser\u2026",
        "Open the browser again",
        "New version available",
        "Update to keep connecting.",
        "Tivane VPN %@ is ready to install.",
        "Update",
        "Later",
        "Downloading the update",
        "Hide",
        "Ready to install",
        "Open",
        "The update could not be downloaded. Try again.",
        "%@ left",
        "Daily usage",
        "Usage appears here after your first connection.",
        "Upload",
        "Download",
        "Total",
        "Data use",
        "of %@",
        "Moved to another server in this location because the previous one became unavailable. "
        "Your IP address changed.",
        "Can't reach the Tivane account service. Your connection keeps working for now, and Tivane "
        "VPN keeps trying.",
        "Checking the connection. If it does not work, Tivane VPN reconnects by itself.",
        "Checking the connection to %@\u2026",
        "Reconnecting after your computer woke up\u2026",
        "No internet connection. Tivane VPN connects again when it is back.",
        "Setting up the connection helper\u2026",
        "We sent a 6-digit code to this email. It is valid for 10 minutes.",
        "No email? Check your spam or junk folder.",
        "Open Tivane VPN",
        "Quit Tivane VPN",
        "Settings\u2026",
        "Uninstall Tivane VPN\u2026"})
    keys.insert(k);
  // The shell's own texts: the popover, the Settings window and the alerts.
  for (const char* k : {"About",
                        "Account service",
                        "Connect to %@",
                        "Data allowance",
                        "Ends %@",
                        "New accounts get 1 GB free for 7 days.",
                        "No location selected",
                        "Not signed in",
                        "Resets %@",
                        "Set up Tivane VPN",
                        "Sign in to Tivane VPN",
                        "Signed in as",
                        "Startup",
                        "Tivane VPN could not be uninstalled",
                        "Tivane VPN disconnects, removes its connection helper and moves to the "
                        "Trash. Your account and plan stay. Your Mac asks for its password once.",
                        "Tivane VPN was updated and needs to update its connection helper. Your "
                        "Mac asks for its password once.",
                        "To connect, Tivane VPN installs a small helper that creates the VPN "
                        "connection. Your Mac asks for its password once.",
                        "Uninstall",
                        "Uninstall Tivane VPN?",
                        "Update the connection helper",
                        "Not connected",
                        "Dismiss notification"})
    keys.insert(k);
  // Collects each percent sign together with the character after it. "%d Month %d Device" gives
  // "%d" twice, and a translation may reorder them but not drop or add one. For a numbered
  // placeholder such as "%1$@" only "%1" is kept, so its type letter is not compared.
  auto placeholders = [](const std::string& s) {
    std::multiset<std::string> out;
    // Written as i + 1 < size so that an empty string does not wrap the unsigned size around, and
    // so that a lone percent sign at the end is passed over.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      // The extra step skips the second character. Without it the second half of "%%" would be
      // taken for the start of another placeholder.
      if (s[i] == '%') out.insert(s.substr(i, 2)), ++i;
    }
    return out;
  };
  for (const char* lang : {"en", "id"}) {
    auto have = L10n::keys(lang);
    std::set<std::string> table(have.begin(), have.end());
    for (const auto& k : keys) {
      EXPECT_TRUE(table.count(k)) << lang << " lacks \"" << k << "\"";
      // Relies on tr without arguments returning the template unfilled; a filled one would have
      // lost its placeholders.
      EXPECT_EQ(placeholders(L10n::tr(k, std::string_view(lang))), placeholders(k)) << lang << ": " << k;
    }
    // Once each listed key has been found, equal sizes mean the table holds nothing else. A new
    // text therefore has to be added to both tables and to the list above, and a dropped one
    // removed from all three.
    EXPECT_EQ(table.size(), keys.size()) << lang << " has entries no code uses";
  }
}

// Every literal key the app's code looks up (L10n::tr("...") and the
// Settings window's t("..."), adjacent literals joined) has its entry in
// each language: a key without one shows in English whatever is chosen.
TEST_F(L10nTest, EveryLiteralKeyOfTheCodeHasItsEntry) {
  namespace fs = std::filesystem;
  // Captures one or more adjacent string literals that form the whole first argument, up to a
  // comma or closing parenthesis. The word boundary keeps names that merely end in t, such as
  // get(, from matching. A key passed in a variable is not seen here, so it depends on the list in
  // the test above.
  const std::regex call(R"re((?:L10n::tr|\bt)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)[,)])re");
  // Pulls the single literals out of that capture. The pattern contains a parenthesis followed by
  // a quote, which would end a raw string that had no delimiter of its own.
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  // A C++ literal's escapes read as the table's own ("\u2026", "\"").
  const auto unescape = [](const std::string& in) {
    // Wraps the literal in a one-entry table and lets the real parser decode it. Quotes inside are
    // still escaped as in the source, so they cannot end the value early. If the parser refuses
    // the text, it is used unchanged.
    auto one = parseStringsTable("\"k\" = \"" + in + "\";");
    return one ? one->at("k") : in;
  };
  std::map<std::string, std::string> used;  // key -> where
  for (const char* dir : {"TivaneKit", "TivaneUI", "TivaneMac"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(TIVANE_SOURCE_DIR) / dir)) {
      const std::string path = e.path().string();
      // Tests look up keys that are absent on purpose, such as "No such key here" above, and would
      // be reported as lacking an entry.
      if (path.find("tests/") != std::string::npos) continue;
      if (e.path().extension() != ".cc" && e.path().extension() != ".h") continue;
      std::ifstream in(e.path());
      // The file is read whole, not by lines, so a call whose literals run over several lines
      // still matches. The match iterators point into this string, so it has to outlive them.
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
        // A named copy, because the inner iterator keeps pointing into it for the whole of its
        // loop.
        const std::string args = (*m)[1];
        std::string key;
        for (std::sregex_iterator l(args.begin(), args.end(), literal); l != end; ++l)
          key += unescape((*l)[1]);
        // emplace keeps the first file found for a key, so a failure names one place even when
        // several use it.
        used.emplace(key, fs::relative(e.path(), TIVANE_SOURCE_DIR).string());
      }
    }
  }
  // If the pattern stopped matching or the directories were not read, the loop below would have
  // little or nothing to check and would still pass.
  EXPECT_GT(used.size(), 100u) << "the code's look-ups were not found";
  for (const char* lang : {"en", "id"}) {
    const auto have = L10n::keys(lang);
    const std::set<std::string> table(have.begin(), have.end());
    // Checks one direction only; surplus entries are caught by the size comparison in the previous
    // test.
    for (const auto& [key, where] : used)
      EXPECT_TRUE(table.count(key)) << lang << " lacks \"" << key << "\" (" << where << ")";
  }
}

// A placeholder without an argument yields nothing, and a surplus argument is ignored. "%9$@" asks
// for a ninth argument where there is one, so the result is empty. A string given to %d is printed
// as it is. Unknown forms such as %x and %n stay as text and use up no argument, which is why the
// %s after them still receives "a".
TEST_F(L10nTest, TemplatesNeverCrashOnWrongArguments) {
  struct Case {
    const char* templ;
    std::vector<FormatArg> args;
    const char* expected;
  } cases[] = {
      {"%d days ago", {}, " days ago"},
      {"%@ of %@", {std::string("a")}, "a of "},
      {"%d ms", {int64_t{5}, std::string("extra")}, "5 ms"},
      {"100%% %d", {int64_t{1}}, "100% 1"},
      {"%2$@ then %1$@", {std::string("a"), std::string("b")}, "b then a"},
      {"%9$@", {std::string("a")}, ""},
      {"%d", {std::string("text")}, "text"},
      {"%lld and %ld", {int64_t{-1}, int64_t{2}}, "-1 and 2"},
      {"trailing %", {}, "trailing %"},
      {"%x %n %s", {std::string("a")}, "%x %n a"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTemplate(c.templ, c.args), c.expected) << c.templ;
}

// Eight threads make 200 look-ups each while switching the language under one another. There is no
// assertion: the test fails through a crash, a hang or a report from a race detector. The jthread
// destructors join at the end of the body, before TearDown clears the choice.
TEST_F(L10nTest, ConcurrentFirstLookups) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([i] {
      for (int k = 0; k < 200; ++k) {
        // Odd threads choose Indonesian and even ones English. Another thread may switch the
        // language before the look-up that follows, so its result cannot be predicted and is
        // discarded.
        L10n::setChosenLanguage(std::string(i % 2 ? "id" : "en"));
        (void)L10n::tr("Protected");
      }
    });
  }
}

TEST(StringsTableTest, ParsesTheFormatAndRefusesBrokenTables) {
  // One input covers a leading byte order mark, both comment styles, an escaped quote inside a
  // key, and a four-digit \U escape followed by \n. The doubled backslashes reach the parser as
  // single ones, while the plain line breaks separate the entries.
  auto t = parseStringsTable("\xEF\xBB\xBF/* c */\n\"a\" = \"b\";  // x\n\"q\\\"\" = \"\\U00e9\\n\";");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("a"), "b");
  EXPECT_EQ(t->at("q\""), "\u00e9\n");
  // Offsets count bytes and mostly mark where parsing stopped. In the first case the text is nine
  // bytes long and the semicolon is missed at its end, offset 9. For the unknown escape the q is
  // at 8 and the report is 9, just past it. An unclosed comment is the exception: it reports where
  // the comment opened, here 0.
  struct Case {
    const char* text;
    size_t offset;
    const char* reason;
  } cases[] = {
      {"\"a\" = \"b\"", 9, "expected ';'"},
      {"\"a\" \"b\";", 4, "expected '='"},
      {"\"a\" = \"b", 8, "unclosed string"},
      {"/* open", 0, "unclosed comment"},
      {"\"a\" = \"\\q\";", 9, "unknown escape"},
      {"\"a\" = \"\\UD800\";", 13, "surrogate in \\U escape"},
      {"a = b;", 0, "expected '\"'"},
  };
  for (const auto& c : cases) {
    // Declared anew for each case, so a reason or offset left by the previous one cannot satisfy
    // the checks.
    StringsTableError e;
    EXPECT_EQ(parseStringsTable(c.text, &e), std::nullopt) << c.text;
    EXPECT_EQ(e.reason, c.reason) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
  }
  // Empty text is a valid table with no entries, which differs from the nullopt returned for a
  // broken one.
  EXPECT_TRUE(parseStringsTable("")) << "an empty table";
}

}  // namespace
}  // namespace tivane::kit

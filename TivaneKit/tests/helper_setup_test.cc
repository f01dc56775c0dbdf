/*
 * Exercises the installation of the privileged helper, from judging the installed copies to
 * running the shell scripts that put them in place. The first tests build a small tree under the
 * temporary folder and use a recording runner, so they need no root for most cases. The later ones
 * run the shipped installer and uninstaller in a real shell as root, with the root folder
 * redirected. Throughout, a script runs only if its digest matches the one given to
 * PrivilegedHelperSetup, so the digests must be taken after the last intended change to a file.
 */
#include "TivaneKit/helper_setup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TivaneKit/installer_digests.h"
#include "TivaneKit/process_runner.h"
#include "TivaneKit/tests/testutil/python.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using St = HelperSetupState;

void write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  // The mode is set separately because a new file's mode is narrowed by the umask, which would
  // turn a wanted 0664 into 0644. The stream is a temporary, so the bytes are already written and
  // the file closed.
  chmod(p.c_str(), mode);
}

// Gives SHA-256 as 64 lowercase hex digits, the form in which the digests are compared.
std::string hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// A temporary root holding the installed app at its place, owned by the
// test's own user, with every helper file installed and equal.
struct Root {
  fs::path dir = fs::temp_directory_path() / ("tivane-helper-setup-" + std::to_string(getpid()));
  HelperInstallLayout layout;
  Root() {
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    layout.root = dir.string();
    layout.bundle = layout.installedApp();
    // Taking the current user as the expected owner lets these tests run without root.
    layout.ownerUID = geteuid();
    fs::create_directories(layout.bundle);
    chmod(layout.bundle.c_str(), 0755);
    // File number i holds "file i" and a line feed. Other tests rely on this: one restores file 0
    // by writing "file 0\n", and SetupRig expects the uninstaller to be "file 4\n".
    int i = 0;
    for (const auto& [inBundle, installed] : layout.files()) {
      std::string bytes = "file " + std::to_string(i++) + "\n";
      write(inBundle, bytes);
      write(installed, bytes);
    }
    // Folders are created under the umask, and one that left them group-writable would make the
    // state "update" in every case. Their modes are therefore fixed here.
    for (auto it = fs::recursive_directory_iterator(layout.bundle);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) chmod(it->path().c_str(), 0755);
    }
  }
  ~Root() { fs::remove_all(dir); }
  // The index follows the layout's order, which InstallerRoot below fills as helper, engine,
  // service unit, log rotation settings and uninstaller.
  std::string installed(size_t i) const { return layout.files()[i].second; }
  std::string inBundle(size_t i) const { return layout.files()[i].first; }
};

TEST(HelperInstallLayout, StateOfTheInstalledCopies) {
  struct Case {
    const char* name;
    std::function<void(Root&)> change;
    St want;
  };
  std::vector<Case> cases = {
      {"all in place", [](Root&) {}, St::ready},
      {"no helper files in the bundle, run elsewhere",
       [](Root& r) {
         // With none of the helper files in the bundle there is nothing to install, so even a
         // bundle path outside the applications folder counts as ready.
         for (const auto& [b, _] : r.layout.files()) fs::remove(b);
         r.layout.bundle = (r.dir / "elsewhere").string();
       },
       St::ready},
      {"a damaged bundle missing one file", [](Root& r) { fs::remove(r.inBundle(3)); }, St::update},
      {"run from another folder",
       [](Root& r) {
         // This copy has all its files, unlike the bare bundle above, so its location is what
         // decides.
         fs::copy(r.layout.bundle, r.dir / "copy", fs::copy_options::recursive);
         r.layout.bundle = (r.dir / "copy").string();
       },
       St::notInApplications},
      {"run through a link to the installed app",
       [](Root& r) {
         // Neither the link nor the trailing slash may count as a different place, so comparing
         // the paths as plain text would not do.
         fs::create_directory_symlink(r.layout.bundle, r.dir / "link");
         r.layout.bundle = (r.dir / "link").string() + "/";
       },
       St::ready},
      {"helper not installed", [](Root& r) { fs::remove(r.installed(0)); }, St::install},
      {"engine missing", [](Root& r) { fs::remove(r.installed(1)); }, St::update},
      {"group-writable file inside the app",
       [](Root& r) { write(fs::path(r.layout.bundle) / "Contents/x", "x", 0664); }, St::update},
      {"a link inside the app",
       [](Root& r) { fs::create_symlink("/tmp", fs::path(r.layout.bundle) / "Contents/tmp-link"); },
       St::ready},
      {"app folder writable by others", [](Root& r) { chmod(r.layout.bundle.c_str(), 0757); },
       St::update},
  };
  for (size_t i = 0; i < 5; ++i) {
    // The replacement is as long as the original "file 0\n", so only a comparison of contents can
    // notice it.
    cases.push_back(
        {"differs by one byte", [i](Root& r) { write(r.installed(i), "file X\n"); }, St::update});
    cases.push_back(
        {"group-writable", [i](Root& r) { chmod(r.installed(i).c_str(), 0664); }, St::update});
    cases.push_back({"a symbolic link",
                     [i](Root& r) {
                       // The link leads to the bundle's own file, so the bytes read through it are
                       // equal and only its being a link gives it away.
                       fs::remove(r.installed(i));
                       fs::create_symlink(r.inBundle(i), r.installed(i));
                     },
                     St::update});
    cases.push_back({"a named pipe in the bundle, not waited on",
                     [i](Root& r) {
                       // Opening a pipe for reading blocks until a writer appears, so a check that
                       // simply opened the file would hang the test here.
                       fs::remove(r.inBundle(i));
                       ASSERT_EQ(::mkfifo(r.inBundle(i).c_str(), 0644), 0);
                     },
                     St::update});
    // Giving a file to another user takes root, so these cases are added only then.
    if (geteuid() == 0) {
      cases.push_back({"another owner", [i](Root& r) { chown(r.installed(i).c_str(), 4321, 4321); },
                       St::update});
    }
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    // Each case damages a fresh tree, since the changes are not undone.
    Root r;
    cases[k].change(r);
    EXPECT_EQ(r.layout.state(), cases[k].want) << cases[k].name << " (#" << k << ")";
  }
}

// The bundle path and the arguments through the real /bin/sh.
TEST(PrivilegedHelperSetup, QuotingThroughTheRealShell) {
  // These paths try to end the quoting, run commands, assign the variable a second time or pass
  // for an option. Each must reach the script as plain text.
  const std::string hostile[] = {
      "/opt/Tivane VPN.app", "it's'; touch /tmp/tivane-pwned-" + std::to_string(getpid()) + "; '",
      "$(id -u)`id`",        "a\nTIVANE_BUNDLE=evil\n",
      "\\'\"\\\\",           "--",
  };
  // Every value is printed with a bar after it, so splitting or merging of words shows. For the
  // path "--" the output is "--|2|--keep-app-for|501|".
  std::string script = "printf '%s|' \"$TIVANE_BUNDLE\" \"$#\" \"$@\"\n";
  for (const auto& bundle : hostile) {
    // With -s the shell reads its script from standard input, and the words after "--" become the
    // script's positional parameters.
    auto r = ProcessRunner::run({"/bin/sh", "-s", "--", "--keep-app-for", "501"}, std::nullopt,
                                PrivilegedHelperSetup::shellSource(bundle, script));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, bundle + "|2|--keep-app-for|501|") << bundle;
  }
  // The second path contains a touch command for this file, which would exist if the quoting had
  // been broken out of.
  EXPECT_FALSE(fs::exists("/tmp/tivane-pwned-" + std::to_string(getpid())));
  // Of these words only those made of lowercase letters, digits and hyphens remain; empty ones and
  // those with a space, capital, quote or dollar sign are dropped.
  EXPECT_EQ(PrivilegedHelperSetup::keptArguments(
                {"--keep-app-for", "501", "", "a b", "X", "$(id)", "'", "ok-1"}),
            (std::vector<std::string>{"--keep-app-for", "501", "ok-1"}));
}

// Records what it was asked to run and answers a fixed status; optionally
// does what the install script would.
struct FakeRunner : AdminRunner {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  int status = 0;
  std::function<void()> effect;
  std::optional<int> run(const std::string& text, const std::vector<std::string>& args,
                         const std::string&) override {
    calls.emplace_back(text, args);
    // Runs before the status is returned, so changes to the tree are in place when the caller
    // checks it.
    if (effect) effect();
    return status;
  }
};

// Runs the loop until it is idle and then takes the result. get() rethrows what the task threw,
// which failureOf() depends on.
template <class T>
T await(async::VirtualLoop& loop, async::Task<T> task) {
  auto h = async::spawn(loop, std::move(task));
  loop.run();
  if constexpr (std::is_void_v<T>) {
    h.get();
  } else {
    return h.get();
  }
}

// Members are destroyed in reverse order, so the setup goes first, while the pool, loop and tree
// it works with still exist.
struct SetupRig {
  Root root;
  async::VirtualLoop loop;
  async::OffloadPool pool{2};
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::string installScript = "#!/bin/sh\nset -eu\n: install\n";
  // Must equal the content Root writes for the fifth file, or the digest given for the uninstaller
  // would not match it.
  std::string uninstallScript = "file 4\n";  // the bundle's uninstaller, as installed
  std::unique_ptr<PrivilegedHelperSetup> setup;
  SetupRig() {
    // The script goes into the bundle with the same text that is hashed below, so it passes the
    // check until a test alters it.
    write(root.layout.script(PrivilegedHelperSetup::kInstallScript), installScript);
    setup = std::make_unique<PrivilegedHelperSetup>(
        root.layout,
        ScriptDigests{{PrivilegedHelperSetup::kInstallScript, hex(installScript)},
                      {PrivilegedHelperSetup::kUninstallScript, hex(uninstallScript)}},
        pool, runner);
  }
  LocalFailure failureOf(async::Task<void> t) {
    try {
      await(loop, std::move(t));
    } catch (const TivaneError& e) {
      return e.localFailure();
    }
    // A task that ends without an error fails the test here; the value returned afterwards only
    // satisfies the signature.
    ADD_FAILURE() << "no error";
    return LocalFailure::busy;
  }
};

TEST(PrivilegedHelperSetup, InstallRunsTheCheckedScriptAndVerifies) {
  SetupRig r;
  fs::remove(r.root.installed(0));
  EXPECT_EQ(await(r.loop, r.setup->state()), St::install);
  // Plays the part of the install script by putting the missing helper back with its original
  // bytes, so that the check after the run finds everything in place.
  r.runner->effect = [&] { write(r.root.installed(0), "file 0\n"); };
  await(r.loop, r.setup->install());
  ASSERT_EQ(r.runner->calls.size(), 1u);
  // The bundle path travels as a quoted assignment in front of the script's text, not as an
  // argument.
  EXPECT_EQ(r.runner->calls[0].first,
            "TIVANE_BUNDLE=" + PrivilegedHelperSetup::shellQuoted(r.root.layout.bundle) + "\n" +
                r.installScript);
  EXPECT_TRUE(r.runner->calls[0].second.empty());

  // Ready is remembered: a helper removed behind our back shows after invalidate().
  fs::remove(r.root.installed(0));
  // The helper is gone, but the remembered answer is still given; only after invalidate() are the
  // files looked at again.
  EXPECT_EQ(await(r.loop, r.setup->state()), St::ready);
  r.setup->invalidate();
  EXPECT_EQ(await(r.loop, r.setup->state()), St::install);

  // The script ran but the copies are still not right.
  r.runner->effect = nullptr;
  // The runner reports status 0, yet the helper is still absent. Success is judged by the
  // installed files, not by the exit status alone.
  EXPECT_EQ(r.failureOf(r.setup->install()), LocalFailure::helperSetupFailed);
  r.runner->status = AdminRunner::kDismissed;
  EXPECT_EQ(r.failureOf(r.setup->install()), LocalFailure::cancelled);
  EXPECT_EQ(await(r.loop, r.setup->state()), St::install) << "not remembered as ready";
}

TEST(PrivilegedHelperSetup, SwappedOrMissingScriptIsRefusedUnrun) {
  SetupRig r;
  // The added line changes the script's digest, so it must be refused before the runner is called,
  // as must the missing script below.
  write(r.root.layout.script(PrivilegedHelperSetup::kInstallScript),
        r.installScript + "cp /bin/sh /tmp/x\n");
  EXPECT_EQ(r.failureOf(r.setup->install()), LocalFailure::helperSetupFailed);
  fs::remove(r.root.layout.script(PrivilegedHelperSetup::kInstallScript));
  EXPECT_EQ(r.failureOf(r.setup->install()), LocalFailure::helperSetupFailed);
  EXPECT_TRUE(r.runner->calls.empty());

  // Root names its folder after the process id, so this one empties and refills the folder of the
  // rig above. From here on only the rig's runner is used.
  Root elsewhere;
  fs::copy(elsewhere.layout.bundle, elsewhere.dir / "copy", fs::copy_options::recursive);
  elsewhere.layout.bundle = (elsewhere.dir / "copy").string();
  async::VirtualLoop loop;
  async::OffloadPool pool(1);
  // No digests are supplied, yet the error expected is the one about the location, so that is
  // reported before any complaint about the script.
  PrivilegedHelperSetup s(elsewhere.layout, {}, pool, r.runner);
  try {
    await(loop, s.install());
    ADD_FAILURE();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e.localFailure(), LocalFailure::notInApplications);
  }
}

// The uninstaller through the real shell (as root, without pkexec): the
// user id arrives as its own word.
TEST(PrivilegedHelperSetup, UninstallPassesTheUserIdAsItsOwnWord) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the shell directly only as root";
  Root root;
  fs::path out = root.dir / "args";
  std::string script = "printf '%s|' \"$@\" > '" + out.string() + "'\n";
  // Both copies get the same text, so whichever is read matches the digest and the two do not
  // differ from each other.
  write(root.layout.files()[4].first, script);
  write(root.layout.files()[4].second, script);
  async::VirtualLoop loop;
  async::OffloadPool pool(1);
  PrivilegedHelperSetup s(root.layout, {{PrivilegedHelperSetup::kUninstallScript, hex(script)}},
                          pool);
  // The kept app then goes to the user's trash, here one of the test's own.
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  std::string savedValue = saved ? saved : "";
  setenv("XDG_DATA_HOME", (root.dir / "data").c_str(), 1);
  await(loop, s.uninstall());
  if (saved) {
    setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  // Run as root this reads "--keep-app-for|0|". A single bar would mean that the option and the id
  // had been joined into one word.
  EXPECT_EQ(testing::readFile(out.string()), "--keep-app-for|" + std::to_string(getuid()) + "|");
  EXPECT_FALSE(fs::exists(root.layout.installedApp()));
  EXPECT_TRUE(fs::exists(root.dir / "data/Trash/files/Tivane VPN.app"));
  std::string info =
      testing::readFile((root.dir / "data/Trash/info/Tivane VPN.app.trashinfo").string());
  // The trash record stores the original path percent-encoded, so the space in the app's name
  // appears as %20.
  EXPECT_NE(info.find("Path=" + root.dir.string() + "/opt/Tivane%20VPN.app\n"), std::string::npos)
      << info;
}

// --- the shipped installer scripts ---------------------------------------------

const fs::path kInstaller = TIVANE_INSTALLER_DIR;

// The digest the generated installer carries for a file, or "" when none.
std::string carriedDigest(const std::string& installer, const std::string& file) {
  size_t at = installer.find("\"$services/" + file + "\" \"");
  if (at == std::string::npos) at = installer.find("\"$installer/" + file + "\" \"");
  if (at == std::string::npos) return "";
  // Steps over the three characters between the file name and the digest, then reads up to the
  // next quote: from `"$services/x" "ab12"` it takes ab12.
  at = installer.find("\" \"", at) + 3;
  return installer.substr(at, installer.find('"', at) - at);
}

// The chain the build writes: the build's own binaries, the installer text
// with their digests, the kit's pinned digest of that text.
TEST(InstallerScripts, DigestsFixedByTheBuildMatchTheShippedScripts) {
  ScriptDigests digests = shippedScriptDigests();
  ASSERT_EQ(digests.size(), std::size(kShippedScripts));
  const std::string installScript = testing::readFile(TIVANE_INSTALL_SCRIPT);
  for (const char* name : kShippedScripts) {
    SCOPED_TRACE(name);
    // The install script is generated by the build and so has a path of its own; the other scripts
    // are taken from the installer folder.
    fs::path path = name == std::string(PrivilegedHelperSetup::kInstallScript)
                        ? fs::path(TIVANE_INSTALL_SCRIPT)
                        : kInstaller / name;
    std::string bytes = testing::readFile(path.string());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(digests[name], hex(bytes));
    // With -n the shell only parses the script, so a syntax error is found without running
    // anything.
    auto r = ProcessRunner::run({"/bin/sh", "-n", path.string()}, std::nullopt, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->output;
  }
  const std::pair<const char*, std::string> carried[] = {
      {"com.tivanevpn.helper", TIVANE_HELPER_BINARY},
      {"com.tivanevpn.engine", TIVANE_ENGINE_BINARY},
      {"uninstall.sh", (kInstaller / "uninstall.sh").string()},
      {"com.tivanevpn.helper.service", TIVANE_HELPER_UNIT},
      {"logrotate.conf", (kInstaller / "logrotate.conf").string()},
  };
  for (const auto& [name, file] : carried) {
    EXPECT_EQ(carriedDigest(installScript, name), hex(testing::readFile(file))) << name;
  }
  // This searches the whole text, so the shipped installer may not contain the sign anywhere, not
  // even in a comment.
  EXPECT_EQ(installScript.find('@'), std::string::npos) << "a placeholder left unfilled";
}

// Runs the text as root with the shell itself, the temporary root named
// first, as pkexec would run it on the real system.
class RootShell final : public AdminRunner {
 public:
  explicit RootShell(std::string root) : root_(std::move(root)) {}
  std::optional<int> run(const std::string& text, const std::vector<std::string>& arguments,
                         const std::string&) override {
    std::vector<std::string> argv{"/bin/sh", "-s", "--"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto r = ProcessRunner::run(
        argv, std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"},
        "exec 2>&1\nTIVANE_ROOT=" + PrivilegedHelperSetup::shellQuoted(root_) + "\n" + text);
    if (!r) return std::nullopt;
    // Output is appended, so after several runs with one shell it holds the text of all of them.
    output += r->output;
    return r->status;
  }
  std::string output;

 private:
  std::string root_;
};

// A temporary root whose installed app starts out owned by an ordinary user
// with a loose file inside, as a copied app would be, and the installer
// written by the build's generator for the bundle's files as they are now.
struct InstallerRoot {
  static constexpr uid_t kUser = 4242;
  fs::path dir;
  HelperInstallLayout layout;
  std::vector<std::pair<std::string, std::string>> files;
  fs::path undoArgs;
  explicit InstallerRoot(const std::string& helperBytes = "")
      : dir(fs::temp_directory_path() / ("tivane-installer-" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    layout.root = dir.string();
    layout.bundle = layout.installedApp();
    // The installer hands the files to root, so the state is judged against user 0 here and not
    // against the current user as in Root.
    layout.ownerUID = 0;
    files = layout.files();
    undoArgs = dir / "undo-args";
    // Unless real bytes are given, the helper is a small shell script that writes its arguments to
    // a file. That is how the uninstall test sees the way it was called.
    write(files[0].first,
          helperBytes.empty() ? "#!/bin/sh\nprintf '%s|' \"$@\" > '" + undoArgs.string() + "'\n"
                              : helperBytes,
          0755);
    write(files[1].first, "engine 1\n", 0755);
    write(files[2].first, testing::readFile(TIVANE_HELPER_UNIT));
    write(files[3].first, testing::readFile((kInstaller / "logrotate.conf").string()));
    write(files[4].first, testing::readFile((kInstaller / "uninstall.sh").string()), 0755);
    // Writable by everyone, so that a successful install has a loose mode to correct.
    write(layout.bundle + "/Contents/Resources/notes.txt", "loose\n", 0666);
    giveToUser();
  }
  ~InstallerRoot() { fs::remove_all(dir); }
  // lchown changes a link itself and not the file it points to, so nothing outside the bundle
  // changes hands. The bundle folder is also made group-writable.
  void giveToUser() {
    for (auto it = fs::recursive_directory_iterator(layout.bundle);
         it != fs::recursive_directory_iterator(); ++it) {
      ::lchown(it->path().c_str(), kUser, kUser);
    }
    ::chown(layout.bundle.c_str(), kUser, kUser);
    ::chmod(layout.bundle.c_str(), 0775);
  }
  // What the build does: the installer with the bundle's files' digests,
  // and the digests the app pins.
  ScriptDigests generate() {
    fs::path out = dir / "generated/install-helper.sh";
    auto r = ProcessRunner::run(
        {TIVANE_CMAKE, "-DTEMPLATE=" + (kInstaller / "install-helper.sh.in").string(),
         "-DOUT=" + out.string(), "-DHELPER=" + files[0].first, "-DENGINE=" + files[1].first,
         "-DUNIT=" + files[2].first, "-DLOGROTATE=" + files[3].first,
         "-DUNINSTALL=" + files[4].first, "-P", TIVANE_INSTALLER_GENERATOR},
        std::nullopt, "");
    EXPECT_TRUE(r && r->status == 0) << (r ? r->output : "");
    std::string text = testing::readFile(out.string());
    write(layout.script(PrivilegedHelperSetup::kInstallScript), text);
    return {{PrivilegedHelperSetup::kInstallScript, hex(text)},
            {PrivilegedHelperSetup::kUninstallScript, hex(testing::readFile(files[4].first))}};
  }
  // Every file the installer puts in place, with its bytes ("" when absent),
  // and the staging folders it left behind.
  std::vector<std::string> installedNow() const {
    // The list starts with one entry per layout file, so a size equal to the number of files means
    // that no staging folder remains. Two such lists can be compared to show that nothing changed.
    std::vector<std::string> out;
    for (const auto& [_, installed] : files)
      out.push_back(fs::exists(installed) ? testing::readFile(installed) : "");
    fs::path libexec = dir / "usr/libexec/tivanevpn";
    if (fs::exists(libexec)) {
      for (const auto& e : fs::directory_iterator(libexec)) {
        // rfind with position 0 matches only at the start of the name, so this is a prefix test.
        if (e.path().filename().string().rfind(".install.", 0) == 0)
          out.push_back("staging left: " + e.path().string());
      }
    }
    return out;
  }
};

// Install, update and uninstall with the shipped scripts in a temporary root.
TEST(InstallerScripts, InstallUpdateAndUninstallInATemporaryRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the scripts change owners; run as root";
  InstallerRoot root;
  const auto& layout = root.layout;
  const auto& files = root.files;

  async::VirtualLoop loop;
  async::OffloadPool pool(1);
  auto shell = std::make_shared<RootShell>(root.dir.string());
  PrivilegedHelperSetup setup(layout, root.generate(), pool, shell);
  EXPECT_EQ(await(loop, setup.state()), St::install);

  await(loop, setup.install());
  EXPECT_EQ(layout.state(), St::ready) << shell->output;
  struct stat st {};
  ASSERT_EQ(::stat((layout.bundle + "/Contents/Resources/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask covers the write bits of group and others, which must both be off.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "the loose file is closed";
  const std::pair<size_t, mode_t> modes[] = {{0, 0755}, {1, 0755}, {2, 0644}, {3, 0644}, {4, 0755}};
  for (const auto& [i, mode] : modes) {
    // lstat does not follow links, so a link in place of an installed file would fail the
    // regular-file check below.
    ASSERT_EQ(::lstat(files[i].second.c_str(), &st), 0) << files[i].second;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << files[i].second;
    EXPECT_EQ(st.st_mode & 0777, mode) << files[i].second;
    EXPECT_EQ(st.st_uid, 0u) << files[i].second;
  }
  EXPECT_EQ(root.installedNow().size(), files.size()) << "no staging folder is left";

  // A new engine comes with a new build, whose installer carries its digest.
  write(files[1].first, "engine 2\n", 0755);
  // A new setup is needed because generate() rewrote the installer, whose digest no longer matches
  // the one held by the first setup. The bundle's engine now differs from the installed one, hence
  // "update".
  PrivilegedHelperSetup next(layout, root.generate(), pool, shell);
  EXPECT_EQ(await(loop, next.state()), St::update);
  await(loop, next.install());
  EXPECT_EQ(testing::readFile(files[1].second), "engine 2\n");

  // The uninstaller stops the helper's changes with -undo and removes its
  // files; the app is kept, handed back to the user.
  setenv("XDG_DATA_HOME", (root.dir / "data").c_str(), 1);
  // Clears the variable in a destructor, so it is also cleared when a failed assertion or an
  // exception leaves the test early.
  struct Env {
    ~Env() { unsetenv("XDG_DATA_HOME"); }
  } env;
  await(loop, next.uninstall());
  // The installed helper is the stub that records its arguments, and this is what it was called
  // with before being removed.
  EXPECT_EQ(testing::readFile(root.undoArgs.string()),
            "-undo|-state|" + root.dir.string() + "/var/lib/tivanevpn/helper|");
  for (const auto& [_, installed] : files) EXPECT_FALSE(fs::exists(installed)) << installed;
  fs::path trashed = root.dir / "data/Trash/files/Tivane VPN.app";
  ASSERT_EQ(::stat((trashed / "Contents/Resources/notes.txt").c_str(), &st), 0)
      << "the app went to the user's trash";
  // The owner is the user running the test, not the 4242 who owned the bundle before it was
  // installed.
  EXPECT_EQ(st.st_uid, getuid()) << "handed to the user who asked";
}

// Files the user planted in the bundle after the build wrote the installer:
// refused with the file named, nothing of them installed, on a first install
// and over a genuine one.
TEST(InstallerScripts, PlantedFilesAreRefusedAndNothingIsInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "the scripts change owners; run as root";
  struct Case {
    const char* name;
    size_t file;
    std::function<void(InstallerRoot&, const std::string& path)> plant;
    const char* why;
  };
  auto oneByte = [](InstallerRoot&, const std::string& path) {
    std::string bytes = testing::readFile(path);
    // Flips the lowest bit of the middle byte, which keeps the size the same and leaves only the
    // digest to tell.
    bytes[bytes.size() / 2] ^= 1;
    write(path, bytes, 0755);
  };
  // A link to a copy with the genuine bytes: only its being a link refuses it.
  auto link = [](InstallerRoot& r, const std::string& path) {
    fs::path genuine = r.dir / "user/genuine";
    fs::create_directories(genuine.parent_path());
    fs::copy_file(path, genuine);
    fs::remove(path);
    fs::create_symlink(genuine, path);
  };
  const std::vector<Case> cases = {
      {"helper, one byte changed", 0, oneByte, "its SHA-256 is "},
      {"helper, a symbolic link", 0, link, "it is a symbolic link"},
      {"helper, a link to the root's own file", 0,
       [](InstallerRoot&, const std::string& path) {
         fs::remove(path);
         fs::create_symlink("/bin/sh", path);
       },
       "it is a symbolic link"},
      {"helper, a named pipe", 0,
       [](InstallerRoot&, const std::string& path) {
         fs::remove(path);
         // A reader would block on this pipe, so the installer has to look at the type of the file
         // before reading it.
         ASSERT_EQ(::mkfifo(path.c_str(), 0755), 0);
       },
       "it is not a regular file"},
      {"engine, one byte changed", 1, oneByte, "its SHA-256 is "},
      {"engine, a symbolic link", 1, link, "it is a symbolic link"},
      {"unit, one byte changed", 2, oneByte, "its SHA-256 is "},
      {"uninstaller, one byte changed", 4, oneByte, "its SHA-256 is "},
  };
  for (bool over : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (over ? ", over a genuine install" : ", first install"));
      InstallerRoot root;
      // The digests are fixed while the bundle is still genuine; the change planted below comes
      // after them.
      ScriptDigests digests = root.generate();
      async::VirtualLoop loop;
      async::OffloadPool pool(1);
      auto shell = std::make_shared<RootShell>(root.dir.string());
      PrivilegedHelperSetup setup(root.layout, digests, pool, shell);
      if (over) {
        await(loop, setup.install());
        ASSERT_EQ(root.layout.state(), St::ready) << shell->output;
        root.giveToUser();  // the bundle as a user could have it before the next install
      }
      // On a first install this is a list of empty strings, otherwise the genuine contents. An
      // equal list afterwards means that nothing was replaced and no staging folder was left.
      std::vector<std::string> before = root.installedNow();
      const std::string planted = root.files[c.file].first;
      c.plant(root, planted);
      try {
        await(loop, setup.install());
        ADD_FAILURE() << "installed";
      } catch (const TivaneError& e) {
        EXPECT_EQ(e.localFailure(), LocalFailure::helperSetupFailed);
      }
      EXPECT_NE(shell->output.find("refused " + planted + ": " + c.why), std::string::npos)
          << shell->output;
      EXPECT_NE(shell->output.find("; nothing was installed\n"), std::string::npos)
          << shell->output;
      EXPECT_EQ(root.installedNow(), before);
    }
  }
}

// The installer this build ships installs this build's helper and engine.
TEST(InstallerScripts, TheShippedInstallerInstallsTheBuildsBinaries) {
  if (geteuid() != 0) GTEST_SKIP() << "the scripts change owners; run as root";
  // The real binary takes the place of the stub helper. generate() is not called, because the
  // installer under test is the shipped one with the digests it already carries.
  InstallerRoot root(testing::readFile(TIVANE_HELPER_BINARY));
  fs::copy_file(TIVANE_ENGINE_BINARY, root.files[1].first, fs::copy_options::overwrite_existing);
  write(root.layout.script(PrivilegedHelperSetup::kInstallScript),
        testing::readFile(TIVANE_INSTALL_SCRIPT));
  // The engine and the script were written after the constructor had given the bundle away, so
  // ownership is set again to include them.
  root.giveToUser();
  async::VirtualLoop loop;
  async::OffloadPool pool(1);
  auto shell = std::make_shared<RootShell>(root.dir.string());
  PrivilegedHelperSetup setup(root.layout, shippedScriptDigests(), pool, shell);
  await(loop, setup.install());
  EXPECT_EQ(root.layout.state(), St::ready) << shell->output;
  EXPECT_EQ(hex(testing::readFile(root.files[0].second)),
            hex(testing::readFile(TIVANE_HELPER_BINARY)));
}

// The install script refuses a bundle that is not the installed app, even
// when handed one directly.
TEST(InstallerScripts, InstallRefusesABundleElsewhere) {
  fs::path dir =
      fs::temp_directory_path() / ("tivane-installer-elsewhere-" + std::to_string(getpid()));
  fs::create_directories(dir / "bundle");
  auto r = ProcessRunner::run(
      {"/bin/sh", "-s", "--"}, std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"},
      "exec 2>&1\nTIVANE_ROOT='" + dir.string() + "'\nTIVANE_BUNDLE='" + (dir / "bundle").string() +
          "'\n" + testing::readFile(TIVANE_INSTALL_SCRIPT));
  // Removed before the checks, so that a failing assertion leaves no folder behind.
  fs::remove_all(dir);
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 0);
  EXPECT_NE(r->output.find("the app is not at " + dir.string() + "/opt/Tivane VPN.app"),
            std::string::npos)
      << r->output;
}

}  // namespace
}  // namespace tivane::kit

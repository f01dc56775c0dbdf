/*
 * Compares the files carried in the app bundle with their installed copies, and runs the bundle's
 * install and uninstall scripts as root to bring the two into line. File checks and script runs
 * block, so the coroutines hand them to the offload pool and await the answer. A positive check is
 * remembered in knownReady_, which install and uninstall clear before they touch anything. A
 * script passes through its digest check, then the argument filter, then the runner; install
 * trusts its exit status only after a second look at the files.
 */
#include "TivaneKit/helper_setup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/process_runner.h"

namespace tivane::kit {

namespace fs = std::filesystem;
namespace async = platform::async;

std::string_view text(HelperSetupState s) {
  switch (s) {
    case HelperSetupState::ready:
      return "ready";
    case HelperSetupState::notInApplications:
      return "not_in_applications";
    case HelperSetupState::install:
      return "not_installed";
    case HelperSetupState::update:
      return "outdated";
  }
  return "ready";
}

namespace {

// Puts exactly one slash between the parts, provided rel has no leading slash: "/" and
// "usr/libexec" give "/usr/libexec", "/tmp/r" and "usr/libexec" give "/tmp/r/usr/libexec".
std::string joined(const std::string& base, const std::string& rel) {
  if (base.empty() || base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// Regular files only: a named pipe planted in the bundle would hold the
// check forever.
std::optional<std::string> readAll(const std::string& path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so the type check below
  // gets its chance to refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  // The type is taken from the open descriptor, so it describes the very file that is read, even
  // if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative count is a read error, and the part read so far is
      // then discarded rather than returned as the whole.
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// A file that cannot be read matches nothing, not even another unreadable one, so state() reports
// it as outdated.
bool sameBytes(const std::string& a, const std::string& b) {
  auto x = readAll(a), y = readAll(b);
  return x && y && *x == *y;
}

// Follows links, so a dangling link counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path with links followed and "." and ".." taken out; as given when it
// cannot be resolved.
std::string resolved(const std::string& path) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist, which happens when the app
  // has not been installed yet.
  auto p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Mode 0755 passes; 0775 fails on the group's write bit and 0757 on that of others.
bool ownedAndClosed(const struct stat& st, uint32_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Gives two lower-case digits a byte, high half first (0xAF becomes "af"), because the result is
// compared as text with the digests in the table.
std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string HelperInstallLayout::installedApp() const {
  // The leading slash is cut so that another root can go in front: with root "/tmp/r" the app lies
  // at "/tmp/r/opt/Tivane VPN.app".
  return joined(root, std::string(kApplicationPath).substr(1));
}

// The helper binary must stay first: state() takes the first pair's installed copy as the sign
// that anything is installed. Names may differ between the sides, as the engine's do.
std::vector<std::pair<std::string, std::string>> HelperInstallLayout::files() const {
  const std::string services = "Contents/Library/LaunchServices/";
  const std::string installer = std::string(kInstaller) + "/";
  return {
      {joined(bundle, services + kLabel),
       joined(root, "usr/libexec/tivanevpn/com.tivanevpn.helper")},
      {joined(bundle, services + kEngineName), joined(root, "usr/libexec/tivanevpn/tivane-engine")},
      {joined(bundle, installer + "com.tivanevpn.helper.service"),
       joined(root, "etc/systemd/system/com.tivanevpn.helper.service")},
      {joined(bundle, installer + "logrotate.conf"),
       joined(root, "etc/logrotate.d/com.tivanevpn.helper")},
      {joined(bundle, installer + "uninstall.sh"),
       joined(root, "usr/libexec/tivanevpn/uninstall.sh")},
  };
}

std::string HelperInstallLayout::script(const std::string& name) const {
  return joined(bundle, std::string(kInstaller) + "/" + name);
}

// lstat looks at the link itself, so a link is refused even when its target has the right owner
// and mode.
bool HelperInstallLayout::isProtected(const std::string& path, uint32_t owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return ownedAndClosed(st, owner);
}

bool HelperInstallLayout::appProtected() const {
  std::string app = installedApp();
  if (!isProtected(app, ownerUID)) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(app, fs::directory_options::none, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    // Linux reports mode 0777 for links, so the write-bit test would reject any app that contains
    // one.
    if (S_ISLNK(st.st_mode)) continue;
    if (!ownedAndClosed(st, ownerUID)) return false;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it; the error is caught here.
  return !ec;
}

// The order of the tests decides the answer. Location comes before damage, so a partial bundle run
// from elsewhere reports notInApplications, and a missing helper reports install before any
// comparison could call it outdated.
HelperSetupState HelperInstallLayout::state() const {
  auto pairs = files();
  // A build that carries no helper at all never asks to install one; one
  // that lacks only some of the files is damaged and must not pass as ready.
  size_t missing = 0;
  for (const auto& [inBundle, _] : pairs) missing += exists(inBundle) ? 0 : 1;
  if (missing == pairs.size()) return HelperSetupState::ready;
  // Both sides are resolved first, so a bundle started through a link to the installed app still
  // counts as being in place.
  if (resolved(bundle) != resolved(installedApp())) return HelperSetupState::notInApplications;
  if (missing > 0) return HelperSetupState::update;
  if (!exists(pairs[0].second)) return HelperSetupState::install;
  for (const auto& [inBundle, installed] : pairs) {
    if (!isProtected(installed, ownerUID) || !sameBytes(inBundle, installed))
      return HelperSetupState::update;
  }
  if (!appProtected()) return HelperSetupState::update;
  return HelperSetupState::ready;
}

// --- the administrator runner -------------------------------------------------

std::optional<int> PkexecRunner::run(const std::string& scriptText,
                                     const std::vector<std::string>& arguments,
                                     const std::string&) {
  // pkexec shows polkit's own prompt; it has no place for ours.
  std::vector<std::string> argv;
  // argv[0] also tells the two cases apart later: 126 and 127 mean a refused prompt only behind
  // pkexec, while a shell started directly keeps them as ordinary exit statuses.
  if (geteuid() != 0) argv.push_back("/usr/bin/pkexec");
  // "-s" makes the shell read its script from standard input, and "--" ends its own options, so
  // "--keep-app-for" reaches the script as $1.
  for (const char* a : {"/bin/sh", "-s", "--"}) argv.emplace_back(a);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  auto r = ProcessRunner::run(argv, env, scriptText);
  if (!r) return std::nullopt;
  // 126: the user dismissed the authentication dialog; 127: not authorised.
  if (argv[0] == "/usr/bin/pkexec" && (r->status == 126 || r->status == 127)) return kDismissed;
  return r->status;
}

// --- the setup ----------------------------------------------------------------

PrivilegedHelperSetup::PrivilegedHelperSetup(HelperInstallLayout layout, ScriptDigests digests,
                                             async::OffloadPool& pool,
                                             std::shared_ptr<AdminRunner> runner)
    : layout_(std::move(layout)),
      digests_(std::move(digests)),
      pool_(pool),
      runner_(std::move(runner)) {}

void PrivilegedHelperSetup::setKnownReady(bool v) {
  platform::sync::ThreadMutexLock lock(mu_);
  knownReady_ = v;
}

void PrivilegedHelperSetup::invalidate() { setKnownReady(false); }

async::Task<HelperSetupState> PrivilegedHelperSetup::state() {
  {
    // The inner scope releases the mutex before the first co_await; a thread mutex must not be
    // held while the coroutine is suspended.
    platform::sync::ThreadMutexLock lock(mu_);
    if (knownReady_) co_return HelperSetupState::ready;
  }
  HelperInstallLayout layout = layout_;
  std::function<HelperSetupState()> check = [layout] { return layout.state(); };
  auto op = async::offload(pool_, std::move(check));
  HelperSetupState s = co_await op;
  // Only ready is remembered; the other answers are worked out afresh on each call, so a repair
  // made outside the app is noticed.
  if (s == HelperSetupState::ready) setKnownReady(true);
  co_return s;
}

// An argument with a character outside the set is dropped whole, not trimmed: "--keep-app-for" and
// "1000" stay, "a b" and the empty string go.
std::vector<std::string> PrivilegedHelperSetup::keptArguments(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) {
    bool ok = !a.empty();
    for (char c : a) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (ok) out.push_back(a);
  }
  return out;
}

std::string PrivilegedHelperSetup::shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string PrivilegedHelperSetup::shellSource(const std::string& bundle,
                                               const std::string& script) {
  return "TIVANE_BUNDLE=" + shellQuoted(bundle) + "\n" + script;
}

async::Task<void> PrivilegedHelperSetup::runAsAdministrator(std::string script,
                                                            std::vector<std::string> arguments,
                                                            std::string prompt) {
  std::string name = script;
  std::string path = layout_.script(script);
  auto bytes = readAll(path);
  auto digest = digests_.find(name);
  // A script that is absent from the digest table is treated like an unreadable one, and the
  // runner is not started.
  if (!bytes || digest == digests_.end()) throw TivaneError::local(LocalFailure::helperSetupFailed);
  if (sha256Hex(*bytes) != digest->second) {
    Diagnostics::note("helper setup: " + name + " refused (changed on disk)");
    throw TivaneError::local(LocalFailure::helperSetupFailed);
  }
  auto pause = async::sleep(0.05);
  co_await pause;
  auto runner = runner_;
  // Uses the bytes that were just hashed instead of reading the file again, so a later change on
  // disk cannot reach the root shell.
  std::string source = shellSource(layout_.bundle, *bytes);
  auto kept = keptArguments(arguments);
  // Everything is captured by value, and the shared pointer keeps the runner alive while the pool
  // thread uses it.
  std::function<std::optional<int>()> run = [runner, source, kept, prompt] {
    return runner->run(source, kept, prompt);
  };
  auto op = async::offload(pool_, std::move(run));
  std::optional<int> status = co_await op;
  if (!status || *status != 0) {
    std::string number = status ? std::to_string(*status) : "?";
    Diagnostics::note("helper setup: " + name + " failed (" + number + ")");
    // A dismissed prompt becomes cancelled, so callers can tell the user's choice from a failure.
    if (status && *status == AdminRunner::kDismissed)
      throw TivaneError::local(LocalFailure::cancelled);
    throw TivaneError::local(LocalFailure::helperSetupFailed);
  }
  Diagnostics::note("helper setup: " + name + " done");
}

// Only notInApplications stops the run beforehand; a state of ready still runs the script.
async::Task<void> PrivilegedHelperSetup::install() {
  setKnownReady(false);
  HelperInstallLayout layout = layout_;
  std::function<HelperSetupState()> check = [layout] { return layout.state(); };
  auto first = async::offload(pool_, check);
  HelperSetupState before = co_await first;
  if (before == HelperSetupState::notInApplications)
    throw TivaneError::local(LocalFailure::notInApplications);
  auto run = runAsAdministrator(kInstallScript, {},
                                L10n::tr("Tivane VPN wants to install its connection helper."));
  co_await std::move(run);
  // Exit status 0 is not taken as proof: the installed files must pass the full check before ready
  // is remembered.
  auto second = async::offload(pool_, check);
  HelperSetupState after = co_await second;
  if (after != HelperSetupState::ready) throw TivaneError::local(LocalFailure::helperSetupFailed);
  setKnownReady(true);
}

async::Task<void> PrivilegedHelperSetup::uninstall() {
  setKnownReady(false);
  auto run = runAsAdministrator(kUninstallScript, {"--keep-app-for", std::to_string(getuid())},
                                L10n::tr("Tivane VPN wants to remove its connection helper."));
  co_await std::move(run);
  std::string app = layout_.installedApp();
  // Reached only when the script ended with 0, since runAsAdministrator throws otherwise.
  if (exists(app)) moveToTrash(app);
}

bool moveToTrash(const std::string& path) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset; without either folder there is no trash to use.
  if ((!data || !*data) && (!home || !*home)) return false;
  fs::path trash =
      (data && *data) ? fs::path(data) / "Trash" : fs::path(home) / ".local/share/Trash";
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  std::string base = fs::path(path).filename().string();
  std::string name = base;
  // A name must be free in both folders, since the two entries share it. Later tries append a
  // number from 2: "Tivane VPN.app", then "Tivane VPN.app.2".
  for (int i = 2; fs::exists(trash / "files" / name, ec) ||
                  fs::exists(trash / "info" / (name + ".trashinfo"), ec);
       ++i) {
    if (i > 1000) return false;
    name = base + "." + std::to_string(i);
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  // Percent-encode the path as the trash specification asks.
  std::string encoded;
  // Works on bytes, so a space becomes %20 and each byte of a multi-byte character gets its own
  // code; unsigned char keeps those above 127 to two digits.
  for (unsigned char c : fs::absolute(path, ec).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  {
    std::ofstream info(trash / "info" / (name + ".trashinfo"));
    info << "[Trash Info]\nPath=" << encoded << "\nDeletionDate=" << when << "\n";
    if (!info) return false;
  }
  // A rename cannot cross file systems; on failure the info entry is removed again, so that the
  // trash lists nothing it does not hold.
  fs::rename(path, trash / "files" / name, ec);
  if (ec) {
    fs::remove(trash / "info" / (name + ".trashinfo"), ec);
    return false;
  }
  return true;
}

}  // namespace tivane::kit

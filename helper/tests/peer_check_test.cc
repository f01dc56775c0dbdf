#include "helper/peer/peer_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace tivane::helper {
namespace {
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A listening socket and copies of the client program in a temporary folder.
class PeerCheckRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own and chown the client copies";
    char tmpl[] = "/tmp/helper-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    app_ = install("app", 0, 0755);
    sock_ = dir_ + "/helper.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(chmod(sock_.c_str(), 0666), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string install(const std::string& sub, uid_t owner, mode_t mode) {
    fs::create_directories(dir_ + "/" + sub);
    std::string path = dir_ + "/" + sub + "/TivaneVPN";
    fs::copy_file(HELPER_PEER_CLIENT, path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // A copy of a system library (any will do for LD_PRELOAD), owned and
  // writable as given.
  std::string library(const std::string& name, uid_t owner, mode_t mode) {
    std::string path = dir_ + "/" + name;
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", path,
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Runs the client as uid (with a library preloaded) and accepts its connection.
  void run(const std::string& program, uid_t uid = 0, const char* mode = "wait",
           const std::string& preload = "", const std::string& arg = "") {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(9);
      if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
      if (ownNamespaces_)
        execl("/usr/bin/unshare", "unshare", "--user", "--map-root-user", "--net", program.c_str(),
              sock_.c_str(), mode, static_cast<char*>(nullptr));
      execl(program.c_str(), program.c_str(), sock_.c_str(), mode,
            arg.empty() ? nullptr : arg.c_str(), static_cast<char*>(nullptr));
      _exit(8);
    }
    conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
  }

  void TearDownChild() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

  std::string dir_, app_, sock_;
  bool ownNamespaces_ = false;  // the client in a user and network namespace of its own
  int listener_ = -1, conn_ = -1;
  pid_t child_ = -1;
};

std::string errorOf(const std::variant<CheckedPeer, PeerError>& r) {
  return std::holds_alternative<PeerError>(r) ? std::get<PeerError>(r).message : "";
}

TEST_F(PeerCheckRootTest, WhoIsAdmitted) {
  std::string userOwned = install("user", kNobody, 0755);
  std::string groupWritable = install("group", 0, 0775);
  std::string wrongPath = install("elsewhere", 0, 0755);
  fs::create_symlink(app_, dir_ + "/link");
  const std::string usersLibrary = library("libuser.so", kNobody, 0755);
  const std::string writableLibrary = library("libwritable.so", 0, 0666);
  const std::string installedLibrary = library("libinstalled.so", 0, 0644);
  const std::string code = "the app runs code that is not installed for all users: ";
  struct Case {
    const char* name;
    std::string appPath;  // the -app flag
    std::string program;  // what runs
    uid_t runAs;
    bool seatUser;  // is runAs the active seat's user
    std::string error;
    std::string preload = "";
  } cases[] = {
      {"root-owned app as root", app_, app_, 0, false, ""},
      {"through a symbolic link", app_, dir_ + "/link", 0, false, ""},
      {"seat user", app_, app_, kNobody, true, ""},
      {"another user", app_, app_, kNobody, false, "the app runs as another user: uid 65534"},
      {"copy elsewhere", app_, wrongPath, 0, false, "not the Tivane VPN app: " + wrongPath},
      {"user-owned", userOwned, userOwned, 0, false, "the app is not installed for all users"},
      {"group-writable", groupWritable, groupWritable, 0, false,
       "the app is not installed for all users"},
      {"a user's library preloaded", app_, app_, kNobody, true, code + usersLibrary, usersLibrary},
      {"a library others may write preloaded", app_, app_, 0, false, code + writableLibrary,
       writableLibrary},
      {"a library installed for all preloaded", app_, app_, kNobody, true, "", installedLibrary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerChecker checker(c.appPath, [&](uid_t u) { return c.seatUser && u == c.runAs; });
    run(c.program, c.runAs, "wait", c.preload);
    auto r = checker.check(conn_);
    EXPECT_EQ(errorOf(r), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(std::get<CheckedPeer>(r).pid(), child_);
    }
    TearDownChild();
  }
}

// An upgrade replaces a library under a running app; a user's library can be
// deleted once loaded. What counts is the file mapped, not the path.
TEST_F(PeerCheckRootTest, LibrariesGoneSinceTheyWereLoaded) {
  const std::string code = "the app runs code that is not installed for all users: ";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool replace;  // a new file at the path, as an upgrade leaves it; else the path is gone
    bool admitted;
  } cases[] = {
      {"the root's, deleted", 0, 0644, false, true},
      {"the root's, replaced", 0, 0644, true, true},
      {"a user's, deleted", kNobody, 0755, false, false},
      {"a user's, replaced by the root's", kNobody, 0755, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerChecker checker(app_, nullptr);
    const std::string lib = library("libgone.so", c.owner, c.mode);
    run(app_, 0, "wait", lib);
    // The client has connected, so the preload is mapped.
    ASSERT_EQ(unlink(lib.c_str()), 0);
    if (c.replace) library("libgone.so", 0, 0644);
    auto r = checker.check(conn_);
    // The maps name the old file as deleted, replaced or not.
    EXPECT_EQ(errorOf(r), c.admitted ? "" : code + lib + " (deleted)");
    TearDownChild();
    fs::remove(lib);
  }
}

TEST_F(PeerCheckRootTest, PeerGoneBeforeTheCheck) {
  PeerChecker checker(app_, nullptr);
  run(app_, 0, "exit");
  ASSERT_EQ(waitpid(child_, nullptr, 0), child_);
  child_ = -1;
  std::string err = errorOf(checker.check(conn_));
  EXPECT_TRUE(err == "no peer path" || err == "no peer credentials") << err;
}

TEST_F(PeerCheckRootTest, RecheckSeesAnExecAfterTheCheck) {
  PeerChecker checker(app_, nullptr);
  run(app_, 0, "exec");
  auto r = checker.check(conn_);
  ASSERT_EQ(errorOf(r), "");
  const auto& peer = std::get<CheckedPeer>(r);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(checker.recheck(conn_, peer)));
  // Let the client replace itself with another program on the same connection.
  char b = 'x';
  ASSERT_EQ(write(conn_, &b, 1), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::peer::processPath(child_) == app_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = checker.recheck(conn_, peer);
  ASSERT_TRUE(std::holds_alternative<PeerError>(again));
  EXPECT_EQ(std::get<PeerError>(again).message.rfind("not the Tivane VPN app: ", 0), 0u)
      << std::get<PeerError>(again).message;
}

// Another program connects and writes its request, then starts the app: the
// process is the app by then, but the connection is not one the app made.
TEST_F(PeerCheckRootTest, AConnectionMadeBeforeTheAppStarted) {
  PeerChecker checker(app_, nullptr);
  const std::string other = install("elsewhere", 0, 0755);
  run(other, 0, "become", "", app_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::peer::processPath(child_) != app_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(platform::peer::processPath(child_), app_);
  EXPECT_EQ(errorOf(checker.check(conn_)), "the connection is not the app's own");
}

// Where the kernel cannot show the connection (a network namespace of the
// user's own making), the peer is refused.
TEST_F(PeerCheckRootTest, AConnectionFromNamespacesOfItsOwn) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  PeerChecker checker(app_, nullptr);
  ownNamespaces_ = true;
  run(app_);
  EXPECT_EQ(errorOf(checker.check(conn_)), "no peer credentials");
}

TEST_F(PeerCheckRootTest, RecheckSeesCodeLoadedAfterTheCheck) {
  PeerChecker checker(app_, nullptr);
  const std::string lib = library("libuser.so", kNobody, 0755);
  run(app_, 0, "load", "", lib);
  auto r = checker.check(conn_);
  ASSERT_EQ(errorOf(r), "");
  const auto& peer = std::get<CheckedPeer>(r);
  char b = 'x';
  ASSERT_EQ(write(conn_, &b, 1), 1);
  // Its request line, then a "k" once the library is loaded.
  while (b != 'k') ASSERT_EQ(read(conn_, &b, 1), 1);
  auto again = checker.recheck(conn_, peer);
  ASSERT_TRUE(std::holds_alternative<PeerError>(again));
  EXPECT_EQ(std::get<PeerError>(again).message,
            "the app runs code that is not installed for all users: " + lib);
}

}  // namespace
}  // namespace tivane::helper

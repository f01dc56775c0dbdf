#pragma once
// The daemon in a client namespace of its own with a mount namespace in
// which the engine account exists and /etc/resolv.conf is a file of the
// test's; the app stand-in as the owner of its sessions. Everything is
// stopped and removed with the objects.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/uplink_net.h"

namespace tivane::helper::testing {
namespace fs = std::filesystem;

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline pid_t spawn(const std::vector<std::string>& args, int in = -1, int out = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// How the daemon is run: by hand as root, or under an emulation of the
// shipped unit's sandbox (testutil/unit_sandbox.sh), where its socket is in
// the run's stand-in for /run and its log in the unit's logs folder.
enum class Confined { no, asTheUnit };

// What /etc/resolv.conf is on the machine: a file, a link into /run
// (resolvconf, NetworkManager) or a link whose target is not there (a
// stopped systemd-resolved). Links need the sandbox's /run and /etc.
enum class ResolvConf { file, linkIntoRun, danglingLink };

class DaemonRun {
 public:
  UplinkNet net;
  fs::path dir, state, resolv, engine, log;
  std::string socket;
  const std::string original = "nameserver 10.80.0.53\n";

  // Where the text of resolv.conf is, seen from outside: the file, or the
  // link's target in the run's /run (absent for a dangling link).
  fs::path resolvText;
  std::string resolvLink;  // the link's own text; empty for a file

  // The stand-in engine's behaviour follows from engineName.
  explicit DaemonRun(const std::string& engineBinary = HELPER_ENGINE_STUB,
                     Confined confined = Confined::no, ResolvConf kind = ResolvConf::file,
                     const std::string& engineName = "tivane-engine")
      : confined_(confined) {
    dir = fs::temp_directory_path() / ("helper-daemon-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    state = dir / "state";
    resolv = dir / "resolv.conf";
    engine = dir / engineName;
    log = dir / "helper.log";
    socket = (dir / "helper.socket").string();
    if (confined_ == Confined::asTheUnit) {
      fs::create_directories(state);
      fs::permissions(state, fs::perms(0700));
      fs::create_directories(dir / "logs");
      fs::create_directories(dir / "run");
      log = dir / "logs" / "helper.log";
      socket = (dir / "run" / "helper.socket").string();
      std::ofstream{log};
    }
    resolvText = resolv;
    if (kind == ResolvConf::file) {
      std::ofstream(resolv) << original;
    } else {
      resolvLink = kind == ResolvConf::linkIntoRun ? "/run/resolvconf/resolv.conf"
                                                   : "/run/systemd/resolve/stub-resolv.conf";
      resolvText = dir / "run" / resolvLink.substr(std::string("/run/").size());
      fs::create_symlink(resolvLink, resolv);
      if (kind == ResolvConf::linkIntoRun) {
        fs::create_directories(resolvText.parent_path());
        std::ofstream(resolvText) << original;
      }
    }
    std::ofstream(dir / "passwd") << slurpFile("/etc/passwd") << "_tivanevpn:x:270:270::/nonexistent:/bin/false\n";
    std::ofstream(dir / "group") << slurpFile("/etc/group") << "_tivanevpn:x:270:\n";
    fs::copy_file(engineBinary, engine);
    fs::permissions(engine, fs::perms(0755));
  }
  ~DaemonRun() {
    stop(SIGKILL);
    // A killed daemon leaves its rules behind; the namespace takes them.
    fs::remove_all(dir);
  }

  bool start(const std::vector<std::string>& extra = {}) {
    if (confined_ == Confined::asTheUnit) return startConfined(extra);
    // Files the helper writes next to /etc/resolv.conf land in an overlay of
    // this run's own, not in the machine's /etc nor in a parallel run's way.
    fs::create_directories(dir / "etc-upper");
    fs::create_directories(dir / "etc-work");
    std::string cmd =
        "{ mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (dir / "etc-upper").string() +
        ",workdir=" + (dir / "etc-work").string() + " /etc || true; } && mount --bind " +
        (dir / "passwd").string() + " /etc/passwd && mount --bind " + (dir / "group").string() +
        " /etc/group && mount --bind " + resolv.string() + " /etc/resolv.conf && exec " +
        HELPER_DAEMON + " -socket " + socket + " -state " + state.string() + " -app " +
        HELPER_APP_STUB + " -engine " + engine.string();
    for (const auto& e : extra) cmd += " " + e;
    cmd += " 2>>" + log.string();
    return launch(cmd, socket);
  }
  // Inside, the socket is /run/helper.socket: dir/run is the sandbox's /run.
  bool startConfined(const std::vector<std::string>& extra) {
    const std::string tools = std::string(TIVANE_SOURCE_DIR) + "/helper/";
    std::string cmd = "SANDBOX_LOG=" + log.string() + " exec /bin/sh " + tools +
                      "tests/testutil/unit_sandbox.sh " + tools +
                      "dist/com.tivanevpn.helper.service " + dir.string() + " " + state.string() +
                      " " + (dir / "logs").string() + " -- " + HELPER_DAEMON +
                      " -socket /run/helper.socket -state " + state.string() + " -app " +
                      HELPER_APP_STUB + " -engine " + engine.string();
    for (const auto& e : extra) cmd += " " + e;
    return launch(cmd, "/run/helper.socket");
  }
  bool launch(const std::string& cmd, const std::string& readyOn) {
    const std::size_t from = slurpFile(log.string()).size();
    pid_ = spawn({"/usr/sbin/ip", "netns", "exec", net.client.name(), "/usr/bin/unshare", "-m", "/bin/sh", "-c", cmd});
    for (int i = 0; i < 100; ++i) {
      if (slurpFile(log.string()).find("ready on " + readyOn, from) != std::string::npos)
        return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs the daemon to its end (-undo); its exit status.
  int runToEnd(const std::vector<std::string>& extra) {
    start(extra);
    return waitEnd();
  }
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return waitEnd();
  }
  int waitEnd() {
    if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }
  bool logHas(const std::string& text) const { return slurpFile(log.string()).find(text) != std::string::npos; }
  bool waitLog(const std::string& text, int ms = 5000) const {
    for (int i = 0; i < ms / 50; ++i) {
      if (logHas(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  Confined confined_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The app stand-in kept running, so that it stays the owner of its session.
class App {
 public:
  explicit App(const std::string& socket) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn({HELPER_APP_STUB, socket, "--keep"}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~App() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // One command; its reply line.
  std::string send(const std::string& words) {
    std::string line = words + "\n";
    if (write(to_, line.data(), line.size()) < 0) return "";
    std::string reply;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace tivane::helper::testing

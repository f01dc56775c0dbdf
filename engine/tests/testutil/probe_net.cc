/*
 * Builds a private network namespace with nginx and a core instance inside it, and takes it all
 * down again. Make checks the machine first; Setup then works in a fixed order, as nginx needs the
 * certificates and files and the core needs the namespace. External commands enter the namespace
 * through Sh, code of this process through In, on a thread of its own. A step that fails puts its
 * reason in why, and the destructor clears away what had been made by then.
 */
#include "testutil/probe_net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "common/serial/typed_message.h"
#include "proxy/freedom/config.pb.h"

extern char** environ;

namespace tivane::engine::testing {

namespace {

// Returns the exit status, or -1 when the spawn fails or a signal ends the child; it blocks until
// the child is gone.
int Run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Shell(const std::string& cmd) { return Run({"sh", "-c", cmd}) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A CA and one leaf under it naming every test address and "localhost".
bool MakePki(const std::string& dir, const std::string& ca, const std::string& leaf, const std::string& cn) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it through -extfile.
  std::ofstream(dir + "/" + leaf + ".ext")
      << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,"
         "IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9,IP:127.0.0.10\n"
         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string d = dir + "/";
  // Each command needs the files of the one before: the self-signed CA, the leaf's key and
  // request, then the leaf signed with the extensions above.
  return Shell("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               ca + ".key -out " + ca + ".pem -days 2 -subj '/CN=" + cn +
               "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null") &&
         Shell("cd " + dir + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + leaf +
               ".key -out " + leaf + ".csr -subj /CN=probe 2>/dev/null") &&
         Shell("cd " + dir + " && openssl x509 -req -in " + leaf + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -out " + leaf + ".pem -days 2 -extfile " + leaf + ".ext 2>/dev/null");
}

std::string NginxConf(const std::string& dir) {
  std::ostringstream c;
  c << "user root;\nworker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\n"
    << "http {\n  access_log off;\n"
    << "  log_format probe '$request|$http_host|$http_user_agent|$http_accept_encoding|$http_connection';\n  default_type application/octet-stream;\n"
    << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir
    << ";\n  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir << ";\n"
    << "  ssl_certificate " << dir << "/leaf.pem;\n  ssl_certificate_key " << dir << "/leaf.key;\n"
    << "  server { listen 127.0.0.2:443 ssl; root " << dir << "/full; access_log " << dir << "/requests.log probe;\n"
    << "    location = /generate_204 { return 204; } }\n"
    << "  server { listen 127.0.0.3:443 ssl; location = /generate_204 { add_header Content-Length 5; return 204; } }\n"
    << "  server { listen 127.0.0.4:443 ssl; location = /generate_204 { return 200 \"fine\"; } }\n"
    << "  server { listen 127.0.0.5:443 ssl; location = /generate_204 { return 301 https://127.0.0.2/generate_204; } }\n"
    << "  server { listen 127.0.0.6:443 ssl; ssl_certificate " << dir << "/other-leaf.pem; ssl_certificate_key "
    << dir << "/other-leaf.key; location = /generate_204 { return 204; } }\n"
    << "  server { listen 127.0.0.7:443 ssl; location = /generate_204 { return 204; } }\n"
    << "  server { listen 127.0.0.8:443; location = /generate_204 { return 204; } }\n"
    << "  server { listen 127.0.0.10:443 ssl; ssl_protocols TLSv1.2; location = /generate_204 { return 204; } }\n"
    << "  server { listen 127.0.0.2:8443 ssl; root " << dir << "/full; limit_rate 8k; }\n"
    << "  server { listen 127.0.0.3:8443 ssl; root " << dir << "/short; }\n"
    << "  server { listen 127.0.0.4:8443 ssl; location = /v1/quality-probe { return 204; } }\n"
    << "  server { listen 127.0.0.5:8443 ssl; root " << dir << "/full; limit_rate 48k; }\n"
    << "}\n";
  return c.str();
}

}  // namespace

std::unique_ptr<ProbeNet> ProbeNet::Make(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return nullptr;
  }
  for (const char* tool : {"ip", "nft", "ss", "openssl", "/usr/sbin/nginx"}) {
    if (!Shell(std::string("command -v ") + tool + " >/dev/null")) {
      *why = std::string(tool) + " is missing";
      return nullptr;
    }
  }
  std::unique_ptr<ProbeNet> n(new ProbeNet());
  if (!n->Setup(why)) {
    // Unlike the returns above, this records a test failure, which NEED_PROBE_NET looks for to
    // tell a broken setup from a machine that lacks the means.
    ADD_FAILURE() << *why;
    return nullptr;
  }
  return n;
}

bool ProbeNet::Setup(std::string* why) {
  static int counter = 0;
  // The pid separates test processes that run at once, the counter the nets within one: the second
  // net of process 812 is tvprobe-812-2.
  ns_ = "tvprobe-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  char tmpl[] = "/tmp/tivane-probe-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  // Loopback starts out down in a new namespace, and no 127.0.0.x address works until it is up.
  if (!Shell("ip netns add " + ns_) || !Shell("ip -n " + ns_ + " link set lo up")) {
    *why = "could not make the namespace";
    return false;
  }
  // 127.0.0.7 never answers.
  if (!Sh("nft -f - <<'EOF'\ntable inet probe {\n chain out {\n  type filter hook output priority 0;\n"
          "  ip daddr 127.0.0.7 drop\n }\n}\nEOF")) {
    *why = "could not load the drop rule";
    return false;
  }
  if (!MakePki(dir_, "ca", "leaf", "Probe Test CA") || !MakePki(dir_, "other", "other-leaf", "Other Test CA")) {
    *why = "could not make the test certificates";
    return false;
  }
  Shell("mkdir -p " + dir_ + "/full/v1 " + dir_ + "/short/v1");
  Shell("head -c 131072 /dev/urandom > " + dir_ + "/full/v1/quality-probe");
  Shell("head -c 131071 /dev/urandom > " + dir_ + "/short/v1/quality-probe");
  std::ofstream(dir_ + "/nginx.conf") << NginxConf(dir_);

  // ip netns exec replaces itself with nginx, and daemon off keeps that in the foreground, so the
  // spawned pid stays nginx's own.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "/usr/sbin/nginx", "-p", dir_, "-c",
                                   dir_ + "/nginx.conf"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session makes the child a group leader, so the destructor's kill(-p) reaches nginx's
  // workers as well as its master.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ip", &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *why = "nginx did not start";
    return false;
  }
  pids_.push_back(pid);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Sh("sh -c 'ss -Hltn | grep -q 127.0.0.5:8443'");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    *why = "nginx is not listening: " + ReadFile(dir_ + "/error.log");
    return false;
  }
  auto roots = platform::tls::RootStore::FromPem(ReadFile(dir_ + "/ca.pem"));
  if (!roots.ok()) {
    *why = "test CA: " + roots.err().message();
    return false;
  }
  roots_ = *roots;

  korrin::app::LinkAll();
  korrin::core::Config config;
  korrin::app::dispatcher::Config dispatcher;
  *config.add_app() = *korrin::common::serial::ToTypedMessage(&dispatcher);
  korrin::app::proxyman::OutboundConfig outbounds;
  *config.add_app() = *korrin::common::serial::ToTypedMessage(&outbounds);
  korrin::proxy::freedom::Config direct;
  korrin::core::OutboundHandlerConfig proxy;
  proxy.set_tag("proxy");
  *proxy.mutable_proxy_settings() = *korrin::common::serial::ToTypedMessage(&direct);
  *config.add_outbound() = proxy;
  std::string failure;
  // A socket belongs to the namespace of the thread that opens it, and new threads inherit their
  // creator's, so the core must be built and started in here.
  In([&] {
    auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), config);
    if (!inst.ok()) {
      failure = inst.err()->Error();
      return;
    }
    if (korrin::error e = (*inst)->Start()) {
      failure = e->Error();
      return;
    }
    // Set only after Start succeeded, so the null check below also covers an In that could not
    // enter the namespace and never ran this.
    core_ = *inst;
  });
  if (!core_) {
    *why = "core: " + failure;
    return false;
  }
  return true;
}

// The core closes while its namespace and servers still exist; nginx is stopped and reaped before
// the namespace and its folder go.
ProbeNet::~ProbeNet() {
  if (core_) In([this] { (void)core_->Close(); });
  core_.reset();
  for (int p : pids_) {
    kill(-p, SIGTERM);
    int st;
    waitpid(p, &st, 0);
  }
  if (!ns_.empty()) Shell("ip netns del " + ns_ + " 2>/dev/null");
  if (!dir_.empty()) Shell("rm -rf " + dir_);
}

// setns moves only the calling thread, so a thread made for the call leaves the caller where it
// was. The join lets fn use the caller's locals by reference. When the namespace cannot be
// entered, fn does not run and the test fails.
void ProbeNet::In(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!entered) {
      ADD_FAILURE() << "setns into " << ns_;
      return;
    }
    fn();
  });
  t.join();
}

std::string ProbeNet::Requests() const { return ReadFile(dir_ + "/requests.log"); }

// The outer sh splits cmd at pipes and &&, and only the first part would run in the namespace; a
// pipeline therefore needs its own sh -c, as the listening check in Setup does.
bool ProbeNet::Sh(const std::string& cmd) const { return Shell("ip netns exec " + ns_ + " " + cmd); }

}  // namespace tivane::engine::testing

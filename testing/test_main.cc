// The main of every GoogleTest program. Several cases share one process, so a
// case that hangs is ended here, by name, instead of by ctest's time-out for the
// whole process: TIVANE_CASE_TIMEOUT seconds (300 unless set) from its start,
// and the namespaces its fixtures named with the pid go with it.
// A test's child process may run the program in a role instead (test_role.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "test_role.h"

namespace {

std::map<std::string, tivane::testing::RoleMain>& Roles() {
  static std::map<std::string, tivane::testing::RoleMain> roles;
  return roles;
}

// Written before the alarm is armed and read only by its handler.
char g_case[512];
std::size_t g_case_len = 0;
char g_pid[24];

// A case ended here never runs its fixtures' destructors. The root tests name
// their namespaces with the process's pid, as a number of its own: those go,
// with what still runs in them, so that a hang leaves none behind. The thread
// that took the alarm may be in one of them, and so may the sweep.
const char kSweep[] = R"(p=$1
for d in /run/netns/*; do
  n=${d##*/}
  case $n in $p | $p[!0-9]* | *[!0-9]$p | *[!0-9]$p[!0-9]*) ;; *) continue ;; esac
  for q in $(ip netns pids "$n" 2>/dev/null); do
    [ "$q" = "$p" ] || [ "$q" = $$ ] || kill -9 "$q" 2>/dev/null
  done
  ip netns del "$n" 2>/dev/null && echo "[  TIMEOUT ] removed the namespace $n" >&2
done)";

void SweepNamespaces() {
  if (geteuid() != 0) return;
  char sh[] = "/bin/sh", dash_c[] = "-c", name[] = "sh";
  char* argv[] = {sh, dash_c, const_cast<char*>(kSweep), name, g_pid, nullptr};
  // _Fork runs no fork handlers, which a signal handler may not.
  const pid_t child = _Fork();
  if (child == 0) {
    execve(sh, argv, environ);
    _exit(127);
  }
  if (child < 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void OnAlarm(int) {
  static const char kHead[] = "\n[  TIMEOUT ] ";
  static const char kTail[] = " did not end in time; the process ends here\n";
  // Only async-signal-safe calls from here on.
  (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
  (void)!write(STDERR_FILENO, g_case, g_case_len);
  (void)!write(STDERR_FILENO, kTail, sizeof kTail - 1);
  SweepNamespaces();
  _exit(124);
}

class CaseWatchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseWatchdog(unsigned seconds) : seconds_(seconds) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    int n = std::snprintf(g_case, sizeof g_case, "%s.%s", info.test_suite_name(), info.name());
    g_case_len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof g_case - 1);
    alarm(seconds_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};

unsigned CaseTimeout() {
  const char* s = std::getenv("TIVANE_CASE_TIMEOUT");
  if (s == nullptr || *s == '\0') return 300;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (*end != '\0' || v == 0 || v > 86400) {
    std::fprintf(stderr, "TIVANE_CASE_TIMEOUT=%s is not a number of seconds from 1 to 86400\n", s);
    std::exit(2);
  }
  return static_cast<unsigned>(v);
}

}  // namespace

bool tivane::testing::AddRole(const char* name, RoleMain main) {
  return Roles().emplace(name, main).second;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* role = std::getenv("TIVANE_TEST_ROLE"); role != nullptr && *role != '\0') {
    auto it = Roles().find(role);
    if (it == Roles().end()) {
      std::fprintf(stderr, "TIVANE_TEST_ROLE=%s is no role of this program\n", role);
      return 2;
    }
    return it->second();
  }
  std::snprintf(g_pid, sizeof g_pid, "%d", static_cast<int>(getpid()));
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog(CaseTimeout()));
  return RUN_ALL_TESTS();
}

#include "helper/system/engine_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "helper/reply/codes.h"
#include "platform/tun/device.h"

namespace tivane::helper {
namespace {

const char* const kHealthWords[] = {"ok", "failed", "checking", "degraded"};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd to a number of at least 10 so that the child's dup2 onto 0-4
// never overwrites a source it still needs.
int high(int fd) {
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

}  // namespace

std::shared_ptr<LogLimit> engineErrorLog(std::function<void(std::string)> log,
                                         LogLimit::Clock now) {
  return std::make_shared<LogLimit>(
      [log = std::move(log)](const std::string& line) {
        if (log) log(line);
      },
      [](long long n) {
        return "engine: " + std::to_string(n) + " more lines of its standard error not logged";
      },
      std::move(now));
}

std::string checkEngineFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "lstat " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "not a root-owned file";
  return {};
}

Result<std::unique_ptr<EngineProcess>> EngineChild::start(const EngineLaunch& l) {
  if (auto why = checkEngineFile(l.path); !why.empty()) {
    l.log("engine " + l.path + ": " + why);
    return Error{reply::kEngineMissing};
  }
  // The engine never keeps the helper's root credentials.
  if (l.runAs.uid <= 0 || l.runAs.gid <= 0) {
    l.log("engine: refusing to run the engine as root");
    return Error{reply::kEngineFailed};
  }
  int params[2], in[2], out[2], report[2];
  if (::pipe2(params, O_CLOEXEC) != 0) return Error{reply::kEngineFailed};
  bool wrote = ::write(params[1], l.paramsText.data(), l.paramsText.size()) ==
               static_cast<ssize_t>(l.paramsText.size());
  wrote = ::close(params[1]) == 0 && wrote;
  int paramsRead = high(params[0]);
  if (!wrote || paramsRead < 0) {
    closeFd(paramsRead);
    return Error{reply::kEngineFailed};
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    closeFd(paramsRead);
    return Error{reply::kEngineFailed};
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    closeFd(paramsRead);
    ::close(in[0]);
    ::close(in[1]);
    return Error{reply::kEngineFailed};
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : {paramsRead, in[0], in[1], out[0], out[1]}) ::close(fd);
    return Error{reply::kEngineFailed};
  }
  // The engine's standard error is a pipe of the helper's, never the
  // helper's own log file: an unprivileged process writes nothing of root's.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {paramsRead, in[0], in[1], out[0], out[1], report[0], report[1]}) ::close(fd);
    return Error{reply::kEngineFailed};
  }
  int childIn = high(in[0]), childOut = high(out[1]), childErr = high(err[1]),
      tun = ::fcntl(l.tunFd, F_DUPFD_CLOEXEC, 10);
  // Above every number the child places them on, so that no dup2 there
  // overwrites a queue not yet placed.
  const int firstQueue = platform::tun::kFirstHandedQueue;
  const int queueCount = static_cast<int>(l.queueFds.size());
  std::vector<int> queues;
  for (int q : l.queueFds) {
    int h = ::fcntl(q, F_DUPFD_CLOEXEC, firstQueue + queueCount + 10);
    if (h < 0) break;
    queues.push_back(h);
  }
  // Everything the child needs is ready before the fork: only
  // async-signal-safe calls happen between fork and exec.
  std::vector<std::string> argsText = {l.path, "run-fd", "/dev/fd/4", "3", "--until-stdin-closes"};
  std::vector<char*> argv;
  for (auto& a : argsText) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char lang[] = "LANG=C";
  char* envp[] = {path, lang, nullptr};
  const uid_t uid = static_cast<uid_t>(l.runAs.uid);
  const gid_t gid = static_cast<gid_t>(l.runAs.gid);
  const int reportW = report[1];

  pid_t pid = (childIn < 0 || childOut < 0 || childErr < 0 || tun < 0) ? -1 : ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Its own group, so that what it starts ends with it.
    int e = ::setpgid(0, 0) == 0 ? 0 : errno;
    if (!e && (::dup2(childIn, 0) < 0 || ::dup2(childOut, 1) < 0 || ::dup2(childErr, 2) < 0 ||
               ::dup2(tun, 3) < 0 || ::dup2(paramsRead, 4) < 0))
      e = errno;
    for (std::size_t i = 0; !e && i < queues.size(); ++i)
      if (::dup2(queues[i], firstQueue + static_cast<int>(i)) < 0) e = errno;
    if (!e && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) e = errno;
    if (!e) {
      ::execve(argv[0], argv.data(), envp);
      e = errno;
    }
    (void)::write(reportW, &e, sizeof e);
    ::_exit(127);
  }
  // Also here, so that the group exists before anything is sent to it
  // (EACCES once it has run exec: it did it itself then).
  if (pid > 0) (void)::setpgid(pid, pid);
  for (int fd : {childIn, childOut, childErr, tun, paramsRead, report[1]})
    if (fd >= 0) ::close(fd);
  for (int fd : queues) ::close(fd);
  if (pid < 0) {
    for (int fd : {in[1], out[0], report[0], err[0]}) ::close(fd);
    l.log(std::string("engine: ") + std::strerror(errno));
    return Error{reply::kEngineFailed};
  }
  int execErr = 0;
  ssize_t got;
  while ((got = ::read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  std::unique_ptr<EngineChild> c(new EngineChild());
  c->pid_ = pid;
  c->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A control line never blocks the supervisor behind an engine that reads nothing.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  {
    platform::sync::ThreadMutexLock lock(c->mu_);  // no thread of it runs yet
    c->stdin_ = in[1];
  }
  c->blocked_ = l.blocked;
  c->nowMillis_ = l.nowMillis;
  c->cut_ = ::eventfd(0, EFD_CLOEXEC);
  auto errorLog = l.errorLog ? l.errorLog : engineErrorLog(l.log);
  c->errReader_ =
      std::thread([p = c.get(), fd = err[0], errorLog] { p->readErrors(fd, errorLog); });
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    l.log(std::string("engine: ") + std::strerror(execErr));
    ::close(out[0]);
    c->reader_ = std::thread([] {});
    {
      platform::sync::ThreadMutexLock lock(c->mu_);
      c->readerDone_ = true;
    }
    c->waiter_ = std::thread([p = c.get()] { p->waitExit(); });
    c->stop();
    return Error{reply::kEngineFailed};
  }
  c->start_ = l.processStart ? l.processStart(pid).value_or(0) : 0;
  c->reader_ = std::thread([p = c.get(), fd = out[0]] { p->readReports(fd); });
  c->waiter_ = std::thread([p = c.get()] { p->waitExit(); });
  bool ready = false;
  {
    platform::sync::ThreadMutexLock lock(c->mu_);
    lock.WaitFor(c->cv_, l.readyWait, [&]() REQUIRES(c->mu_) { return c->ready_.has_value(); });
    ready = c->ready_.value_or(false);
  }
  if (!ready) {
    c->stop();
    return Error{reply::kEngineFailed};
  }
  return std::unique_ptr<EngineProcess>(std::move(c));
}

ssize_t EngineChild::readSome(int fd, char* buf, std::size_t size) {
  pollfd p[2] = {{fd, POLLIN, 0}, {cut_, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, cut_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (cut_ >= 0 && p[1].revents)) return 0;
    ssize_t got = ::read(fd, buf, size);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : got;
  }
}

void EngineChild::readReports(int fd) {
  std::string buf, line;
  char chunk[4096];
  bool running = false, tooLong = false;
  while (!tooLong) {
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = buf.find('\n')) != std::string::npos) {
      line.assign(buf, 0, at);
      buf.erase(0, at + 1);
      if (line == "running" && !running) {
        running = true;
        platform::sync::ThreadMutexLock lock(mu_);
        ready_ = true;
        cv_.notify_all();
        continue;
      }
      bool health = false;
      for (const char* w : kHealthWords) {
        if (line == std::string("health ") + w) {
          platform::sync::ThreadMutexLock lock(healthMu_);
          health_ = w;
          healthAt_ = nowMillis_ ? nowMillis_() : 0;
          health = true;
        }
      }
      if (health) continue;
      if (auto counts = parseBlockedLine(line); counts && blocked_)
        blocked_->add(*counts, static_cast<std::time_t>((nowMillis_ ? nowMillis_() : 0) / 1000));
    }
    tooLong = buf.size() > kMaxReportLine;
  }
  ::close(fd);
  platform::sync::ThreadMutexLock lock(mu_);
  if (!ready_) ready_ = false;
  readerDone_ = true;
  cv_.notify_all();
}

// Line by line into the helper's log, marked as the engine's and with its
// control bytes shown as '?', so that no line of it reads as the helper's.
void EngineChild::readErrors(int fd, const std::shared_ptr<LogLimit>& log) {
  std::string buf;
  char chunk[4096];
  auto emit = [&](std::string line) {
    for (auto& ch : line)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    log->line("engine: " + line);
  };
  while (true) {
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = buf.find('\n')) != std::string::npos) {
      emit(buf.substr(0, at));
      buf.erase(0, at + 1);
    }
    if (buf.size() > kMaxErrorLine) {
      emit(buf.substr(0, kMaxErrorLine));
      buf.erase(0, kMaxErrorLine);
    }
  }
  if (!buf.empty()) emit(buf);
  // What this engine had left out is told now, not at some later engine's line.
  log->flushNow();
  ::close(fd);
  platform::sync::ThreadMutexLock lock(mu_);
  errDone_ = true;
  cv_.notify_all();
}

// Only while the child is not reaped: until then its pid is its group's id
// and can be no one else's.
void EngineChild::killGroupLocked() {
  if (reaped_) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
  ::kill(-pid_, SIGKILL);
}

void EngineChild::waitExit() {
  siginfo_t info{};
  // Ended but not reaped: the group id stays its own for the kill below.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    platform::sync::ThreadMutexLock lock(mu_);
    // What it left behind ends with it; only then may the pid be reaped.
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Its pipes end when the last holder is gone; one that escaped the
    // group is not waited for beyond the drain.
    if (!lock.WaitFor(cv_, kEngineDrainWait,
                      [&]() REQUIRES(mu_) { return readerDone_ && errDone_; })) {
      std::uint64_t one = 1;
      if (cut_ >= 0) (void)::write(cut_, &one, sizeof one);
      lock.Wait(cv_, [&]() REQUIRES(mu_) { return readerDone_ && errDone_; });
    }
    exited_ = true;
  }
  cv_.notify_all();
}

bool EngineChild::control(std::string_view line) {
  if (line == "network") {
    platform::sync::ThreadMutexLock lock(healthMu_);
    health_.clear();
    healthAt_ = 0;
  }
  platform::sync::ThreadMutexLock lock(mu_);
  if (!exited_ && stdin_ >= 0) {
    std::string l = std::string(line) + "\n";
    // The helper ignores SIGPIPE; a gone engine's pipe just fails.
    (void)::write(stdin_, l.data(), l.size());
  }
  return true;
}

std::pair<std::string, std::int64_t> EngineChild::health() const {
  platform::sync::ThreadMutexLock lock(healthMu_);
  return {health_, healthAt_};
}

void EngineChild::beginStop() {
  platform::sync::ThreadMutexLock lock(mu_);
  closeFd(stdin_);
}

void EngineChild::stop() {
  std::call_once(once_, [&] {
    platform::sync::ThreadMutexLock lock(mu_);
    closeFd(stdin_);
    if (!lock.WaitFor(cv_, kEngineStopWait, [&]() REQUIRES(mu_) { return exited_.load(); })) {
      killGroupLocked();
      // Bounded even now: a process stuck in the kernel is the waiter's.
      lock.WaitFor(cv_, kEngineKillWait + kEngineDrainWait,
                   [&]() REQUIRES(mu_) { return exited_.load(); });
    }
  });
}

EngineChild::~EngineChild() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
  if (errReader_.joinable()) errReader_.join();
  closeFd(pidfd_);
  closeFd(cut_);
}

}  // namespace tivane::helper

#pragma once
// The engine as a child of the helper: started on the tunnel (descriptor 3)
// with its parameter text on descriptor 4, never with root's credentials,
// in a process group of its own; its report lines read by a task of its own,
// control lines written to its standard input, and ended by closing that
// input (SIGKILL 3 s later). When it ends, whatever it left in its group is
// killed, and a pipe still held by something that escaped the group is read
// no longer than kEngineDrainWait: nothing the engine started can keep the
// helper waiting.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/blocked/blocked.h"
#include "helper/log/log_limit.h"
#include "helper/system/system.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr std::size_t kMaxReportLine = 64 * 1024;
inline constexpr std::size_t kMaxErrorLine = 4096;  // longer lines of its standard error are split
inline constexpr std::chrono::seconds kEngineReadyWait{15};
inline constexpr std::chrono::seconds kEngineStopWait{3};
// After the SIGKILL: a process in an uninterruptible wait may take longer,
// and is left to the exit waiter.
inline constexpr std::chrono::seconds kEngineKillWait{2};
// From the engine's end to the last read of its pipes.
inline constexpr std::chrono::milliseconds kEngineDrainWait{500};

struct EngineLaunch {
  std::string path;        // the engine executable
  std::string paramsText;  // the canonical parameter text
  int tunFd = -1;          // stays the caller's
  // Further queues of the tunnel, handed over on descriptors 5 and up; they
  // stay the caller's.
  std::vector<int> queueFds;
  Account runAs;
  std::function<std::optional<std::int64_t>(pid_t)> processStart;
  std::function<void(std::string)> log;
  BlockedTotals* blocked = nullptr;
  std::function<std::int64_t()> nowMillis;  // wall clock
  std::chrono::milliseconds readyWait = kEngineReadyWait;
  // Where its standard error's lines go, at a bounded rate; shared by the
  // engines of one system, so that one started again gets no fresh burst.
  // Null: a limit of this child's own, on log.
  std::shared_ptr<LogLimit> errorLog;
};

// The limit of the engine's standard error: "engine: " before each line.
std::shared_ptr<LogLimit> engineErrorLog(std::function<void(std::string)> log,
                                         LogLimit::Clock now = LogLimit::steadyNow);

// Root-owned regular file, not a link, not writable by group or others:
// empty, or the reason.
std::string checkEngineFile(const std::string& path);

class EngineChild : public EngineProcess {
 public:
  // The child once it printed "running"; else the reply code.
  static Result<std::unique_ptr<EngineProcess>> start(const EngineLaunch& l);
  ~EngineChild() override;

  pid_t pid() const override { return pid_; }
  std::int64_t startMicros() const override { return start_; }
  void beginStop() override;
  void stop() override;
  bool control(std::string_view line) override;
  bool exited() const override { return exited_.load(); }
  std::pair<std::string, std::int64_t> health() const override;

 private:
  EngineChild() = default;
  void readReports(int fd);
  void readErrors(int fd, const std::shared_ptr<LogLimit>& log);
  void waitExit();
  // The next bytes of fd; 0 at its end or once the readers are cut off.
  ssize_t readSome(int fd, char* buf, std::size_t size);
  void killGroupLocked() REQUIRES(mu_);

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int cut_ = -1;  // eventfd: the readers stop at once
  std::int64_t start_ = 0;
  BlockedTotals* blocked_ = nullptr;
  std::function<std::int64_t()> nowMillis_;

  mutable platform::sync::ThreadMutex healthMu_;
  std::string health_ GUARDED_BY(healthMu_);
  std::int64_t healthAt_ GUARDED_BY(healthMu_) = 0;

  platform::sync::ThreadMutex mu_;
  std::condition_variable cv_;
  int stdin_ GUARDED_BY(mu_) = -1;  // -1 once closed
  std::optional<bool> ready_ GUARDED_BY(mu_);
  bool readerDone_ GUARDED_BY(mu_) = false;
  bool errDone_ GUARDED_BY(mu_) = false;
  bool reaped_ GUARDED_BY(mu_) = false;  // its pid (and group id) may be another's now
  std::atomic<bool> exited_{false};
  std::once_flag once_;
  // The readers end at the end of their pipe or when cut off, the waiter
  // after the child is reaped and both readers ended.
  std::thread reader_, waiter_, errReader_;
};

}  // namespace tivane::helper

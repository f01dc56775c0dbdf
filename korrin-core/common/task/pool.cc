#include "common/task/pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/clock/clock.h"
#include "common/fiber/runtime.h"

namespace korrin::common::task {
namespace {

std::atomic<fiber::Runtime*> g_runtime{nullptr};
std::atomic<bool> g_follow_namespaces{false};
std::atomic<ino_t> g_runtime_netns{0};

ino_t ThreadNetns() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

}  // namespace

void UseRuntime(fiber::Runtime* rt) {
  // The workers were made by this thread, in its namespace.
  if (rt != nullptr) g_runtime_netns.store(ThreadNetns(), std::memory_order_relaxed);
  g_runtime.store(rt, std::memory_order_release);
}

fiber::Runtime* TaskRuntime() { return g_runtime.load(std::memory_order_acquire); }

void FollowNamespaces(bool on) { g_follow_namespaces.store(on, std::memory_order_relaxed); }

fiber::Runtime* RuntimeForCaller() {
  fiber::Runtime* rt = TaskRuntime();
  if (rt == nullptr || !g_follow_namespaces.load(std::memory_order_relaxed) || fiber::OnFiber())
    return rt;
  return ThreadNetns() == g_runtime_netns.load(std::memory_order_relaxed) ? rt : nullptr;
}

Pool::Pool(std::size_t max_idle) : max_idle_(max_idle) {}

Pool::Pool(OnThreads, std::size_t max_idle) : max_idle_(max_idle), threads_only_(true) {}

Pool::~Pool() {
  std::vector<std::jthread> finished;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    changed_.wait(lock, [this]() REQUIRES(mu_) { return workers_.empty() && fibers_ == 0; });
    finished.swap(exited_);
  }
  // jthread destructors join.
}

namespace {
std::atomic<bool> spread_flows{false};
}  // namespace

void SpreadFlows(bool on) { spread_flows.store(on, std::memory_order_relaxed); }

Place FlowPlace() {
  return spread_flows.load(std::memory_order_relaxed) ? Place::kBeside : Place::kHere;
}

void Pool::Go(std::function<void()> fn, Place where) {
  if (fiber::Runtime* rt = threads_only_ ? nullptr : RuntimeForCaller()) {
    {
      tivane::platform::sync::MutexLock lock(mu_);
      ++running_;
      ++fibers_;
    }
    auto body = [this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::system_error&) {
        // As on a thread: a task that could not start one of its own ends here.
      }
      fn = nullptr;  // captures are released before the task counts as ended
      FiberEnded();
    };
    Result<fiber::FiberHandle> started =
        where == Place::kBeside ? rt->SpawnBeside(std::move(body)) : rt->Spawn(std::move(body));
    if (!started.ok()) {
      FiberEnded();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              started.err()->Error());
    }
    return;
  }
  std::vector<std::jthread> finished;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    finished.swap(exited_);
    ++running_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(fn);
      w->wake.notify_one();
    } else {
      auto it = workers_.emplace(workers_.end());
      it->self = it;
      it->task = std::move(fn);
      Worker* w = &*it;
      // The worker starts by taking mu_, so it sees its own thread handle set.
      try {
        it->thread = std::jthread([this, w] { Loop(w); });
      } catch (...) {
        workers_.erase(it);  // out of threads: leave no task counted as running
        --running_;
        throw;
      }
    }
  }
  // Threads that left are joined here, outside the lock they need to leave.
}

void Pool::FiberEnded() {
  tivane::platform::sync::MutexLock lock(mu_);
  --running_;
  --fibers_;
  changed_.notify_all();
}

void Pool::Loop(Worker* w) {
  tivane::platform::sync::MutexLock lock(mu_);
  for (;;) {
    w->wake.wait(lock, [&]() REQUIRES(mu_) { return w->task || stopping_; });
    if (!w->task) break;
    std::function<void()> fn = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    try {
      fn();
    } catch (const std::system_error&) {
      // A task that ran out of threads for tasks of its own ends here; the
      // process goes on.
    }
    fn = nullptr;  // captures are released before the task counts as ended
    lock.lock();
    --running_;
    changed_.notify_all();
    if (stopping_ || idle_.size() >= max_idle_) break;
    idle_.push_back(w);
  }
  std::erase(idle_, w);
  exited_.push_back(std::move(w->thread));
  workers_.erase(w->self);  // w is gone from here on
  changed_.notify_all();
}

void Pool::WaitIdle() {
  tivane::platform::sync::MutexLock lock(mu_);
  changed_.wait(lock, [this]() REQUIRES(mu_) { return running_ == 0; });
}

std::size_t Pool::Running() {
  tivane::platform::sync::MutexLock lock(mu_);
  return running_;
}

std::size_t Pool::Threads() {
  tivane::platform::sync::MutexLock lock(mu_);
  return workers_.size();
}

std::size_t Pool::IdleThreads() {
  tivane::platform::sync::MutexLock lock(mu_);
  return idle_.size();
}

namespace {

fiber::Options ProgramOptions() {
  fiber::Options o;
  // Virtual: a fiber keeps resident only what it touched. The sanitizers'
  // frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  o.stack_size = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  o.stack_size = 1024 * 1024;
#else
  o.stack_size = 256 * 1024;
#endif
#else
  o.stack_size = 256 * 1024;
#endif
  // Each fiber's stack is two mappings (the guard and the stack): leave the
  // system's mapping limit room for the rest of the process.
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
    unsigned long maps = 0;
    if (std::fscanf(f, "%lu", &maps) == 1 && maps > 2 * 8192)
      o.max_fibers = std::max<std::size_t>(o.max_fibers, (maps - 8192) / 2);
    std::fclose(f);
  }
  // Tests of the task limit set a low one.
  if (const char* v = std::getenv("KORRIN_MAX_FIBERS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) o.max_fibers = n;
  }
  return o;
}

}  // namespace

ProgramRuntime::ProgramRuntime() : rt_(std::make_unique<fiber::Runtime>(ProgramOptions())) {
  UseRuntime(rt_.get());
}

ProgramRuntime::~ProgramRuntime() {
  UseRuntime(nullptr);
  rt_.reset();
}

Pool& DefaultPool() {
  // The process clock is made first so that it is destroyed after the pool:
  // tasks still running at exit may use its timers while the pool joins them.
  clock::System();
  static Pool pool;
  return pool;
}

void Go(std::function<void()> fn) { DefaultPool().Go(std::move(fn)); }

}  // namespace korrin::common::task

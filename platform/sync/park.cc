/*
 * Keeps waiting threads and fibers in a hash table of lists keyed by the address of the word they
 * wait on. Park checks the word and queues a node under the bucket's lock, then sleeps on the
 * node's futex or suspends through the fiber bridge; Unpark walks the same bucket for matches. A
 * waker must change the word before it unparks, or a late waiter sees the old value and sleeps on.
 */
#include "platform/sync/park.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/sync/mutex.h"

namespace tivane::platform::sync {
namespace {

std::atomic<const FiberBridge*> g_bridge{nullptr};

const FiberBridge* Bridge() { return g_bridge.load(std::memory_order_acquire); }

// Lives in Park's stack frame, so it must be off the list before that call returns.
struct Node {
  const void* addr = nullptr;
  void* fiber = nullptr;
  std::uint64_t word = 0;
  std::atomic<std::uint32_t> futex{0};  // a thread's wait: 1 once woken
  Node* prev = nullptr;
  Node* next = nullptr;
  bool linked = false;
};

// Waiters hashed by address, each bucket a list under its own lock.
struct Bucket {
  ThreadMutex mu;
  Node* head GUARDED_BY(mu) = nullptr;
  Node* tail GUARDED_BY(mu) = nullptr;

  // Appends at the tail while Unpark scans from the head, so waiters of one word are tried oldest
  // first.
  void Link(Node* n) REQUIRES(mu) {
    n->prev = tail;
    n->next = nullptr;
    (tail != nullptr ? tail->next : head) = n;
    tail = n;
    n->linked = true;
  }
  void Unlink(Node* n) REQUIRES(mu) {
    (n->prev != nullptr ? n->prev->next : head) = n->next;
    (n->next != nullptr ? n->next->prev : tail) = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
  }
};

constexpr std::size_t kBuckets = 512;
Bucket g_buckets[kBuckets];

// Different words may share a bucket, hence the address check in Unpark. The remainder by 512
// keeps bits 32 to 40 of the product.
Bucket& BucketOf(const void* addr) {
  auto v = reinterpret_cast<std::uintptr_t>(addr);
  v ^= v >> 17;
  v *= 0x9E3779B97F4A7C15ULL;
  return g_buckets[(v >> 32) % kBuckets];
}

// Wakes up to `count` waiters of addr; returns how many.
std::size_t Unpark(const void* addr, std::size_t count) {
  Bucket& b = BucketOf(addr);
  const FiberBridge* br = Bridge();
  // Fibers to schedule once the lock is free: of 20 claimed, 16 wait here and 4 are scheduled
  // inside the loop.
  void* claimed[16];
  std::size_t nclaimed = 0;
  std::size_t woken = 0;
  {
    ThreadMutexLock lock(b.mu);
    // Only successful wakes count, so with count 1 a fiber already claimed by its deadline is
    // passed over for the next waiter.
    for (Node* n = b.head; n != nullptr && woken < count;) {
      Node* next = n->next;
      if (n->addr != addr) {
        n = next;
        continue;
      }
      if (n->fiber == nullptr) {
        // Under the lock: the thread leaves only after taking it, so its node
        // outlives these writes.
        b.Unlink(n);
        n->futex.store(1, std::memory_order_release);
        FutexWake(&n->futex, 1);
        ++woken;
      } else if (br->claim(n->fiber, n->word)) {
        // A claimed fiber cannot run, hence cannot leave, until scheduled.
        b.Unlink(n);
        ++woken;
        if (nclaimed == std::size(claimed)) {
          // Rare: more fibers than the batch; schedule under the lock.
          br->schedule(n->fiber);
        } else {
          claimed[nclaimed++] = n->fiber;
        }
      }
      // A fiber whose deadline claimed it first unlinks itself.
      n = next;
    }
  }
  for (std::size_t i = 0; i < nclaimed; ++i) br->schedule(claimed[i]);
  return woken;
}

// Only its address matters; it differs between live threads.
thread_local char tls_thread_marker;

}  // namespace

bool FutexWaitZero(std::atomic<std::uint32_t>* word, Deadline deadline) {
  timespec ts{};
  timespec* at = nullptr;
  if (deadline != kForever) {
    // The futex call takes an absolute time, so retries keep the same deadline. 1.5 s since the
    // clock's epoch gives tv_sec 1 and tv_nsec 500,000,000.
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The kernel rejects a negative time with EINVAL, which would pass for an early wake and keep
    // Park's loop spinning.
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    at = &ts;
  }
  long rc =
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0U, at, nullptr, FUTEX_BITSET_MATCH_ANY);
  // True also covers a signal or a word that was not 0, so callers must check the word again.
  return !(rc < 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
            count, nullptr, nullptr, 0);
}

void InstallFiberBridge(const FiberBridge* bridge) {
  g_bridge.store(bridge, std::memory_order_release);
}

IdleRelease::IdleRelease(void (*fn)(void*), void* arg) {
  const FiberBridge* br = Bridge();
  if (br == nullptr) return;
  fiber_ = br->current();
  if (fiber_ != nullptr) br->set_idle_release(fiber_, fn, arg);
}

IdleRelease::~IdleRelease() {
  if (fiber_ != nullptr) Bridge()->set_idle_release(fiber_, nullptr, nullptr);
}

bool OnFiber() {
  const FiberBridge* br = Bridge();
  return br != nullptr && br->current() != nullptr;
}

const void* CurrentWaiter() {
  const FiberBridge* br = Bridge();
  if (br != nullptr) {
    if (void* f = br->current()) return f;
  }
  return &tls_thread_marker;
}

ParkResult Park(const std::atomic<std::uint32_t>* word, std::uint32_t expected, Deadline deadline) {
  Bucket& b = BucketOf(word);
  const FiberBridge* br = Bridge();
  Node n;
  n.addr = word;
  n.fiber = br != nullptr ? br->current() : nullptr;
  {
    // Held from the check through Link: a waker that changes the word and then takes this lock
    // either finds the node or changed the word in time for the check.
    ThreadMutexLock lock(b.mu);
    if (word->load(std::memory_order_acquire) != expected) return ParkResult::kChanged;
    // Comes before Link because Unpark may claim the wait once the lock is free, even before
    // suspend runs.
    if (n.fiber != nullptr) n.word = br->begin_wait(n.fiber);
    b.Link(&n);
  }
  bool woken;
  if (n.fiber != nullptr) {
    woken = br->suspend(n.fiber, n.word, deadline);
    // Its waker unlinked a woken fiber before scheduling it.
    if (woken) return ParkResult::kWoken;
  } else {
    while (n.futex.load(std::memory_order_acquire) == 0) {
      if (!FutexWaitZero(&n.futex, deadline)) break;
    }
    if (n.futex.load(std::memory_order_acquire) != 0) return ParkResult::kWoken;
  }
  // The wait ended without a wake seen; linked, read under the lock, settles whether a waker got
  // there first.
  ThreadMutexLock lock(b.mu);
  if (n.linked) {
    b.Unlink(&n);
    return ParkResult::kTimedOut;
  }
  // A thread's wake that came between the time-out and the lock still counts.
  return ParkResult::kWoken;
}

bool UnparkOne(const std::atomic<std::uint32_t>* word) { return Unpark(word, 1) > 0; }

void UnparkAll(const std::atomic<std::uint32_t>* word) { Unpark(word, SIZE_MAX); }

int Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  const FiberBridge* br = Bridge();
  if (br != nullptr && br->current() != nullptr) return br->poll(fds, n, timeout_ms);
  return ::poll(fds, n, timeout_ms);
}

void SleepUntil(Deadline deadline) {
  const FiberBridge* br = Bridge();
  if (br != nullptr && br->current() != nullptr) {
    br->sleep_until(deadline);
    return;
  }
  std::this_thread::sleep_until(deadline);
}

}  // namespace tivane::platform::sync

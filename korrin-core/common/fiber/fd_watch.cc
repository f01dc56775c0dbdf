#include "common/fiber/fd_watch.h"

#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "common/fiber/wait.h"
#include "common/fiber/worker.h"

namespace korrin::common::fiber::detail {

// Records come in chunks that stay for the process's life, so that an event
// naming a record never reaches freed memory.
constexpr std::uint32_t kWatchChunk = 1024;
// Descriptors watched at once, at most; past it waits fall back.
constexpr std::uint32_t kMaxWatchChunks = 1024;

// No worker has the descriptor yet; or none can (epoll refused it).
constexpr std::uint64_t kUnregistered = 0;
constexpr std::uint64_t kUnwatchable = ~std::uint64_t{0};

struct WatchRecord {
  struct Side {
    WaitList waiters;
    bool ready GUARDED_BY(waiters) = false;  // an edge nobody took yet
  };
  // The worker whose epoll has the descriptor; set once per owner.
  std::atomic<std::uint64_t> worker{kUnregistered};
  std::atomic<int> epoll{-1};
  // Bumped by each Release: events of an earlier owner carry an older one.
  std::atomic<std::uint32_t> gen{0};
  // An event of this generation told of an end of stream or an error.
  std::atomic<bool> hung_up{false};
  // Registered exclusive, reads only; set by the owner of the FdWatch
  // before any wait.
  bool shared = false;
  std::uint32_t index = 0;
  // The free list's link: taken and given under the table's lock, which the
  // record cannot name.
  WatchRecord* next_free = nullptr;
  Side side[2];

  std::uint64_t Key() const {
    return (std::uint64_t{gen.load(std::memory_order_relaxed)} << 32) |
           (std::uint64_t{index} << 1) | 1;
  }
};

namespace {

class WatchTable {
 public:
  WatchRecord* Take() {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (free_ == nullptr && !GrowLocked()) return nullptr;
    WatchRecord* r = free_;
    free_ = r->next_free;
    return r;
  }
  void Give(WatchRecord* r) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    r->next_free = free_;
    free_ = r;
  }
  WatchRecord* At(std::uint32_t index) {
    WatchRecord* chunk = chunks_[index / kWatchChunk].load(std::memory_order_acquire);
    return chunk + index % kWatchChunk;
  }

 private:
  bool GrowLocked() REQUIRES(mu_) {
    if (used_ == kMaxWatchChunks) return false;
    auto* chunk = new WatchRecord[kWatchChunk];
    for (std::uint32_t i = kWatchChunk; i-- > 0;) {
      chunk[i].index = used_ * kWatchChunk + i;
      chunk[i].next_free = free_;
      free_ = &chunk[i];
    }
    chunks_[used_++].store(chunk, std::memory_order_release);
    return true;
  }

  tivane::platform::sync::ThreadMutex mu_;
  std::atomic<WatchRecord*> chunks_[kMaxWatchChunks]{};
  std::uint32_t used_ GUARDED_BY(mu_) = 0;
  WatchRecord* free_ GUARDED_BY(mu_) = nullptr;
};

WatchTable& Table() {
  // Never destroyed: a worker may read a record while the process exits.
  static WatchTable* const t = new WatchTable;
  return *t;
}

// The worker w now has the descriptor; false when another worker has it or
// epoll refuses it.
bool Registered(WatchRecord& r, int fd, Worker& w) {
  std::uint64_t id = r.worker.load(std::memory_order_acquire);
  if (id == kUnregistered) {
    // Only the first waiting worker registers; its fibers run one at a time,
    // so none of them can see the record taken before the add is made.
    if (!r.worker.compare_exchange_strong(id, w.Id(), std::memory_order_acq_rel)) return false;
    epoll_event ev{};
    // An exclusive registration takes no other flags.
    ev.events =
        r.shared ? EPOLLIN | EPOLLET | EPOLLEXCLUSIVE : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = r.Key();
    if (::epoll_ctl(w.Epoll(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      r.worker.store(kUnwatchable, std::memory_order_release);
      return false;
    }
    r.epoll.store(w.Epoll(), std::memory_order_release);
    return true;
  }
  return id == w.Id();
}

// Takes the descriptor out of its worker's epoll: the next wait registers it
// again, and events of the old registration carry an older generation.
void Unregister(WatchRecord& r, int fd, bool keep_hung_up) {
  const int ep = r.epoll.exchange(-1, std::memory_order_acq_rel);
  // A worker's epoll that has closed took the registration with it; a number
  // reused since has no wait of this descriptor in progress, so the delete
  // finds nothing there.
  if (ep >= 0 && fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  // The new generation first: a reactor that takes a side's lock after the
  // reset below sees it, and one before has its mark reset.
  r.gen.fetch_add(1, std::memory_order_acq_rel);
  if (!keep_hung_up) r.hung_up.store(false, std::memory_order_release);
  for (auto& s : r.side) s.waiters.WithLock([&s]() REQUIRES(s.waiters) { s.ready = false; });
  r.worker.store(kUnregistered, std::memory_order_release);
}

}  // namespace

FdWatch::FdWatch(bool shared) : rec_(Table().Take()) {
  if (rec_ != nullptr) rec_->shared = shared;
}

FdWatch::~FdWatch() {
  if (rec_ != nullptr) Release(-1);
}

void FdWatch::Release(int fd) {
  WatchRecord* r = std::exchange(rec_, nullptr);
  if (r == nullptr) return;
  Unregister(*r, fd, false);
  Table().Give(r);
}

void FdWatch::Rehome(int fd) {
  WatchRecord* r = rec_;
  if (r == nullptr || r->shared || fd < 0) return;
  const std::uint64_t id = r->worker.load(std::memory_order_acquire);
  if (id == kUnregistered || id == kUnwatchable) return;
  if (Fiber* f = CurrentFiber(); f != nullptr && f->worker->Id() == id) return;
  // An end of stream already seen stays seen; the new registration reports
  // whatever the socket holds at once.
  Unregister(*r, fd, true);
}

void FdWatch::Ready(std::uint64_t key, std::uint32_t events) {
  WatchRecord* r = Table().At(static_cast<std::uint32_t>(key & 0xffffffffU) >> 1);
  const auto gen = static_cast<std::uint32_t>(key >> 32);
  constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
      r->gen.load(std::memory_order_acquire) == gen)
    r->hung_up.store(true, std::memory_order_release);
  for (int d : {kRead, kWrite}) {
    if ((events & (d == kRead ? kReadable : kWritable)) == 0) continue;
    WatchRecord::Side& s = r->side[d];
    s.waiters.WakeAllOrKeep([&] { return r->gen.load(std::memory_order_acquire) != gen; },
                            [&s]() REQUIRES(s.waiters) { s.ready = true; });
  }
}

bool FdWatch::HungUp() const {
  return rec_ != nullptr && rec_->hung_up.load(std::memory_order_acquire);
}

Result<std::uint32_t> FdWatch::Wait(int fd, Dir d, std::uint32_t events, WaitList& also,
                                    bool (*ready)(const void*), const void* arg,
                                    TimePoint deadline) {
  Fiber* f = CurrentFiber();
  if (rec_ == nullptr || !Registered(*rec_, fd, *f->worker))
    return WaitFdOrList(fd, events, also, ready, arg, deadline);
  WatchRecord::Side& s = rec_->side[d];
  std::uint64_t word = 0;
  WaitList::Node io, side;
  // An edge that came while nobody waited: the caller's retry finds it.
  if (!s.waiters.LinkUnlessReady(
          io, f, [&s]() REQUIRES(s.waiters) { return std::exchange(s.ready, false); },
          [&] { return word = BeginWait(f, false); }))
    return events;
  // One wait word on both lists: the first waker claims it. When the second
  // list's condition already holds the wait ends here, unless a waker of the
  // first claimed it meanwhile and has scheduled the fiber.
  const bool linked = also.LinkUnlessReady(
      side, f, [&] { return ready(arg); }, [&] { return word; });
  WakeReason r = WakeReason::kWoken;
  if (linked || !f->TryClaim(word, WakeReason::kWoken)) r = Suspend(f, word, deadline);
  also.Remove(side);
  // The reactor unlinks the node of a fiber it woke.
  if (!s.waiters.Remove(io)) return events;
  if (r == WakeReason::kTimedOut) return ErrTimedOut();
  return 0;
}

}  // namespace korrin::common::fiber::detail

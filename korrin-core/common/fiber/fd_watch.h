#pragma once

#include <cstdint>

#include "common/base/result.h"
#include "common/fiber/wait_list.h"

namespace korrin::common::fiber::detail {

struct WatchRecord;

// A descriptor's lasting registration with the epoll of the worker whose
// fiber first waits on it: edge-triggered for both directions, made once and
// removed by Release, so that a wait costs no system call of its own (a
// one-shot registration costs an add and a delete per wait).
//
// A readiness that comes while no fiber of the direction waits is kept for
// the next wait, which then returns at once; so Wait must follow a call of
// that direction that would have blocked, or it may miss data already there.
// A fiber of another worker, or any wait when the descriptor cannot be
// watched (a regular file, the record table full), falls back to a one-shot
// registration on its own worker's epoll: an event always reaches a worker
// that is polling for its waiter.
//
// Records are never freed, only reused under a new generation, and the
// reactor drops an event whose generation is not the record's: an event read
// from epoll just before Release never wakes the next owner's waiters.
class FdWatch {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  FdWatch() : FdWatch(false) {}
  // Shared: one of several watches of one descriptor, each in the epoll of
  // its own worker, for reads only (a listening socket's accepts). It is
  // registered exclusive, so that a connection wakes one sleeping worker,
  // not all of them; workers busy at that moment get the event queued and
  // find nothing left when another took it.
  explicit FdWatch(bool shared);
  // Releases the record; the registration must be gone already (Release).
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // On a fiber, like WaitFdOrList: ends when fd is ready in direction d
  // (events non-zero), by a WakeAll of also once ready() holds (0), or with
  // ErrTimedOut() at the deadline, on the fiber's clock. Spurious returns are
  // allowed: the caller retries its call.
  Result<std::uint32_t> Wait(int fd, Dir d, std::uint32_t events, WaitList& also,
                             bool (*ready)(const void*), const void* arg,
                             TimePoint deadline = kNoDeadline);

  // Whether an event since the registration was made told of the peer's
  // end of the stream, a hang-up or an error: these stay readable after the
  // data before them is read, and raise no edge of their own when they came
  // with that data.
  bool HungUp() const;

  // Removes the registration, with no wait in progress and before fd closes
  // (epoll keeps a registration while the open file lives).
  void Release(int fd);

  // With no wait in progress: the next worker that waits takes the
  // registration, unless it is the calling fiber's worker already. For a
  // descriptor handed to a task on another worker (a pre-opened connection),
  // whose waits there would otherwise each add and remove a registration of
  // their own while its events kept waking the first worker.
  void Rehome(int fd);

  // For the worker's reactor: an event whose data has the low bit set.
  static void Ready(std::uint64_t key, std::uint32_t events);

 private:
  WatchRecord* rec_ = nullptr;  // null when the table was full
};

}  // namespace korrin::common::fiber::detail

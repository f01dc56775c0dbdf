#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/fiber/fd_watch.h"
#include "common/fiber/wait_list.h"
#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet {

namespace clock = common::clock;

// One non-blocking socket descriptor shared by the threads of a connection:
// a reader, a writer, setters and a closer at once.
//
// Every call enters before it touches the descriptor and leaves after. Close
// marks the socket closed and wakes every call waiting in Wait: a fiber through
// a wait list beside its descriptor wait, a plain thread through one eventfd
// per direction, made when a thread first waits there (so a socket of fibers
// costs one descriptor), and fibers' descriptor waits share one epoll
// registration kept for the socket's life. The descriptor and the eventfds
// are closed only when the last call inside has left (the registration is
// removed first), so no thread ever reads a descriptor number that may
// already belong to something else.
// Calls that enter after Close fail with ErrClosed without touching the
// descriptor.
//
// Deadlines are points on the given clock: a timer on that clock marks the
// direction expired and wakes its waiter, so a fake clock drives them in
// tests exactly as the system clock does in production.
class SocketFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd, which must be non-blocking.
  static std::unique_ptr<SocketFD> New(int fd, clock::Clock& clk);
  ~SocketFD();
  SocketFD(const SocketFD&) = delete;
  SocketFD& operator=(const SocketFD&) = delete;

  // A call inside the socket; false when the socket is closed.
  class Use {
   public:
    explicit Use(SocketFD* s) : s_(s), ok_(s->Enter()) {}
    ~Use() {
      if (ok_) s_->Leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    SocketFD* s_;
    bool ok_;
  };

  // The descriptor; only valid inside a Use.
  int fd() const { return fd_; }

  // Inside a Use: nullptr once fd has `events` (POLLIN, POLLOUT), ErrClosed
  // after Close, ErrDeadline once the direction's deadline has passed; a
  // system error when no eventfd can be made.
  error Wait(Dir d, short events);
  // On a fiber, inside a Use, for a connect in progress: the events seen once
  // the socket is writable, 0 once done can be taken, the fiber's timed-out
  // error at the deadline (on the fiber's clock). The wait takes the socket's
  // lasting registration, which its reads and writes keep.
  Result<std::uint32_t> WaitConnect(common::signal::Waitable& done,
                                    clock::TimePoint deadline = clock::TimePoint::max());
  // A stream socket's read that returned less than it asked for took all the
  // socket held, and a socket just connected has had nothing read: the next
  // read may wait before it tries, and save the call that would only find
  // nothing (readiness is edge-triggered, so data that came meanwhile has
  // raised an edge of its own, and a registration made later finds it).
  // An end of stream or an error that came with the last data stays
  // readable without an edge: then the read tries first.
  void SetDrained() { drained_.store(true, std::memory_order_relaxed); }
  bool TakeDrained() {
    return drained_.exchange(false, std::memory_order_relaxed) && !watch_.HungUp();
  }
  // Before any wait: the fibers of the given number of workers read (accept)
  // at once, each worker's through its own registration, so that a
  // connection wakes one of them and its fibers start where it was taken.
  // A fiber past the count, or of another runtime, waits as before.
  void ReadOnWorkers(std::size_t workers);
  // With no wait in progress: the next wait registers the socket with the
  // calling fiber's worker (FdWatch::Rehome).
  void Rehome();
  // ErrDeadline when the direction's deadline has passed, else nullptr.
  error Expired(Dir d) const;

  // TimePoint{} clears the deadline; a point already passed expires at once.
  error SetDeadline(Dir d, clock::TimePoint t);
  // Wakes every waiter; ErrClosed when already closed.
  error Close();
  bool closed() const { return (state_.load(std::memory_order_seq_cst) & kClosed) != 0; }

 private:
  // Per direction: the eventfd its waiter polls, the expiry flag and the
  // generation that keeps a late timer of an old deadline from expiring a
  // new one. Shared with the timer callbacks, so a callback that runs late
  // never touches freed memory or a closed descriptor.
  //
  // Close and an expiring timer publish their flag, then signal the eventfd
  // if there is one; a waiter publishes its new eventfd, then reads the
  // flags. Both sides are sequentially consistent, so at least one of them
  // sees the other and no wake-up is lost.
  struct Deadline {
    ~Deadline();
    // The eventfd, made on first use; -1 when the system refuses one.
    int Efd();
    void Signal();
    void Drain() const;
    std::atomic<int> efd{-1};
    common::fiber::detail::WaitList fibers;  // fibers waiting in this direction
    tivane::platform::sync::Mutex mu;  // expiry against reset
    std::uint64_t gen GUARDED_BY(mu) = 0;
    std::atomic<bool> expired{false};
    // The deadline in clock ticks, 0 for none. Its timer is armed only once a
    // call waits: most deadlines pass unused (a close's bounded last write),
    // and a timer may cost the clock's thread a wake-up. Until then Expired
    // compares it with the clock.
    std::atomic<clock::TimePoint::rep> due{0};
    std::atomic<int> waiting{0};          // calls in Wait in this direction
    std::atomic<bool> armed{false};       // timer is set; written under setter_mu_
    // Set and reset under SocketFD::setter_mu_, which a Deadline, shared
    // with the timer's callback, cannot name.
    std::unique_ptr<clock::Timer> timer;
  };

  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  SocketFD(int fd, clock::Clock& clk);
  error WaitOnFiber(Dir d, short events, bool own_deadline);
  // Arms the direction's timer for its deadline, if it has one and no timer
  // yet; setter_mu_ held.
  void ArmLocked(const std::shared_ptr<Deadline>& dl) REQUIRES(setter_mu_);
  void StopLocked(Deadline& dl) REQUIRES(setter_mu_);
  bool Enter();
  void Leave();
  // Closes the descriptors once: after Close, when nobody is inside.
  void Release();

  const int fd_;
  clock::Clock& clock_;
  common::fiber::detail::FdWatch watch_;
  // ReadOnWorkers' watches, by worker index; fixed before any wait.
  std::vector<std::unique_ptr<common::fiber::detail::FdWatch>> worker_reads_;
  std::shared_ptr<Deadline> dl_[2];
  std::atomic<std::uint64_t> state_{0};  // kClosed | number of calls inside
  std::atomic<bool> released_{false};
  std::atomic<bool> drained_{false};
  tivane::platform::sync::Mutex setter_mu_;  // one deadline change at a time; never taken by timers
};

}  // namespace korrin::transport::internet

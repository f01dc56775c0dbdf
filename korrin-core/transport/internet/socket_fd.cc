#include "transport/internet/socket_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet {

namespace net = common::net;

SocketFD::Deadline::~Deadline() {
  if (int fd = efd.load(std::memory_order_acquire); fd >= 0) ::close(fd);
}

int SocketFD::Deadline::Efd() {
  int fd = efd.load(std::memory_order_seq_cst);
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  // Two waiters of one direction may race here; one eventfd wins.
  if (!efd.compare_exchange_strong(fd, made, std::memory_order_seq_cst)) {
    ::close(made);
    return fd;
  }
  return made;
}

void SocketFD::Deadline::Signal() {
  // Fibers check the flags under the list's lock, after which this wakes them.
  fibers.WakeAll([] {});
  int fd = efd.load(std::memory_order_seq_cst);
  if (fd < 0) return;  // no thread has waited: a later one sees the flag
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; EAGAIN would mean it is already set.
  (void)!::write(fd, &one, sizeof one);
}

void SocketFD::Deadline::Drain() const {
  int fd = efd.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

SocketFD::SocketFD(int fd, clock::Clock& clk) : fd_(fd), clock_(clk) {
  for (auto& d : dl_) d = std::make_shared<Deadline>();
}

std::unique_ptr<SocketFD> SocketFD::New(int fd, clock::Clock& clk) {
  return std::unique_ptr<SocketFD>(new SocketFD(fd, clk));
}

SocketFD::~SocketFD() {
  // Nobody can be inside: callers hold the owner while they are.
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  Release();
}

bool SocketFD::Enter() {
  std::uint64_t v = state_.fetch_add(1, std::memory_order_acquire);
  if (v & kClosed) {
    Leave();
    return false;
  }
  return true;
}

void SocketFD::Leave() {
  std::uint64_t v = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v == kClosed) Release();
}

void SocketFD::Rehome() {
  Use u(this);
  if (u) watch_.Rehome(fd_);
}

void SocketFD::Release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  {
    tivane::platform::sync::MutexLock lock(setter_mu_);
    for (auto& d : dl_) {
      if (d) StopLocked(*d);
    }
  }
  watch_.Release(fd_);
  for (auto& w : worker_reads_) w->Release(fd_);
  ::close(fd_);
  // The eventfds close with their Deadline records, after any late timer.
  for (auto& d : dl_) d.reset();
}

void SocketFD::ReadOnWorkers(std::size_t workers) {
  worker_reads_.clear();
  for (std::size_t i = 0; i < workers; ++i)
    worker_reads_.push_back(std::make_unique<common::fiber::detail::FdWatch>(true));
}

error SocketFD::Expired(Dir d) const {
  const Deadline& dl = *dl_[d];
  if (dl.expired.load(std::memory_order_seq_cst)) return net::ErrDeadline();
  clock::TimePoint::rep due = dl.due.load(std::memory_order_seq_cst);
  if (due != 0 && clock_.Now().time_since_epoch().count() >= due) return net::ErrDeadline();
  return nullptr;
}

error SocketFD::Wait(Dir d, short events) {
  Deadline& dl = *dl_[d];
  // Counted before the deadline is read, and SetDeadline stores it before it
  // reads the count: one of the two arms the timer for this wait.
  dl.waiting.fetch_add(1, std::memory_order_seq_cst);
  struct Left {
    Deadline& dl;
    ~Left() { dl.waiting.fetch_sub(1, std::memory_order_seq_cst); }
  } left{dl};
  const bool on_fiber = common::fiber::detail::CurrentFiber() != nullptr;
  // On the system clock a fiber of a steady runtime keeps the deadline on its
  // worker's own timers, armed and cancelled within the wait: no timer on the
  // clock's thread, whose lock every worker shares and whose wake-up is a
  // context switch.
  const bool own_deadline =
      on_fiber && &clock_ == &clock::System() && common::fiber::OnSteadyFiber();
  if (!own_deadline && dl.due.load(std::memory_order_seq_cst) != 0 &&
      !dl.armed.load(std::memory_order_acquire)) {
    tivane::platform::sync::MutexLock lock(setter_mu_);
    ArmLocked(dl_[d]);
  }
  if (on_fiber) return WaitOnFiber(d, events, own_deadline);
  int efd = dl_[d]->Efd();
  if (efd < 0) return SystemError("eventfd", errno);
  for (;;) {
    // After the eventfd is published: a Close or expiry from now on signals it.
    if (closed()) return net::ErrClosed();
    if (error e = Expired(d)) return e;
    pollfd fds[2] = {{fd_, events, 0}, {efd, POLLIN, 0}};
    int n = tivane::platform::sync::Poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (closed()) return net::ErrClosed();
    if (error e = Expired(d)) return e;
    // Errors and hang-ups count as ready: the next system call reports them.
    if (fds[0].revents) return nullptr;
  }
}

// No eventfd: the wait on the descriptor also ends by a Signal of the
// direction's list, which comes after the flag it checks is set. With
// own_deadline the wait itself ends at the deadline read on each turn; a
// deadline set earlier while it waits arms the clock's timer (SetDeadline),
// which signals the list.
error SocketFD::WaitOnFiber(Dir d, short events, bool own_deadline) {
  struct Flags {
    const SocketFD* s;
    const Deadline* dl;
  } flags{this, dl_[d].get()};
  auto raised = [](const void* p) {
    const auto* f = static_cast<const Flags*>(p);
    return f->s->closed() || f->dl->expired.load(std::memory_order_seq_cst);
  };
  for (;;) {
    if (closed()) return net::ErrClosed();
    if (error e = Expired(d)) return e;
    clock::TimePoint deadline = common::fiber::kNoDeadline;
    if (own_deadline) {
      if (clock::TimePoint::rep due = dl_[d]->due.load(std::memory_order_seq_cst); due != 0)
        deadline = clock::TimePoint(clock::Duration(due));
    }
    common::fiber::detail::FdWatch* watch = &watch_;
    if (d == kRead && !worker_reads_.empty()) {
      const std::size_t i = common::fiber::CurrentWorkerIndex().value_or(0);
      if (i < worker_reads_.size()) watch = worker_reads_[i].get();
    }
    auto r = watch->Wait(
        fd_,
        d == kRead ? common::fiber::detail::FdWatch::kRead : common::fiber::detail::FdWatch::kWrite,
        static_cast<std::uint16_t>(events), dl_[d]->fibers, raised, &flags, deadline);
    if (!r.ok()) {
      // A deadline moved later while the wait ran: the next turn waits for it.
      if (Is(r.err(), common::fiber::ErrTimedOut())) continue;
      return r.err();
    }
    if (closed()) return net::ErrClosed();
    if (error e = Expired(d)) return e;
    // Errors and hang-ups count as ready: the next system call reports them.
    if (*r != 0) return nullptr;
  }
}

Result<std::uint32_t> SocketFD::WaitConnect(common::signal::Waitable& done,
                                            clock::TimePoint deadline) {
  return common::signal::WaitFdOr(fd_, POLLOUT, done, &watch_, deadline);
}

void SocketFD::StopLocked(Deadline& dl) {
  if (!dl.timer) return;
  dl.timer->Stop();
  dl.timer.reset();
  dl.armed.store(false, std::memory_order_release);
}

void SocketFD::ArmLocked(const std::shared_ptr<Deadline>& dl) {
  if (dl->timer) return;
  clock::TimePoint::rep due = dl->due.load(std::memory_order_seq_cst);
  if (due == 0) return;
  std::uint64_t gen;
  {
    tivane::platform::sync::MutexLock g(dl->mu);
    gen = dl->gen;
  }
  clock::Duration left = clock::TimePoint(clock::Duration(due)) - clock_.Now();
  if (left <= clock::Duration::zero()) {
    tivane::platform::sync::MutexLock g(dl->mu);
    dl->expired.store(true, std::memory_order_seq_cst);
    dl->Signal();
    return;
  }
  std::weak_ptr<Deadline> weak = dl;
  dl->timer = clock_.AfterFunc(left, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    tivane::platform::sync::MutexLock g(s->mu);
    if (s->gen != gen) return;
    s->expired.store(true, std::memory_order_seq_cst);
    s->Signal();
  });
  dl->armed.store(true, std::memory_order_release);
}

error SocketFD::SetDeadline(Dir d, clock::TimePoint t) {
  Use use(this);
  if (!use) return net::ErrClosed();
  tivane::platform::sync::MutexLock lock(setter_mu_);
  std::shared_ptr<Deadline> dl = dl_[d];
  StopLocked(*dl);
  {
    tivane::platform::sync::MutexLock g(dl->mu);
    ++dl->gen;
    dl->due.store(t == clock::TimePoint{} ? 0 : t.time_since_epoch().count(),
                  std::memory_order_seq_cst);
    dl->expired.store(false, std::memory_order_seq_cst);
    dl->Drain();
    // A Close that signalled before the drain must still be seen.
    if (closed()) dl->Signal();
  }
  if (t == clock::TimePoint{}) return nullptr;
  // A call already waiting needs the timer now; later ones arm it themselves.
  if (t <= clock_.Now() || dl->waiting.load(std::memory_order_seq_cst) > 0) ArmLocked(dl);
  return nullptr;
}

error SocketFD::Close() {
  state_.fetch_add(1, std::memory_order_acquire);  // hold the descriptors while waking
  std::uint64_t prev = state_.fetch_or(kClosed, std::memory_order_seq_cst);
  if (!(prev & kClosed)) {
    for (auto& d : dl_) d->Signal();
  }
  Leave();
  return (prev & kClosed) ? net::ErrClosed() : nullptr;
}

}  // namespace korrin::transport::internet

#include "common/fiber/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fiber/worker.h"

namespace korrin::common::fiber {

const error& ErrInterrupted() {
  static const error* const e = new error(MakeError("fiber interrupted"));
  return *e;
}

const error& ErrTimedOut() {
  static const error* const e = new error(MakeError(ErrorCode::kTimeout, "fiber wait timed out"));
  return *e;
}

namespace {

error ReasonError(detail::WakeReason r) {
  switch (r) {
    case detail::WakeReason::kWoken:
      return nullptr;
    case detail::WakeReason::kTimedOut:
      return ErrTimedOut();
    case detail::WakeReason::kInterrupted:
      break;
  }
  return ErrInterrupted();
}

Result<std::uint32_t> PollFd(int fd, std::uint32_t events, TimePoint deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left < Duration::zero()) left = Duration::zero();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
    }
    pollfd p{fd, static_cast<short>(events), 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (n == 0) {
      if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)
        return ErrTimedOut();
      continue;
    }
    if ((p.revents & POLLNVAL) != 0) return SystemError("poll", EBADF);
    return static_cast<std::uint32_t>(static_cast<unsigned short>(p.revents));
  }
}

}  // namespace

TimePoint Now() {
  detail::Fiber* f = detail::CurrentFiber();
  return f != nullptr ? f->worker->Now() : std::chrono::steady_clock::now();
}

Result<std::uint32_t> WaitFd(int fd, std::uint32_t events, TimePoint deadline) {
  detail::Fiber* f = detail::CurrentFiber();
  if (f == nullptr) return PollFd(fd, events, deadline);
  const int ep = f->worker->Epoll();
  detail::FdWaiter waiter;
  waiter.fiber = f;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = &waiter;
  int watched = fd;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    if (err == EPERM) return events & (EPOLLIN | EPOLLOUT);
    if (err != EEXIST) return SystemError("epoll_ctl", err);
    // Another fiber of this worker waits on the same descriptor: a duplicate
    // is a registration of its own.
    watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return SystemError("dup", errno);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, watched, &ev) != 0) {
      err = errno;
      ::close(watched);
      return SystemError("epoll_ctl", err);
    }
  }
  // Published after the registration: only this worker reads its events, and
  // not before the fiber has switched out.
  waiter.word = detail::BeginWait(f, true);
  detail::WakeReason r = detail::Suspend(f, waiter.word, deadline);
  // Removed before any close: epoll keeps a registration while the open file
  // lives, whichever descriptor named it.
  ::epoll_ctl(ep, EPOLL_CTL_DEL, watched, nullptr);
  if (watched != fd) ::close(watched);
  if (r != detail::WakeReason::kWoken) return ReasonError(r);
  return waiter.events;
}

error SleepUntil(TimePoint deadline) {
  detail::Fiber* f = detail::CurrentFiber();
  if (f == nullptr) {
    std::this_thread::sleep_until(deadline);
    return nullptr;
  }
  // Nothing else wakes this wait: it ends at its deadline or by an interrupt.
  detail::WakeReason r = detail::Suspend(f, detail::BeginWait(f, true), deadline);
  return r == detail::WakeReason::kTimedOut ? nullptr : ReasonError(r);
}

void Event::Set() {
  waiters_.WakeAll([this] {
    set_ = true;
    set_flag_.store(true, std::memory_order_release);
  });
}

error Event::Wait(TimePoint deadline) {
  return ReasonError(waiters_.Wait([this] { return set_; }, deadline, true));
}

void Parker::Unpark() {
  waiters_.WakeAll([this] { permit_ = true; });
}

error Parker::Park(TimePoint deadline) {
  bool took = false;
  auto take = [&] {
    if (permit_) {
      permit_ = false;
      took = true;
    }
    return took;
  };
  for (;;) {
    detail::WakeReason r = waiters_.Wait(take, deadline, true);
    if (took) return nullptr;
    // Woken by an Unpark: the next turn takes its permit under the lock.
    if (r == detail::WakeReason::kWoken) continue;
    // A permit that raced the time-out or interrupt is taken, not left behind.
    waiters_.WithLock(take);
    return took ? nullptr : ReasonError(r);
  }
}

}  // namespace korrin::common::fiber

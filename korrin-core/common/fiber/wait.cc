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

namespace detail {

namespace {

// A wait list that may end a descriptor wait too, with its condition.
struct AlsoList {
  WaitList* list = nullptr;
  bool (*ready)(const void*) = nullptr;
  const void* arg = nullptr;
};

Result<int> WaitFdsAnd(pollfd* fds, std::size_t n, TimePoint deadline, bool interruptible,
                       const AlsoList& also);

}  // namespace

Result<int> WaitFds(pollfd* fds, std::size_t n, TimePoint deadline, bool interruptible) {
  return WaitFdsAnd(fds, n, deadline, interruptible, AlsoList{});
}

Result<std::uint32_t> WaitFdOrList(int fd, std::uint32_t events, WaitList& list,
                                   bool (*ready)(const void*), const void* arg,
                                   TimePoint deadline) {
  pollfd p{fd, static_cast<short>(events), 0};
  Result<int> r = WaitFdsAnd(&p, 1, deadline, false, AlsoList{&list, ready, arg});
  if (!r.ok()) return r.err();
  if ((p.revents & POLLNVAL) != 0) return SystemError("poll", EBADF);
  return static_cast<std::uint32_t>(static_cast<unsigned short>(p.revents));
}

namespace {

// One epoll registration per descriptor, all naming the same wait; the first
// event claims it. Each is removed before the call returns.
Result<int> WaitFdsAnd(pollfd* fds, std::size_t n, TimePoint deadline, bool interruptible,
                       const AlsoList& also) {
  Fiber* f = CurrentFiber();
  const int ep = f->worker->Epoll();
  constexpr std::size_t kMax = 8;
  if (n > kMax) return SystemError("epoll_ctl", EINVAL);
  FdWaiter waiters[kMax];
  int watched[kMax];
  std::size_t added = 0;
  int always_ready = 0;
  error failed;
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    watched[i] = -1;
    if (fds[i].fd < 0) continue;
    waiters[i].fiber = f;
    epoll_event ev{};
    ev.events = static_cast<std::uint16_t>(fds[i].events) | EPOLLONESHOT;
    ev.data.ptr = &waiters[i];
    int fd = fds[i].fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      if (err == EPERM) {
        // A regular file: always ready, as poll has it.
        fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
        ++always_ready;
        continue;
      }
      if (err == EBADF) {
        fds[i].revents = POLLNVAL;
        ++always_ready;
        continue;
      }
      if (err != EEXIST) {
        failed = SystemError("epoll_ctl", err);
        break;
      }
      // Another fiber of this worker waits on the same descriptor: a duplicate
      // is a registration of its own.
      fd = ::fcntl(fds[i].fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        failed = SystemError("dup", errno);
        break;
      }
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        failed = SystemError("epoll_ctl", errno);
        ::close(fd);
        break;
      }
    }
    watched[i] = fd;
    ++added;
  }
  WakeReason r = WakeReason::kWoken;
  WaitList::Node node;
  if (!failed && always_ready == 0 && added > 0) {
    // Published after the registrations: only this worker reads its events,
    // and not before the fiber has switched out.
    std::uint64_t word = 0;
    const bool wait = also.list == nullptr
                          ? (word = BeginWait(f, interruptible), true)
                          : also.list->LinkUnlessReady(
                                node, f, [&] { return also.ready(also.arg); },
                                [&] { return word = BeginWait(f, interruptible); });
    if (wait) {
      for (std::size_t i = 0; i < n; ++i) waiters[i].word = word;
      r = Suspend(f, word, deadline);
    }
  } else if (!failed && added == 0 && always_ready == 0) {
    r = Suspend(f, BeginWait(f, interruptible), deadline);
  }
  if (also.list != nullptr) also.list->Remove(node);
  int ready = always_ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (watched[i] < 0) continue;
    // Removed before any close: epoll keeps a registration while the open
    // file lives, whichever descriptor named it.
    ::epoll_ctl(ep, EPOLL_CTL_DEL, watched[i], nullptr);
    if (watched[i] != fds[i].fd) ::close(watched[i]);
    if (waiters[i].events != 0) {
      fds[i].revents = static_cast<short>(waiters[i].events);
      ++ready;
    }
  }
  if (failed) return failed;
  if (ready > 0) return ready;
  if (r == WakeReason::kWoken) return 0;
  return ReasonError(r);
}

}  // namespace
}  // namespace detail

Result<std::uint32_t> WaitFd(int fd, std::uint32_t events, TimePoint deadline) {
  if (detail::CurrentFiber() == nullptr) return PollFd(fd, events, deadline);
  pollfd p{fd, static_cast<short>(events), 0};
  Result<int> r = detail::WaitFds(&p, 1, deadline, true);
  if (!r.ok()) return r.err();
  if ((p.revents & POLLNVAL) != 0) return SystemError("poll", EBADF);
  return static_cast<std::uint32_t>(static_cast<unsigned short>(p.revents));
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
  waiters_.WakeAll([this]() REQUIRES(waiters_) {
    set_ = true;
    set_flag_.store(true, std::memory_order_release);
  });
}

error Event::Wait(TimePoint deadline) {
  return ReasonError(waiters_.Wait([this]() REQUIRES(waiters_) { return set_; }, deadline, true));
}

void Parker::Unpark() {
  waiters_.WakeAll([this]() REQUIRES(waiters_) { permit_ = true; });
}

error Parker::Park(TimePoint deadline) {
  bool took = false;
  auto take = [&]() REQUIRES(waiters_) {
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

#include "transport/internet/socket_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/net/conn.h"

namespace korrin::transport::internet {

namespace net = common::net;

SocketFD::Deadline::~Deadline() {
  if (efd >= 0) ::close(efd);
}

void SocketFD::Deadline::Signal() const {
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; EAGAIN would mean it is already set.
  (void)!::write(efd, &one, sizeof one);
}

void SocketFD::Deadline::Drain() const {
  std::uint64_t v;
  (void)!::read(efd, &v, sizeof v);
}

Result<std::unique_ptr<SocketFD>> SocketFD::New(int fd, clock::Clock& clk) {
  std::unique_ptr<SocketFD> s(new SocketFD(fd, clk));
  for (auto& d : s->dl_) {
    d = std::make_shared<Deadline>();
    d->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->efd < 0) {
      int e = errno;
      return SystemError("eventfd", e);  // ~SocketFD closes fd and what was made
    }
  }
  return s;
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

void SocketFD::Release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(setter_mu_);
    for (auto& d : dl_) {
      if (d && d->timer) {
        d->timer->Stop();
        d->timer.reset();
      }
    }
  }
  ::close(fd_);
  // The eventfds close with their Deadline records, after any late timer.
  for (auto& d : dl_) d.reset();
}

error SocketFD::Expired(Dir d) const {
  return dl_[d]->expired.load(std::memory_order_acquire) ? net::ErrDeadline() : nullptr;
}

error SocketFD::Wait(Dir d, short events) {
  Deadline& dl = *dl_[d];
  for (;;) {
    if (closed()) return net::ErrClosed();
    if (error e = Expired(d)) return e;
    pollfd fds[2] = {{fd_, events, 0}, {dl.efd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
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

error SocketFD::SetDeadline(Dir d, clock::TimePoint t) {
  Use use(this);
  if (!use) return net::ErrClosed();
  std::lock_guard lock(setter_mu_);
  std::shared_ptr<Deadline> dl = dl_[d];
  if (dl->timer) {
    dl->timer->Stop();
    dl->timer.reset();
  }
  std::uint64_t gen;
  {
    std::lock_guard g(dl->mu);
    gen = ++dl->gen;
    dl->expired.store(false, std::memory_order_release);
    dl->Drain();
    // A Close that signalled before the drain must still be seen.
    if (closed()) dl->Signal();
  }
  if (t == clock::TimePoint{}) return nullptr;
  clock::Duration left = t - clock_.Now();
  if (left <= clock::Duration::zero()) {
    std::lock_guard g(dl->mu);
    dl->expired.store(true, std::memory_order_release);
    dl->Signal();
    return nullptr;
  }
  std::weak_ptr<Deadline> weak = dl;
  dl->timer = clock_.AfterFunc(left, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard g(s->mu);
    if (s->gen != gen) return;
    s->expired.store(true, std::memory_order_release);
    s->Signal();
  });
  return nullptr;
}

error SocketFD::Close() {
  state_.fetch_add(1, std::memory_order_acquire);  // hold the descriptors while waking
  std::uint64_t prev = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (!(prev & kClosed)) {
    for (auto& d : dl_) d->Signal();
  }
  Leave();
  return (prev & kClosed) ? net::ErrClosed() : nullptr;
}

}  // namespace korrin::transport::internet

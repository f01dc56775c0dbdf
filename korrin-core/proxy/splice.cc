#include "proxy/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/buf/reader.h"
#include "common/errors/errors.h"
#include "common/net/raw_conn.h"
#include "common/signal/waitable.h"

namespace korrin::proxy {
namespace {

namespace errors = common::errors;
namespace net = common::net;

constexpr common::context::Key<std::shared_ptr<SpliceHandoff>> kHandoff{"vless splice handoff"};
// What one splice call takes off the socket at most: the pipe's size.
constexpr int kPipeBytes = 1 << 20;
// Short answers end before a hand-over (a pipe, a wait for the VLESS side)
// pays for itself: only a flow past this much splices.
constexpr std::int64_t kSpliceAfter = 256 << 10;

net::RawConn* RawOf(net::Conn& c) {
  auto* s = dynamic_cast<net::SyscallConn*>(&c);
  return s ? &s->Raw() : nullptr;
}

// A pipe for the bytes between the two sockets, closed with the copy.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

}  // namespace

void SpliceHandoff::Drained(std::int64_t taken, std::shared_ptr<net::Conn> raw) {
  if (raw) {
    std::lock_guard lock(mu_);
    if (!raw_) raw_ = std::move(raw);
  }
  taken_.store(taken);
  const std::int64_t want = target_.load();
  if (want >= 0 && taken >= want) reached_->Close();
}

void SpliceHandoff::Abandon() {
  abandoned_.store(true);
  reached_->Close();
}

std::shared_ptr<net::Conn> SpliceHandoff::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

bool SpliceHandoff::WaitDrained(std::int64_t pushed, const Context& ctx) {
  // Both sides store before they load: one of them sees the other's count.
  target_.store(pushed);
  if (taken_.load() < pushed) common::signal::Select({reached_.get(), &ctx.Done()});
  return !abandoned_.load() && taken_.load() >= pushed && Raw() != nullptr;
}

Context WithSpliceHandoff(const Context& ctx, std::shared_ptr<SpliceHandoff> h) {
  return ctx.WithValue(kHandoff, std::move(h));
}

std::shared_ptr<SpliceHandoff> SpliceHandoffFromContext(const Context& ctx) {
  const auto* h = ctx.Value(kHandoff);
  return h ? *h : nullptr;
}

error CopyThenSplice(const Context& ctx, SpliceHandoff& h, const std::shared_ptr<net::Conn>& src,
                     common::buf::Writer& w, common::signal::ActivityUpdater* timer,
                     const std::shared_ptr<common::stats::Counter>& counter) {
  auto r = common::buf::NewReader(src);
  std::int64_t pushed = 0;
  bool watch = RawOf(*src) != nullptr;
  for (;;) {
    if (auto dst = watch && pushed >= kSpliceAfter ? h.Raw() : nullptr) {
      watch = false;
      if (RawOf(*dst) && h.WaitDrained(pushed, ctx)) {
        std::int64_t moved = 0;
        error e = SpliceConns(*src, *h.Raw(), timer, counter, moved);
        h.AddSpliced(moved);
        return e;
      }
    }
    auto res = r->ReadMultiBuffer();
    if (!res.mb.IsEmpty()) {
      const std::int64_t n = res.mb.Len();
      if (timer) timer->Update();
      if (counter) counter->Add(n);
      pushed += n;
      if (error e = w.WriteMultiBuffer(std::move(res.mb))) return e;
    }
    if (res.err) return errors::Cause(res.err) == io::ErrEOF() ? nullptr : res.err;
  }
}

error SpliceConns(net::Conn& src, net::Conn& dst, common::signal::ActivityUpdater* timer,
                  const std::shared_ptr<common::stats::Counter>& counter, std::int64_t& moved) {
  net::RawConn* in = RawOf(src);
  net::RawConn* out = RawOf(dst);
  if (!in || !out) return errors::New("splice needs two sockets");
  Pipe p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) return SystemError("pipe2", errno);
  // A larger pipe takes more of a fast socket at a time; the default is kept where it is refused.
  (void)::fcntl(p.fd[1], F_SETPIPE_SZ, kPipeBytes);
  for (;;) {
    ssize_t n = 0;
    int failed = 0;
    // The pipe is empty here: a splice that would block waits for the socket.
    error e = in->Read([&](int fd) {
      n = ::splice(fd, nullptr, p.fd[1], nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) failed = errno;
      return true;
    });
    if (e) return e;
    if (failed) return SystemError("splice", failed);
    if (n == 0) return nullptr;
    if (timer) timer->Update();
    if (counter) counter->Add(n);
    while (n > 0) {
      ssize_t m = 0;
      e = out->Write([&](int fd) {
        m = ::splice(p.fd[0], nullptr, fd, nullptr, static_cast<std::size_t>(n),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (m < 0) failed = errno;
        return true;
      });
      if (e) return e;
      if (failed) return SystemError("splice", failed);
      n -= m;
      moved += m;
    }
  }
}

}  // namespace korrin::proxy

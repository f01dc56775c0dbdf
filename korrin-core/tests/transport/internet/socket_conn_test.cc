#include "transport/internet/socket_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/readv_reader.h"
#include "common/buf/writer.h"
#include "common/clock/fake_clock.h"
#include "common/fiber/runtime.h"
#include "testutil/buf_util.h"
#include "transport/internet/socket_listener.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FdOpen;
using testing::kPrompt;
using testing::OpenFds;
using testing::Ready;
namespace buf = common::buf;

// Our end of a Unix stream pair as a SocketConn on the given clock, and the
// peer's plain descriptor.
struct Pair {
  explicit Pair(clock::Clock& clk = clock::System()) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto c = SocketConn::New(sv[0], net::SocketAddr::Kind::Unix, clk);
    EXPECT_TRUE(c.ok());
    conn = *c;
    peer = sv[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  // Our descriptor number, read through the raw access.
  int Fd() {
    int fd = -1;
    EXPECT_EQ(conn->SyscallConn().Control([&](int f) { fd = f; }), nullptr);
    return fd;
  }
  std::shared_ptr<SocketConn> conn;
  int peer = -1;
};

io::IOResult ReadSome(net::Conn& c) {
  std::uint8_t buf[64];
  return c.Read(buf);
}

TEST(SocketConn, CloseWakesABlockedReaderAndWriter) {
  Pair p;
  int sndbuf = 4096;
  ASSERT_EQ(p.conn->SyscallConn().Control([&](int fd) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  }), nullptr);
  auto reader = std::async(std::launch::async, [&] { return ReadSome(*p.conn); });
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> big(8 << 20);
    return p.conn->Write(big);  // far more than the pair buffers
  });
  EXPECT_FALSE(Ready(reader, 100ms));
  EXPECT_FALSE(Ready(writer, 100ms));
  ASSERT_EQ(p.conn->Close(), nullptr);
  ASSERT_TRUE(Ready(reader));
  ASSERT_TRUE(Ready(writer));
  EXPECT_EQ(reader.get().err, net::ErrClosed());
  io::IOResult w = writer.get();
  EXPECT_EQ(w.err, net::ErrClosed());
  EXPECT_LT(w.n, std::size_t{8} << 20);
  EXPECT_EQ(p.conn->Close(), net::ErrClosed());
  EXPECT_EQ(ReadSome(*p.conn).err, net::ErrClosed());
}

// Fibers wait on the socket alone: an expiring deadline and Close wake them
// through the socket's own wait lists, and no wake-up descriptor is made.
TEST(SocketConn, FibersWakeOnDeadlineAndCloseWithoutAWakeDescriptor) {
  clock::FakeClock fake;
  Pair p(fake);
  int sndbuf = 4096;
  ASSERT_EQ(p.conn->SyscallConn().Control(
                [&](int fd) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf); }),
            nullptr);
  common::fiber::Runtime rt({.workers = 2});
  const int fds = OpenFds();
  auto on_fiber = [&](std::function<io::IOResult()> f) {
    auto done = std::make_shared<std::promise<io::IOResult>>();
    auto fut = done->get_future();
    EXPECT_TRUE(rt.Spawn([f, done] { done->set_value(f()); }).ok());
    return fut;
  };
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 5s), nullptr);
  auto reader = on_fiber([&] { return ReadSome(*p.conn); });
  auto writer = on_fiber([&] {
    std::vector<std::uint8_t> big(8 << 20);
    return p.conn->Write(big);  // far more than the pair buffers
  });
  EXPECT_FALSE(Ready(reader, 100ms));
  EXPECT_FALSE(Ready(writer, 100ms));
  EXPECT_EQ(OpenFds(), fds);
  fake.Advance(5s);
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get().err, net::ErrDeadline());
  EXPECT_FALSE(Ready(writer, 50ms));

  ASSERT_EQ(p.conn->SetReadDeadline({}), nullptr);
  auto again = on_fiber([&] { return ReadSome(*p.conn); });
  EXPECT_FALSE(Ready(again, 100ms));
  ASSERT_EQ(p.conn->Close(), nullptr);
  ASSERT_TRUE(Ready(again));
  ASSERT_TRUE(Ready(writer));
  EXPECT_EQ(again.get().err, net::ErrClosed());
  io::IOResult w = writer.get();
  EXPECT_EQ(w.err, net::ErrClosed());
  EXPECT_LT(w.n, std::size_t{8} << 20);
  EXPECT_EQ(OpenFds(), fds - 1);  // the socket, closed by the last call out
}

// Runs f on a fiber of the given worker; its result comes through the future.
template <class F>
auto OnWorker(common::fiber::Runtime& rt, std::size_t worker, F f) {
  using T = decltype(f());
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  EXPECT_TRUE(rt.SpawnOn(worker, [f, done] { done->set_value(f()); }).ok());
  return fut;
}

// A read on a fiber of the given worker that must wait until the peer writes,
// and then reads what the peer wrote.
void WaitedRead(common::fiber::Runtime& rt, std::size_t worker, Pair& p, char byte) {
  auto reader = OnWorker(rt, worker, [&] {
    std::uint8_t b[8];
    io::IOResult r = p.conn->Read(b);
    return r.err ? std::string("error") : std::string(b, b + r.n);
  });
  EXPECT_FALSE(Ready(reader, 50ms));
  ASSERT_EQ(send(p.peer, &byte, 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get(), std::string(1, byte));
}

// The socket is registered with the epoll of the first worker that waits on
// it; fibers of another worker wait on it in turn, and both keep waking.
TEST(SocketConn, FibersOfTwoWorkersWaitOnOneSocketInTurn) {
  Pair p;
  common::fiber::Runtime rt({.workers = 2});
  const std::size_t order[] = {0, 1, 0, 1, 1, 0, 0};
  char byte = 'a';
  for (std::size_t w : order) {
    SCOPED_TRACE(w);
    WaitedRead(rt, w, p, byte++);
  }
  // A writer that waits on the other worker while a reader waits here.
  int sndbuf = 4096;
  ASSERT_EQ(p.conn->SyscallConn().Control(
                [&](int fd) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf); }),
            nullptr);
  const std::size_t big = 1 << 20;
  auto writer = OnWorker(rt, 1, [&] {
    std::vector<std::uint8_t> data(big, 'w');
    return p.conn->Write(data);
  });
  EXPECT_FALSE(Ready(writer, 50ms));
  WaitedRead(rt, 0, p, 'z');
  std::size_t drained = 0;
  while (drained < big) {
    char b[65536];
    pollfd pf{p.peer, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    ssize_t n = read(p.peer, b, sizeof b);
    ASSERT_GT(n, 0);
    drained += static_cast<std::size_t>(n);
  }
  ASSERT_TRUE(Ready(writer));
  io::IOResult w = writer.get();
  EXPECT_EQ(w.err, nullptr);
  EXPECT_EQ(w.n, big);
}

// Close and an expiring deadline end a fiber's wait both on the worker that
// holds the socket's registration and on another one.
TEST(SocketConn, CloseAndDeadlineEndFiberWaitsOnEitherWorker) {
  struct Case {
    const char* name;
    std::size_t worker;
    bool close;
  } cases[] = {
      {"registered worker, Close", 0, true},
      {"registered worker, deadline", 0, false},
      {"other worker, Close", 1, true},
      {"other worker, deadline", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock fake;
    common::fiber::Runtime rt({.workers = 2});
    const int fds = OpenFds();
    {
      Pair p(fake);
      WaitedRead(rt, 0, p, 'r');  // worker 0 now holds the registration
      if (!c.close) {
        ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 5s), nullptr);
      }
      auto reader = OnWorker(rt, c.worker, [&] { return ReadSome(*p.conn).err; });
      EXPECT_FALSE(Ready(reader, 50ms));
      if (c.close) {
        ASSERT_EQ(p.conn->Close(), nullptr);
      } else {
        fake.Advance(5s);
      }
      ASSERT_TRUE(Ready(reader));
      EXPECT_EQ(reader.get(), c.close ? net::ErrClosed() : net::ErrDeadline());
    }
    EXPECT_EQ(OpenFds(), fds);
  }
}

// A socket whose descriptor number is reused after its Close: what reaches
// the old open file (kept alive by a duplicate) never wakes the new socket's
// waiter. Its read call runs once before the wait and once after its own data.
TEST(SocketConn, ReusedDescriptorNumberGetsNoWakeUpOfTheOldSocket) {
  common::fiber::Runtime rt({.workers = 1});
  auto old = std::make_unique<Pair>();
  const int number = old->Fd();
  WaitedRead(rt, 0, *old, 'o');
  const int dup_fd = dup(number);
  ASSERT_GE(dup_fd, 0);
  const int old_peer = std::exchange(old->peer, -1);
  ASSERT_EQ(old->conn->Close(), nullptr);
  old.reset();

  Pair fresh;
  ASSERT_EQ(fresh.Fd(), number);  // the lowest free number, reused
  std::atomic<int> calls{0};
  auto reader = OnWorker(rt, 0, [&] {
    std::uint8_t b = 0;
    error e = fresh.conn->SyscallConn().Read([&](int fd) {
      calls.fetch_add(1);
      return recv(fd, &b, 1, 0) == 1;
    });
    return e ? '!' : static_cast<char>(b);
  });
  EXPECT_FALSE(Ready(reader, 50ms));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(old_peer, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_FALSE(Ready(reader, 30ms));
  }
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(send(fresh.peer, "n", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get(), 'n');
  EXPECT_EQ(calls.load(), 2);
  close(dup_fd);
  close(old_peer);
}

// Close from a fiber of one worker against a read waiting on another, with
// data racing in: the reader always ends, and nothing is left open.
TEST(SocketConn, ConcurrencyFiberCloseRacesWaitingReader) {
  common::fiber::Runtime rt({.workers = 2});
  const int fds = OpenFds();
  for (int i = 0; i < 100; ++i) {
    Pair p;
    const std::size_t reader_worker = static_cast<std::size_t>(i % 2);
    auto reader = OnWorker(rt, reader_worker, [&] {
      for (;;) {
        if (error e = ReadSome(*p.conn).err) return e;
      }
    });
    auto closer = OnWorker(rt, 1 - reader_worker, [&] {
      for (int k = 0; k < i % 7; ++k) common::fiber::Yield();
      return p.conn->Close();
    });
    (void)send(p.peer, "data", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    ASSERT_TRUE(Ready(closer));
    EXPECT_EQ(closer.get(), nullptr);
    ASSERT_TRUE(Ready(reader));
    EXPECT_EQ(reader.get(), net::ErrClosed());
  }
  EXPECT_EQ(OpenFds(), fds);
}

// The rule that matters most: Close never frees the descriptor under a thread
// still inside a call; the last one out closes it.
TEST(SocketConn, DescriptorStaysOpenUntilTheLastCallLeaves) {
  Pair p;
  const int fd = p.Fd();
  std::latch inside(1), release(1);
  auto user = std::async(std::launch::async, [&] {
    return p.conn->SyscallConn().Control([&](int f) {
      EXPECT_EQ(f, fd);
      inside.count_down();
      release.wait();
      EXPECT_TRUE(FdOpen(f));  // Close has happened meanwhile
    });
  });
  inside.wait();
  ASSERT_EQ(p.conn->Close(), nullptr);
  EXPECT_TRUE(FdOpen(fd));
  // A call after Close does not reach the descriptor.
  bool ran = false;
  EXPECT_EQ(p.conn->SyscallConn().Control([&](int) { ran = true; }), net::ErrClosed());
  EXPECT_FALSE(ran);
  release.count_down();
  ASSERT_TRUE(Ready(user));
  EXPECT_EQ(user.get(), nullptr);
  EXPECT_FALSE(FdOpen(fd));
}

TEST(SocketConn, NoDescriptorLeaks) {
  const int before = OpenFds();
  {
    clock::FakeClock fake;
    auto l = testing::LoopbackListener();
    ASSERT_NE(l, nullptr);
    DefaultSystemDialer dialer(fake);
    for (int i = 0; i < 20; ++i) {
      int idle = testing::OpenSocketFds();
      auto c = dialer.Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
      ASSERT_TRUE(c.ok()) << c.err()->Error();
      // At most the socket, plus a wake-up descriptor only when the connect
      // had to wait (a loaded machine can defer even a loopback handshake).
      // No lower bound: the last round's deferred release may land between
      // the two counts.
      EXPECT_LE(testing::OpenSocketFds() - idle, 2);
      auto a = l->Accept();
      ASSERT_TRUE(a.ok());
      ASSERT_EQ((*c)->SetDeadline(fake.Now() + 1h), nullptr);
      auto reader = std::async(std::launch::async, [&] { return ReadSome(**a); });
      EXPECT_EQ((*c)->Write(Bytes("x")).err, nullptr);
      ASSERT_TRUE(Ready(reader));
      auto blocked = std::async(std::launch::async, [&] { return ReadSome(**a); });
      (void)(*a)->Close();
      ASSERT_TRUE(Ready(blocked));
      (void)(*c)->Close();
    }
    (void)l->Close();
  }
  EXPECT_EQ(OpenFds(), before);
}

// A deadline's timer is armed only once a call waits; one set while a call
// already waits, on a thread or a fiber, still ends that call at its point,
// and one that passes with nobody waiting fails the next call.
TEST(SocketConn, DeadlinesArmTheirTimerForWaitingCalls) {
  struct Case {
    const char* name;
    bool fiber;
    bool set_while_waiting;
  } cases[] = {
      {"thread, set before the wait", false, false},
      {"thread, set while it waits", false, true},
      {"fiber, set before the wait", true, false},
      {"fiber, set while it waits", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock fake;
    common::fiber::Runtime rt({.workers = 1});
    Pair p(fake);
    ASSERT_EQ(p.conn->SetWriteDeadline(fake.Now() + 1s), nullptr);
    EXPECT_EQ(fake.Pending(), 0u);  // nobody waits to write
    fake.Advance(1s);
    EXPECT_EQ(p.conn->Write(Bytes("x")).err, net::ErrDeadline());

    if (!c.set_while_waiting) {
      ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 5s), nullptr);
    }
    auto read = [&] { return ReadSome(*p.conn).err; };
    auto reader = c.fiber ? OnWorker(rt, 0, read) : std::async(std::launch::async, read);
    EXPECT_FALSE(Ready(reader, 50ms));
    if (c.set_while_waiting) {
      ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 5s), nullptr);
    }
    EXPECT_EQ(fake.Pending(), 1u);
    fake.Advance(4s);
    EXPECT_FALSE(Ready(reader, 50ms));
    fake.Advance(1s);
    ASSERT_TRUE(Ready(reader));
    EXPECT_EQ(reader.get(), net::ErrDeadline());
  }
}

// On the system clock a fiber keeps its socket's deadline on its own
// worker's timers: its wait arms nothing on the clock's timer thread, and
// still ends at the deadline, also at one moved while it waits.
TEST(SocketConn, AFiberKeepsItsSocketDeadlineOnItsWorker) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;
    std::chrono::milliseconds moved_to;  // zero: not moved
  } cases[] = {
      {"ends at its deadline", 200ms, 0ms},
      {"moved later while it waits", 100ms, 400ms},
      {"moved earlier while it waits", 10s, 300ms},
  };
  common::fiber::Runtime rt({.workers = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::size_t timers = clock::System().Timers().Size();
    const auto t0 = clock::System().Now();
    ASSERT_EQ(p.conn->SetReadDeadline(t0 + c.first), nullptr);
    auto reader = OnWorker(rt, 0, [&] { return ReadSome(*p.conn).err; });
    EXPECT_FALSE(Ready(reader, 50ms));
    EXPECT_EQ(clock::System().Timers().Size(), timers);
    if (c.moved_to != 0ms) {
      ASSERT_EQ(p.conn->SetReadDeadline(t0 + c.moved_to), nullptr);
    }
    ASSERT_TRUE(Ready(reader));
    EXPECT_EQ(reader.get(), net::ErrDeadline());
    EXPECT_GE(clock::System().Now() - t0, c.moved_to != 0ms ? c.moved_to : c.first);
  }
}

TEST(SocketConn, ReadDeadlineOnAFakeClock) {
  clock::FakeClock fake;
  Pair p(fake);
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 5s), nullptr);
  auto reader = std::async(std::launch::async, [&] { return ReadSome(*p.conn); });
  fake.Advance(4s);
  EXPECT_FALSE(Ready(reader, 100ms));
  fake.Advance(1s);
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get().err, net::ErrDeadline());

  // Passed: fails at once even with data waiting.
  ASSERT_EQ(write(p.peer, "ab", 2), 2);
  EXPECT_EQ(ReadSome(*p.conn).err, net::ErrDeadline());
  // Cleared: the data is there.
  ASSERT_EQ(p.conn->SetReadDeadline({}), nullptr);
  io::IOResult r = ReadSome(*p.conn);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 2u);

  // Moved later while a reader waits: the old point passes without effect.
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 2s), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return ReadSome(*p.conn); });
  EXPECT_FALSE(Ready(waiting, 50ms));
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 10s), nullptr);
  fake.Advance(3s);
  EXPECT_FALSE(Ready(waiting, 100ms));
  // Set in the past: wakes the waiter at once.
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() - 1s), nullptr);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get().err, net::ErrDeadline());
  EXPECT_EQ(fake.Pending(), 0u);
}

TEST(SocketConn, WriteDeadlineReportsWhatWasSent) {
  clock::FakeClock fake;
  Pair p(fake);
  ASSERT_EQ(p.conn->SetWriteDeadline(fake.Now() + 1s), nullptr);
  std::vector<std::uint8_t> big(8 << 20, 'z');
  auto writer = std::async(std::launch::async, [&] { return p.conn->Write(big); });
  EXPECT_FALSE(Ready(writer, 100ms));
  fake.Advance(1s);
  ASSERT_TRUE(Ready(writer));
  io::IOResult w = writer.get();
  EXPECT_EQ(w.err, net::ErrDeadline());
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
  // The read side has no deadline: it still works.
  ASSERT_EQ(write(p.peer, "k", 1), 1);
  EXPECT_EQ(ReadSome(*p.conn).n, 1u);
}

TEST(SocketConn, EndOfStreamHalfCloseAndBrokenPipe) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
  ASSERT_TRUE(c.ok());
  auto a = l->Accept();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->RemoteAddr(), (*c)->LocalAddr());
  EXPECT_EQ((*a)->LocalAddr(), (*c)->RemoteAddr());
  auto* ours = dynamic_cast<SocketConn*>(c->get());
  ASSERT_NE(ours, nullptr);
  ASSERT_EQ((*c)->Write(Bytes("bye")).err, nullptr);
  ASSERT_EQ(ours->CloseWrite(), nullptr);
  EXPECT_EQ(testing::ReadN(**a, 3), "bye");
  EXPECT_EQ(ReadSome(**a).err, io::ErrEOF());
  // The other direction still flows after the half-close.
  ASSERT_EQ((*a)->Write(Bytes("ok")).err, nullptr);
  EXPECT_EQ(testing::ReadN(**c, 2), "ok");
  (void)(*a)->Close();
  EXPECT_EQ(ReadSome(**c).err, io::ErrEOF());
  // Writing on: the kernel resets, then reports the broken pipe; no SIGPIPE.
  error werr;
  for (int i = 0; i < 100 && !werr; ++i) werr = (*c)->Write(Bytes("more")).err;
  ASSERT_NE(werr, nullptr);
  EXPECT_TRUE(ErrnoOf(werr) == EPIPE || ErrnoOf(werr) == ECONNRESET) << werr->Error();
  (void)(*c)->Close();
}

// The buffer readers and writers must reach the descriptor of a real socket
// connection (the dialer's and the listener's), or every copy between two
// sockets moves 8 KiB per system call.
TEST(SocketConn, BufferCopiesReadVectoredAndWriteGathered) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
  ASSERT_TRUE(c.ok());
  auto a = l->Accept();
  ASSERT_TRUE(a.ok());
  std::shared_ptr<buf::Writer> w = buf::NewWriter(*c);
  ASSERT_NE(dynamic_cast<buf::BufferToBytesWriter*>(w.get()), nullptr);
  std::shared_ptr<buf::Reader> r = buf::NewReader(*a);
  ASSERT_NE(dynamic_cast<buf::ReadVReader*>(r.get()), nullptr);

  std::vector<int> sizes(32, buf::BufferSize);
  sizes.push_back(100);
  std::string want;
  buf::MultiBuffer mb;
  for (int n : sizes) {
    buf::MultiBuffer one = korrin::testutil::MakeMB({n});
    want += one.String();
    buf::MergeMulti(mb, one);
  }
  auto writer = std::async(std::launch::async, [&, mb = std::move(mb)]() mutable {
    error e = w->WriteMultiBuffer(std::move(mb));
    (void)dynamic_cast<SocketConn&>(**c).CloseWrite();
    return e;
  });
  std::string got;
  std::int64_t largest = 0;
  for (;;) {
    buf::ReadResult res = r->ReadMultiBuffer();
    largest = std::max<std::int64_t>(largest, res.mb.Len());
    got += res.mb.String();
    if (res.err) {
      EXPECT_EQ(res.err, io::ErrEOF());
      break;
    }
  }
  EXPECT_EQ(writer.get(), nullptr);
  EXPECT_EQ(got, want);
  EXPECT_GT(largest, buf::BufferSize);
  (void)(*c)->Close();
  (void)(*a)->Close();
}

// A read that got less than it asked for left the socket empty, so the next
// one waits before it reads: what came meanwhile is still read at once, a
// read of an empty socket is still woken by the peer's next bytes, and the
// end of the stream still ends it; over TCP and Unix sockets, through the
// plain and the vectored reader, on a thread and on a fiber.
TEST(SocketConn, AReadAfterAShortOneStillSeesWhatCame) {
  for (bool tcp : {false, true}) {
    for (bool vectored : {false, true}) {
      for (bool fiber : {false, true}) {
        SCOPED_TRACE(std::string(tcp ? "tcp" : "unix") + (vectored ? " vectored" : " plain") +
                     (fiber ? " fiber" : " thread"));
        std::shared_ptr<net::Conn> ours, theirs;
        std::unique_ptr<Pair> pair;
        std::shared_ptr<StreamListener> l;
        if (tcp) {
          l = testing::LoopbackListener();
          ASSERT_NE(l, nullptr);
          auto c =
              EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
          ASSERT_TRUE(c.ok());
          auto a = l->Accept();
          ASSERT_TRUE(a.ok());
          ours = *a;
          theirs = *c;
        } else {
          pair = std::make_unique<Pair>();
          ours = pair->conn;
        }
        auto send_peer = [&](const std::string& b) {
          if (theirs) {
            ASSERT_EQ(
                theirs->Write(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()))
                    .err,
                nullptr);
          } else {
            ASSERT_EQ(send(pair->peer, b.data(), b.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(b.size()));
          }
        };
        auto shut_peer = [&] {
          if (theirs) {
            ASSERT_EQ(dynamic_cast<SocketConn&>(*theirs).CloseWrite(), nullptr);
          } else {
            ASSERT_EQ(shutdown(pair->peer, SHUT_WR), 0);
          }
        };
        std::shared_ptr<buf::Reader> mr = buf::NewReader(ours);
        auto read = [&]() -> std::string {
          if (vectored) {
            buf::ReadResult r = mr->ReadMultiBuffer();
            return r.err ? (r.err == io::ErrEOF() ? "EOF" : r.err->Error()) : r.mb.String();
          }
          std::uint8_t b[4096];
          io::IOResult r = ours->Read(b);
          return r.err ? (r.err == io::ErrEOF() ? "EOF" : r.err->Error()) : std::string(b, b + r.n);
        };
        common::fiber::Runtime rt({.workers = 1});
        auto start = [&] {
          if (fiber) return OnWorker(rt, 0, read);
          return std::async(std::launch::async, read);
        };

        send_peer("ab");
        std::this_thread::sleep_for(20ms);
        auto first = start();
        ASSERT_TRUE(Ready(first));
        EXPECT_EQ(first.get(), "ab");
        // Came after the short read, before the next one asked.
        send_peer("cd");
        std::this_thread::sleep_for(20ms);
        auto second = start();
        ASSERT_TRUE(Ready(second));
        EXPECT_EQ(second.get(), "cd");
        // An empty socket: the read waits for the peer.
        auto third = start();
        EXPECT_FALSE(Ready(third, 50ms));
        send_peer("e");
        ASSERT_TRUE(Ready(third));
        EXPECT_EQ(third.get(), "e");
        // More than a read takes: the reads that filled their room leave the
        // rest, which comes without the peer sending more.
        const std::string big(64 << 10, 'f');
        auto sender = std::async(std::launch::async, [&] { send_peer(big); });
        std::string got;
        while (got.size() < big.size()) {
          auto part = start();
          ASSERT_TRUE(Ready(part));
          got += part.get();
        }
        sender.get();
        EXPECT_EQ(got, big);
        auto last = start();
        EXPECT_FALSE(Ready(last, 20ms));
        send_peer("e");
        ASSERT_TRUE(Ready(last));
        EXPECT_EQ(last.get(), "e");
        // The peer's last bytes and its end together, before the read: the
        // end raises no edge after the bytes are read, yet it is seen.
        send_peer("gh");
        shut_peer();
        std::this_thread::sleep_for(20ms);
        auto bytes = start();
        ASSERT_TRUE(Ready(bytes));
        EXPECT_EQ(bytes.get(), "gh");
        auto end = start();
        ASSERT_TRUE(Ready(end));
        EXPECT_EQ(end.get(), "EOF");
        (void)ours->Close();
        if (theirs) (void)theirs->Close();
      }
    }
  }
}

// A dialled socket's first read waits before it tries: a server that speaks
// first is still heard, whether its bytes came before the read or after.
TEST(SocketConn, ADialledSocketHearsAServerThatSpeaksFirst) {
  for (bool fiber : {false, true}) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(fiber ? "fiber" : "thread") + (before ? " before" : " after"));
      auto l = testing::LoopbackListener();
      ASSERT_NE(l, nullptr);
      common::fiber::Runtime rt({.workers = 1});
      auto dial = [&] {
        auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
        return c.ok() ? *c : nullptr;
      };
      std::shared_ptr<net::Conn> c =
          fiber ? OnWorker(rt, 0, dial).get() : std::shared_ptr<net::Conn>(dial());
      ASSERT_NE(c, nullptr);
      auto a = l->Accept();
      ASSERT_TRUE(a.ok());
      // Each end's peer, as the dial and the accept gave it, is the other's.
      EXPECT_EQ(c->RemoteAddr().String(), (*a)->LocalAddr().String());
      EXPECT_EQ((*a)->RemoteAddr().String(), c->LocalAddr().String());
      const std::string banner = "220 ready\r\n";
      auto speak = [&] {
        ASSERT_EQ((*a)->Write(std::span(reinterpret_cast<const std::uint8_t*>(banner.data()),
                                        banner.size()))
                      .err,
                  nullptr);
      };
      if (before) {
        speak();
        std::this_thread::sleep_for(20ms);
      }
      auto read = [&] {
        std::uint8_t b[256];
        io::IOResult r = c->Read(b);
        return r.err ? r.err->Error() : std::string(b, b + r.n);
      };
      auto got = fiber ? OnWorker(rt, 0, read) : std::async(std::launch::async, read);
      if (!before) {
        EXPECT_FALSE(Ready(got, 20ms));
        speak();
      }
      ASSERT_TRUE(Ready(got));
      EXPECT_EQ(got.get(), banner);
      (void)c->Close();
      (void)(*a)->Close();
    }
  }
}

// The vectored reader waits through the connection, so its deadline and
// Close end a blocked read just as they end a plain one.
TEST(SocketConn, VectoredReadKeepsDeadlineAndClose) {
  clock::FakeClock fake;
  Pair p(fake);
  std::shared_ptr<buf::Reader> r = buf::NewReader(p.conn);
  ASSERT_NE(dynamic_cast<buf::ReadVReader*>(r.get()), nullptr);
  ASSERT_EQ(p.conn->SetReadDeadline(fake.Now() + 1s), nullptr);
  auto timed = std::async(std::launch::async, [&] { return r->ReadMultiBuffer(); });
  EXPECT_FALSE(Ready(timed, 100ms));
  fake.Advance(1s);
  ASSERT_TRUE(Ready(timed));
  EXPECT_EQ(timed.get().err, net::ErrDeadline());

  ASSERT_EQ(p.conn->SetReadDeadline({}), nullptr);
  auto blocked = std::async(std::launch::async, [&] { return r->ReadMultiBuffer(); });
  EXPECT_FALSE(Ready(blocked, 100ms));
  ASSERT_EQ(p.conn->Close(), nullptr);
  ASSERT_TRUE(Ready(blocked));
  EXPECT_EQ(blocked.get().err, net::ErrClosed());
}

TEST(SocketConn, ConcurrencyReadWriteCloseRace) {
  for (int i = 0; i < 50; ++i) {
    Pair p;
    std::jthread reader([&] {
      while (!ReadSome(*p.conn).err) {
      }
    });
    std::jthread writer([&] {
      while (!p.conn->Write(Bytes("0123456789")).err) {
      }
    });
    std::jthread peer([&] {
      char buf[4096];
      for (;;) {
        pollfd pf{p.peer, POLLIN, 0};
        (void)poll(&pf, 1, 1000);
        ssize_t n = read(p.peer, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // our side has closed
        (void)send(p.peer, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
    std::jthread deadliner([&] {
      for (int k = 0; k < 20; ++k) (void)p.conn->SetDeadline(clock::System().Now() + 1h);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 5)));
    EXPECT_EQ(p.conn->Close(), nullptr);
  }
}

TEST(SocketPacketConn, DatagramsDeadlinesAndClose) {
  clock::FakeClock fake;
  auto bind_udp = [&] {
    int fd = NewSocket(AF_INET, SOCK_DGRAM, 0);
    net::SocketAddr a =
        net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::LoopbackIPv4().IPView(), 0);
    EXPECT_EQ(bind(fd, a.sockaddr_ptr(), a.sockaddr_len()), 0);
    auto pc = SocketPacketConn::New(fd, fake);
    EXPECT_TRUE(pc.ok());
    return *pc;
  };
  auto a = bind_udp(), b = bind_udp();
  ASSERT_EQ(a->WriteTo(Bytes("hello world"), b->LocalAddr()).err, nullptr);
  std::uint8_t small[5];
  net::ReadFromResult r = b->ReadFrom(small);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 5u);  // cut to the buffer
  EXPECT_EQ(std::string(small, small + 5), "hello");
  EXPECT_EQ(r.addr, a->LocalAddr());

  ASSERT_EQ(b->SetReadDeadline(fake.Now() + 2s), nullptr);
  auto reader = std::async(std::launch::async, [&] { return b->ReadFrom(small).err; });
  EXPECT_FALSE(Ready(reader, 100ms));
  fake.Advance(2s);
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get(), net::ErrDeadline());

  ASSERT_EQ(b->SetReadDeadline({}), nullptr);
  auto blocked = std::async(std::launch::async, [&] { return b->ReadFrom(small).err; });
  EXPECT_FALSE(Ready(blocked, 100ms));
  ASSERT_EQ(b->Close(), nullptr);
  ASSERT_TRUE(Ready(blocked));
  EXPECT_EQ(blocked.get(), net::ErrClosed());
  EXPECT_EQ(b->WriteTo(Bytes("x"), a->LocalAddr()).err, net::ErrClosed());
  EXPECT_EQ(a->Close(), nullptr);
}

TEST(SocketListener, CloseWakesAccept) {
  auto l = testing::LoopbackListener();
  ASSERT_NE(l, nullptr);
  auto accept = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_FALSE(Ready(accept, 100ms));
  ASSERT_EQ(l->Close(), nullptr);
  ASSERT_TRUE(Ready(accept));
  auto r = accept.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), net::ErrClosed());
  // What an accept loop keys on to end.
  EXPECT_NE(r.err()->Error().find("closed"), std::string::npos);
}

}  // namespace
}  // namespace korrin::transport::internet

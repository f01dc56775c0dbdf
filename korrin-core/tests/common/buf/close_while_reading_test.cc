// Closing a socket while another thread reads it: the reader is woken with
// "use of closed network connection", and the descriptor is closed only once
// it has left, so its number is never freed under a thread still using it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "common/buf/reader.h"
#include "common/buf/readv_reader.h"
#include "common/errors/errors.h"
#include "common/signal/done/done.h"
#include "testutil/buf_util.h"
#include "testutil/socket_conn.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::SocketConn;

bool FdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

void WaitInside(SocketConn& c) {
  while (c.Inside() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CloseWhileReadingConcurrency, WakesABlockedReader) {
  enum class Kind { readv_single, readv_vectored, packet, single };
  struct Case {
    const char* what;
    Kind kind;
  } cases[] = {
      {"vectored reader, single-read mode", Kind::readv_single},
      {"vectored reader, vectored mode", Kind::readv_vectored},
      {"datagram reader", Kind::packet},
      {"single reader", Kind::single},
  };
  for (const auto& c : cases) {
    int before = testutil::CountOpenFds();
    {
      std::shared_ptr<SocketConn> conn, peer;
      if (c.kind == Kind::packet) {
        std::tie(conn, peer) = testutil::UdpPair();
      } else {
        std::tie(conn, peer) = testutil::TcpPair();
      }
      std::shared_ptr<Reader> r;
      switch (c.kind) {
        case Kind::readv_single:
        case Kind::readv_vectored:
          r = std::make_shared<ReadVReader>(conn, conn->Raw(), nullptr);
          break;
        case Kind::packet:
          r = std::make_shared<PacketReader>(conn);
          break;
        case Kind::single:
          r = std::make_shared<SingleReader>(conn);
          break;
      }
      if (c.kind == Kind::readv_vectored) {
        ASSERT_EQ(peer->Write(AsBytes(testutil::Pattern(8192))).n, 8192u);
        ASSERT_EQ(r->ReadMultiBuffer().mb.Len(), 8192);
      }
      ReadResult res;
      std::thread reader([&] { res = r->ReadMultiBuffer(); });
      WaitInside(*conn);
      int fd = conn->FdForTest();
      EXPECT_EQ(conn->Close(), nullptr) << c.what;
      reader.join();
      EXPECT_EQ(res.err, net::ErrClosed()) << c.what;
      EXPECT_TRUE(res.mb.IsEmpty()) << c.what;
      EXPECT_EQ(conn->FdForTest(), -1) << c.what;
      EXPECT_FALSE(FdOpen(fd)) << c.what;
      // Later reads fail the same way without touching a descriptor.
      EXPECT_EQ(r->ReadMultiBuffer().err, net::ErrClosed()) << c.what;
      peer->Close();
    }
    EXPECT_EQ(testutil::CountOpenFds(), before) << c.what;
  }
}

TEST(CloseWhileReadingConcurrency, DescriptorOutlivesTheCallInsideIt) {
  auto [conn, peer] = testutil::TcpPair();
  signal::done::Instance inside, release;
  int seen_fd = -1;
  bool open_after_close = false;
  std::thread user([&, &conn = conn] {  // clang 14 cannot capture a structured binding
    conn->Raw().Control([&](int fd) {
      seen_fd = fd;
      inside.Close();
      signal::Wait(release);
      open_after_close = FdOpen(fd);
    });
  });
  signal::Wait(inside);
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_TRUE(FdOpen(seen_fd));  // Close has returned; the call is still inside
  release.Close();
  user.join();
  EXPECT_TRUE(open_after_close);
  EXPECT_FALSE(FdOpen(seen_fd));  // closed by the call that left last
  EXPECT_EQ(conn->Close(), net::ErrClosed());
}

// Close lands at random points of a busy read loop. A descriptor closed under
// the reader would show as EBADF (or as another socket's data); the reader
// must only ever see data, then the close.
TEST(CloseWhileReadingConcurrency, CloseAtRandomPointsOfABusyReader) {
  int before = testutil::CountOpenFds();
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    auto [conn, peer] = testutil::TcpPair();
    std::atomic<bool> stop{false};
    std::thread writer([&, peer = peer] {
      std::string chunk = testutil::Pattern(32768);
      while (!stop.load() && !peer->Write(AsBytes(chunk)).err) {
      }
    });
    auto r = std::make_shared<ReadVReader>(conn, conn->Raw(), nullptr);
    error last;
    std::int64_t got = 0;
    std::thread reader([&] {
      for (;;) {
        ReadResult res = r->ReadMultiBuffer();
        got += res.mb.Len();
        if (res.err) {
          last = res.err;
          return;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    conn->Close();
    reader.join();
    stop = true;
    peer->Close();
    writer.join();
    ASSERT_EQ(last, net::ErrClosed()) << "round " << round << ": " << last->Error();
  }
  EXPECT_EQ(testutil::CountOpenFds(), before);
}

}  // namespace
}  // namespace korrin::common::buf

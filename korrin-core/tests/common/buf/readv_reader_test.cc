/*
 * Tests a reader that adapts how many buffers it offers to each system call, and the small
 * strategy object that picks the number. The strategy is first checked alone with a list of used
 * counts, then through real TCP pairs, where the amount queued before a read decides how many
 * buffers get filled. The remaining tests check that no byte is lost or moved and that the ends
 * and failures look the same in single and vectored mode.
 */
#include "common/buf/readv_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "testutil/socket_conn.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::Pattern;
using testutil::SocketConn;

TEST(AllocStrategy, DoublesOnFullReadsAndFallsToWhatWasUsed) {
  struct Step {
    std::uint32_t used;
    std::uint32_t want;
  } steps[] = {
      {1, 2}, {2, 4}, {4, 8}, {8, 8},  // full reads double, capped at 8
      {3, 3},                          // a read that used fewer sets it to that
      {3, 6}, {6, 8},                  // then full reads double again
      {1, 1},                          // a one-buffer read returns to single reads
      {0, 1},                          // never below 1
  };
  // One object runs through all the steps, so each row starts from the result of the row before.
  // The row {3, 3} starts from 8, and {6, 8} starts from 6, where doubling would give 12 and the
  // cap makes it 8.
  AllocStrategy a;
  EXPECT_EQ(a.Current(), 1u);
  for (const auto& s : steps) {
    std::uint32_t before = a.Current();
    a.Adjust(s.used);
    EXPECT_EQ(a.Current(), s.want) << "from " << before << " after a read of " << s.used;
  }
}

// The payload sent in step i of a test: its own seed, so misplaced bytes show.
std::string Payload(std::size_t n, std::uint32_t step) { return Pattern(n, step + 1); }

// Each row sends some bytes, makes one read and gives the batch size that the next read will use.
// Sending 16384 bytes with a batch of 2 fills both buffers and raises the batch to 4; sending 100
// with a batch of 8 uses one buffer and drops it to 1.
TEST(ReadVReader, BatchFollowsTheReadsOverTcp) {
  auto [client, server] = testutil::TcpPair();
  auto counter = std::make_shared<testutil::AtomicCounter>();
  ReadVReader r(server, server->Raw(), counter);
  struct Step {
    std::size_t send;
    std::vector<int> want_sizes;
    std::uint32_t want_batch;
  } steps[] = {
      {8192, {8192}, 2},                                             // single read, full
      {16384, {8192, 8192}, 4},                                      // vectored, both full
      {32768, {8192, 8192, 8192, 8192}, 8},                          //
      {65536, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}, 8},  // stays at 8
      {100, {100}, 1},                                               // fitted one buffer
      {20000, {8192}, 2},  // single read again; 11808 bytes stay queued
      {0, {8192, 3616}, 4},  // both buffers used: that counts as full
  };
  std::int64_t total = 0;
  std::uint32_t i = 0;
  // Bytes sent but not yet read. They carry over between rows: 20000 - 8192 leaves 11808 for the
  // last row, which sends nothing itself.
  int queued = 0;
  for (const auto& s : steps) {
    if (s.send) {
      ASSERT_EQ(client->Write(AsBytes(Payload(s.send, i))).n, s.send);
      queued += static_cast<int>(s.send);
    }
    // Waiting until the kernel holds all the bytes fixes the read sizes; otherwise a read could
    // find only part of a payload and change the batch.
    ASSERT_TRUE(testutil::WaitQueued(server->FdForTest(), queued));
    ReadResult res = r.ReadMultiBuffer();
    // The message is evaluated only when the check fails, and then the error is not null.
    ASSERT_EQ(res.err, nullptr) << res.err->Error();
    EXPECT_EQ(testutil::Sizes(res.mb), s.want_sizes) << "step " << i;
    EXPECT_EQ(r.BatchSize(), s.want_batch) << "step " << i;
    queued -= res.mb.Len();
    total += res.mb.Len();
    ++i;
  }
  EXPECT_EQ(counter->Value(), total);
  // Reads are counted under the batch in force when they began, not the one chosen after. The
  // seven reads ran with 1, 2, 4, 8, 8, 1 and 2 buffers, which gives the counts below.
  const auto& by = r.ReadsByBatch();
  EXPECT_EQ(by[1], 2u);
  EXPECT_EQ(by[2], 2u);
  EXPECT_EQ(by[4], 1u);
  EXPECT_EQ(by[8], 2u);
}

TEST(ReadVReader, DeliversTheBytesInOrder) {
  auto [client, server] = testutil::TcpPair();
  ReadVReader r(server, server->Raw(), nullptr);
  std::string sent = Payload(8192 + 16384 + 5000, 9);
  // The reads do not wait for the whole payload here, so their sizes may vary and only the joined
  // bytes are compared.
  ASSERT_EQ(client->Write(AsBytes(sent)).n, sent.size());
  ASSERT_EQ(client->Close(), nullptr);
  std::string got;
  for (;;) {
    ReadResult res = r.ReadMultiBuffer();
    // Data is added before the error is looked at, so bytes returned along with an error would
    // still be counted.
    got += res.mb.String();
    if (res.err) {
      EXPECT_EQ(res.err, io::ErrEOF());
      EXPECT_TRUE(res.mb.IsEmpty());
      break;
    }
  }
  EXPECT_EQ(got, sent);
}

// Ends and failures, in single-read mode and in vectored mode.
TEST(ReadVReader, EndsAndFailures) {
  enum class How { eof, reset, deadline, closed };
  struct Case {
    const char* what;
    How how;
    bool vectored;
  } cases[] = {
      {"end of stream, single", How::eof, false},
      {"end of stream, vectored", How::eof, true},
      {"reset, single", How::reset, false},
      {"reset, vectored", How::reset, true},
      {"deadline, single", How::deadline, false},
      {"deadline, vectored", How::deadline, true},
      {"closed, single", How::closed, false},
      {"closed, vectored", How::closed, true},
  };
  for (const auto& c : cases) {
    auto [client, server] = testutil::TcpPair();
    ReadVReader r(server, server->Raw(), nullptr);
    // One full read raises the batch to 2, so the read under test takes the vectored path. Without
    // this step the reader would stay in single mode and both variants would test the same code.
    if (c.vectored) {
      ASSERT_EQ(client->Write(AsBytes(Payload(8192, 0))).n, 8192u);
      ASSERT_EQ(r.ReadMultiBuffer().mb.Len(), 8192);
      ASSERT_EQ(r.BatchSize(), 2u);
    }
    switch (c.how) {
      case How::eof:
        client->Close();
        break;
      case How::reset: {
        linger lg{1, 0};  // close with RST
        client->Raw().Control([&](int fd) { setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg); });
        client->Close();
        break;
      }
      case How::deadline:
        // Nothing is sent in this case, so the read has to wait until the deadline passes.
        server->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        break;
      case How::closed:
        // Closing our own side, not the peer's, must give the closed error and not an end of
        // stream.
        server->Close();
        break;
    }
    ReadResult res = r.ReadMultiBuffer();
    EXPECT_TRUE(res.mb.IsEmpty()) << c.what;
    ASSERT_NE(res.err, nullptr) << c.what;
    switch (c.how) {
      case How::eof:
        EXPECT_EQ(res.err, io::ErrEOF()) << c.what;
        break;
      case How::reset:
        // A reset is compared by its system error number, while the other three outcomes have
        // shared error values to compare with.
        EXPECT_EQ(ErrnoOf(res.err), ECONNRESET) << c.what << ": " << res.err->Error();
        break;
      case How::deadline:
        EXPECT_EQ(res.err, net::ErrDeadline()) << c.what;
        break;
      case How::closed:
        EXPECT_EQ(res.err, net::ErrClosed()) << c.what;
        break;
    }
  }
}

}  // namespace
}  // namespace korrin::common::buf

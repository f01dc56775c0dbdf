/*
 * Checks a connection wrapper that adds the bytes moved by Read and Write to optional counters and
 * passes other calls to the connection inside it. The scripted tests set the inner connection's
 * results first, call through the wrapper, then compare what came back with what the counters or
 * the inner object recorded. The last test uses a real TCP pair instead, with two reading and two
 * writing threads sharing the counters. Unwrapping is checked by comparing pointers.
 */
#include "transport/internet/stat/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "testutil/socket_conn.h"

namespace korrin::transport::internet::stat {
namespace {

using testutil::AsBytes;
using testutil::AtomicCounter;

// A connection whose reads and writes return prepared results.
class ScriptConn final : public Connection {
 public:
  // The buffer is ignored and left untouched, so the returned count is whatever the test stored,
  // even one that doesn't match the buffer's size.
  io::IOResult Read(std::span<std::uint8_t>) override { return read; }
  io::IOResult Write(std::span<const std::uint8_t>) override { return write; }
  error Close() override {
    ++closes;
    return close_err;
  }
  common::net::SocketAddr LocalAddr() const override { return local; }
  common::net::SocketAddr RemoteAddr() const override { return remote; }
  error SetDeadline(common::clock::TimePoint t) override {
    deadline = t;
    return nullptr;
  }
  error SetReadDeadline(common::clock::TimePoint t) override {
    read_deadline = t;
    return nullptr;
  }
  error SetWriteDeadline(common::clock::TimePoint t) override {
    write_deadline = t;
    return nullptr;
  }
  io::IOResult read, write;
  error close_err;
  int closes = 0;
  common::net::SocketAddr local, remote;
  // Kept apart so that a deadline sent to the wrong setter shows up in the wrong field.
  common::clock::TimePoint deadline, read_deadline, write_deadline;
};

TEST(CounterConnection, CountsWhatWasMoved) {
  error reset = MakeError("reset");
  struct Case {
    const char* what;
    io::IOResult result;
    std::int64_t want_counted;
  } cases[] = {
      {"a whole read", {100, nullptr}, 100},
      {"bytes with an error count", {30, reset}, 30},
      {"a failed read of nothing adds 0", {0, reset}, 0},
  };
  for (const auto& c : cases) {
    // A new connection and new counters for each case keep the totals separate; with shared
    // counters the second case would read 130 instead of 30.
    auto inner = std::make_shared<ScriptConn>();
    inner->read = c.result;
    inner->write = c.result;
    auto reads = std::make_shared<AtomicCounter>();
    auto writes = std::make_shared<AtomicCounter>();
    CounterConnection conn(inner, reads, writes);
    std::vector<std::uint8_t> p(100);
    io::IOResult r = conn.Read(p);
    EXPECT_EQ(r.n, c.result.n) << c.what;
    EXPECT_EQ(r.err, c.result.err) << c.what;
    EXPECT_EQ(reads->Value(), c.want_counted) << c.what;
    io::IOResult w = conn.Write(p);
    EXPECT_EQ(w.n, c.result.n) << c.what;
    EXPECT_EQ(w.err, c.result.err) << c.what;
    EXPECT_EQ(writes->Value(), c.want_counted) << c.what;
  }
}

TEST(CounterConnection, OnlyTheCountersGiven) {
  auto inner = std::make_shared<ScriptConn>();
  inner->read = {10, nullptr};
  inner->write = {20, nullptr};
  auto writes = std::make_shared<AtomicCounter>();
  // A null counter leaves that direction uncounted, and Read must still return its 10 bytes.
  CounterConnection conn(inner, nullptr, writes);
  std::vector<std::uint8_t> p(20);
  EXPECT_EQ(conn.Read(p).n, 10u);
  EXPECT_EQ(conn.Write(p).n, 20u);
  EXPECT_EQ(writes->Value(), 20);
}

TEST(CounterConnection, PassesTheRestThrough) {
  auto inner = std::make_shared<ScriptConn>();
  static const std::uint8_t ip[4] = {192, 0, 2, 1};
  inner->local = common::net::IPSocketAddr(common::net::SocketAddr::Kind::TCP, ip, 443);
  // A non-null result tells a forwarded Close from a wrapper that merely returns success.
  inner->close_err = MakeError("close result");
  CounterConnection conn(inner, nullptr, nullptr);
  auto t1 = std::chrono::steady_clock::now();
  // Three different times, so that two swapped setters can't go unnoticed.
  auto t2 = t1 + std::chrono::seconds(1);
  auto t3 = t1 + std::chrono::seconds(2);
  EXPECT_EQ(conn.SetDeadline(t1), nullptr);
  EXPECT_EQ(conn.SetReadDeadline(t2), nullptr);
  EXPECT_EQ(conn.SetWriteDeadline(t3), nullptr);
  EXPECT_EQ(inner->deadline, t1);
  EXPECT_EQ(inner->read_deadline, t2);
  EXPECT_EQ(inner->write_deadline, t3);
  EXPECT_EQ(conn.LocalAddr().String(), "192.0.2.1:443");
  // The remote address was never set, so the empty value must come through as it is.
  EXPECT_TRUE(conn.RemoteAddr().IsNone());
  EXPECT_EQ(conn.Close(), inner->close_err);
  EXPECT_EQ(inner->closes, 1);
}

TEST(TryUnwrapStatsConn, ReturnsTheInnerConnection) {
  auto plain = std::make_shared<ScriptConn>();
  auto counted = std::make_shared<CounterConnection>(plain, nullptr, nullptr);
  auto twice = std::make_shared<CounterConnection>(counted, nullptr, nullptr);
  EXPECT_EQ(TryUnwrapStatsConn(plain), plain);
  EXPECT_EQ(TryUnwrapStatsConn(counted), plain);
  EXPECT_EQ(TryUnwrapStatsConn(twice), counted);  // one layer at a time
  EXPECT_EQ(TryUnwrapStatsConn(nullptr), nullptr);
}

// 1048576 bytes each way, so a reader with a 4096-byte buffer needs at least 256 reads.
constexpr std::size_t kBytes = 1 << 20;

// Reader and writer threads count at once into shared counters.
TEST(CounterConnectionConcurrency, CountsBothDirectionsAtOnce) {
  auto [a, b] = testutil::TcpPair();
  auto reads = std::make_shared<AtomicCounter>();
  auto writes = std::make_shared<AtomicCounter>();
  // Both ends share the same two counters, so each total covers both directions: 2 * 1048576 =
  // 2097152.
  auto ca = std::make_shared<CounterConnection>(a, reads, writes);
  auto cb = std::make_shared<CounterConnection>(b, reads, writes);
  auto pump = [&](std::shared_ptr<CounterConnection> from, std::shared_ptr<CounterConnection> to,
                  std::size_t* got) {
    // The write has its own thread because it can fill the socket buffers and block until the
    // other end is read.
    std::thread w([from] {
      std::string s = testutil::Pattern(kBytes);
      EXPECT_EQ(from->Write(AsBytes(s)).n, kBytes);
    });
    std::vector<std::uint8_t> p(4096);
    while (*got < kBytes) {
      io::IOResult r = to->Read(p);
      if (r.err) break;
      *got += r.n;
    }
    w.join();
  };
  std::size_t got_ab = 0, got_ba = 0;
  std::thread t1(pump, ca, cb, &got_ab);
  std::thread t2(pump, cb, ca, &got_ba);
  // Each total is written by one pump thread and read here only after that thread is joined, so
  // plain integers are enough.
  t1.join();
  t2.join();
  EXPECT_EQ(got_ab, kBytes);
  EXPECT_EQ(got_ba, kBytes);
  EXPECT_EQ(reads->Value(), static_cast<std::int64_t>(2 * kBytes));
  EXPECT_EQ(writes->Value(), static_cast<std::int64_t>(2 * kBytes));
}

}  // namespace
}  // namespace korrin::transport::internet::stat

/*
 * Exercises the reader that turns each datagram into one buffer. A scripted stream shows how empty
 * datagrams and failures are handled; a real UDP pair and a fake packet connection show what
 * happens to datagrams that exceed a buffer. The scripted stream counts its reads, while the tests
 * of long datagrams also compare the drop counter with the captured log lines. In these tests all
 * input is queued before the single read, so no second thread is needed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/errors/errors.h"
#include "common/net/packet_conn.h"
#include "testutil/buf_util.h"
#include "testutil/log_capture.h"
#include "testutil/socket_conn.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::Pattern;

// Serves prepared datagrams ("" is an empty one), then end of stream.
class Datagrams final : public io::Reader {
 public:
  // Without a given failure the stream ends with the usual end-of-stream error once the queue is
  // empty.
  explicit Datagrams(std::vector<std::string> d, error fail = nullptr)
      : d_(d.begin(), d.end()), fail_(std::move(fail)) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    // Counted before anything else, so the call that reports the end is included.
    ++reads;
    if (d_.empty()) return {0, fail_ ? fail_ : io::ErrEOF()};
    std::string s = std::move(d_.front());
    d_.pop_front();
    // What does not fit the caller's space is lost, because the whole datagram has already left
    // the queue.
    std::size_t n = std::min(s.size(), p.size());
    std::copy_n(s.data(), n, p.data());
    return {n, nullptr};
  }
  int reads = 0;

 private:
  std::deque<std::string> d_;
  error fail_;
};

// The limit on empty datagrams is 64 in a row within one read. Sixty-three empty ones followed by
// data still succeed on the 64th call, while the 64th empty one ends the read at once, without a
// 65th call. That stops a stream which keeps returning nothing from holding the reader in a loop.
TEST(PacketReader, EmptyDatagrams) {
  error broke = MakeError("socket broke");
  struct Case {
    const char* what;
    std::vector<std::string> datagrams;
    error fail;
    std::string want;
    std::string want_err;
    int want_reads;
  } cases[] = {
      {"an empty datagram is skipped", {"", "0123456789"}, nullptr, "0123456789", "", 2},
      {"63 empty ones are still skipped", std::vector<std::string>(63, ""), nullptr, "", "EOF", 64},
      {"64 empty ones in a row end the read", std::vector<std::string>(64, ""), nullptr, "",
       "common/buf: Reader returns too many empty payloads.", 64},
      {"a failure comes back", {}, broke, "", "socket broke", 1},
  };
  // The repeat constructor can only make equal entries, so the datagram with data is added here
  // and the expected result changes from end of stream to "x". The count of 64 reads stays: 63
  // empty ones and this one.
  cases[1].datagrams.push_back("x");
  cases[1].want = "x";
  cases[1].want_err = "";
  for (auto& c : cases) {
    auto src = std::make_shared<Datagrams>(c.datagrams, c.fail);
    std::shared_ptr<Reader> r = NewPacketReader(src);
    ReadResult res = r->ReadMultiBuffer();
    EXPECT_EQ(res.mb.String(), c.want) << c.what;
    EXPECT_EQ(res.err ? res.err->Error() : "", c.want_err) << c.what;
    EXPECT_EQ(src->reads, c.want_reads) << c.what;
    if (!c.want.empty()) {
      // A datagram must arrive as one buffer, since its boundary would otherwise be lost.
      EXPECT_EQ(res.mb.size(), 1u) << c.what;
    }
  }
}

// A datagram socket without descriptor access: the probe path.
class FakePacketConn final : public net::PacketConn {
 public:
  void Push(std::string d) {
    std::lock_guard lock(mu_);
    d_.push_back(std::move(d));
  }
  // The cut is not reported, so the caller can notice it only by offering more space than it
  // accepts. A datagram of 8193 bytes read into 8193 bytes of space shows up as too long, while
  // one of 8192 does not.
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (d_.empty()) return {0, {}, io::ErrEOF()};
    std::string s = std::move(d_.front());
    d_.pop_front();
    std::size_t n = std::min(s.size(), p.size());  // cut, as a socket would
    std::copy_n(s.data(), n, p.data());
    return {n, {}, nullptr};
  }
  // Accepts and discards the data; the tests only read from this connection.
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr&) override {
    return {p.size(), nullptr};
  }
  error Close() override { return nullptr; }
  net::SocketAddr LocalAddr() const override { return {}; }
  error SetDeadline(clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(clock::TimePoint) override { return nullptr; }

 private:
  std::mutex mu_;
  std::deque<std::string> d_;
};

// Datagrams longer than a buffer are dropped with a log line, not delivered
// cut; the next one arrives whole. Over a real UDP socket (the system reports
// the cut) and over a datagram stream without a descriptor (one byte more is
// offered than a buffer holds).
TEST(PacketReader, DropsDatagramsLongerThanABuffer) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // sent in order
    std::size_t want;                // the size of the datagram read
    std::uint64_t want_dropped;
  } cases[] = {
      {"9000 bytes, then 100", {9000, 100}, 100, 1},
      {"exactly a buffer", {8192}, 8192, 0},
      {"one byte more than a buffer", {8193, 5}, 5, 1},
      {"two long ones in a row", {65000, 9000, 1400}, 1400, 2},
  };
  for (bool raw : {true, false}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.what) + (raw ? " over UDP" : " without a descriptor");
      // Made anew for each case and before the read, so it holds just the warnings of this case.
      testutil::LogCapture logs;
      std::shared_ptr<io::Reader> stream;
      std::shared_ptr<testutil::UdpSocketConn> peer;
      std::shared_ptr<FakePacketConn> fake;
      if (raw) {
        auto [a, b] = testutil::UdpPair();
        stream = a;
        peer = b;
      } else {
        fake = std::make_shared<FakePacketConn>();
        stream = std::make_shared<net::PacketConnWrapper>(fake, net::SocketAddr{});
      }
      std::uint32_t seed = 0;
      for (std::size_t n : c.sizes) {
        // Each datagram has its own seed. After the loop the seed is that of the last one sent,
        // and in every case that is the one that must be delivered.
        std::string d = Pattern(n, ++seed);
        if (raw) {
          ASSERT_EQ(peer->Write(AsBytes(d)).n, n) << what;
        } else {
          fake->Push(d);
        }
      }
      std::shared_ptr<Reader> r = NewReader(stream);
      // Both kinds of stream must lead the factory to the packet reader. The cast also gives
      // access to the drop counter, which the general interface does not offer here.
      auto* pr = dynamic_cast<PacketReader*>(r.get());
      ASSERT_NE(pr, nullptr) << what;
      ReadResult res = r->ReadMultiBuffer();
      ASSERT_EQ(res.err, nullptr) << what;
      ASSERT_EQ(res.mb.size(), 1u) << what;
      EXPECT_EQ(res.mb.String(), Pattern(c.want, seed)) << what;
      EXPECT_EQ(pr->Dropped(), c.want_dropped) << what;
      std::vector<std::string> lines = logs.Lines();
      ASSERT_EQ(lines.size(), c.want_dropped) << what;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // There is one line per dropped datagram, in order of arrival. The index into the sizes
        // matches because the long datagrams come first in each case.
        std::string want = "[Warning] common/buf: dropped a datagram longer than 8192 bytes";
        // Only the system knows how long the datagram really was.
        if (raw) want += " (" + std::to_string(c.sizes[i]) + " bytes)";
        EXPECT_EQ(lines[i], want) << what;
      }
    }
  }
}

// Empty UDP datagrams are real and are skipped as well.
TEST(PacketReader, SkipsAnEmptyUdpDatagram) {
  auto [a, b] = testutil::UdpPair();
  // This sends a real datagram of length zero, which a reader could mistake for the end of the
  // stream.
  ASSERT_EQ(b->Write({}).err, nullptr);
  ASSERT_EQ(b->Write(AsBytes("after")).n, 5u);
  PacketReader r(a);
  ReadResult res = r.ReadMultiBuffer();
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(res.mb.String(), "after");
}

}  // namespace
}  // namespace korrin::common::buf

/*
 * Sends real UDP datagrams over loopback to check a wrapper that gives a packet socket one fixed
 * peer. Three sockets take part: the wrapped one, its peer and a stranger. What the wrapper writes
 * is read back at the peer, while its reads deliver datagrams from peer and stranger alike. The
 * test keeps its own handle on the wrapped socket to see the deadlines and closes passed down to
 * it. Closing comes last, because the final write has to meet a closed socket.
 */
#include "common/net/packet_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/net/destination.h"

namespace korrin::common::net {
namespace {

// The smallest datagram socket over the kernel's UDP: enough to show that the
// wrapper sends to its peer and reads from anyone. Deadlines are recorded.
class UdpPacketConn final : public PacketConn {
 public:
  // Port 0 lets the kernel pick a free port, so several of these sockets can exist at once.
  // LocalAddr asks the kernel for the number it chose. A failed socket or bind is kept in ok_,
  // which the test asserts before using the socket.
  UdpPacketConn() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    SocketAddr any = Destination{LoopbackIPv4(), Port(0), UDP}.RawNetAddr();
    ok_ = fd_ >= 0 && bind(fd_, any.sockaddr_ptr(), any.sockaddr_len()) == 0;
  }
  ~UdpPacketConn() override { Close(); }
  bool ok() const { return ok_; }

  ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    sockaddr_storage ss{};
    // recvfrom uses len both ways: it takes the room available in ss and gives back the length of
    // the sender's address.
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return {0, {}, SystemError("recvfrom", errno)};
    return {static_cast<std::size_t>(n),
            SocketAddrFromSys(SocketAddr::Kind::UDP, reinterpret_cast<sockaddr*>(&ss), len),
            nullptr};
  }
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const SocketAddr& addr) override {
    ssize_t n = sendto(fd_, p.data(), p.size(), 0, addr.sockaddr_ptr(), addr.sockaddr_len());
    if (n < 0) return {0, SystemError("sendto", errno)};
    return {static_cast<std::size_t>(n), nullptr};
  }
  // May be called more than once. After the first call fd_ is -1, so the destructor cannot close a
  // descriptor number that has since been reused. closes counts calls, including those that find
  // nothing left to close.
  error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ++closes;
    return nullptr;
  }
  SocketAddr LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return SocketAddrFromSys(SocketAddr::Kind::UDP, reinterpret_cast<sockaddr*>(&ss), len);
  }
  error SetDeadline(clock::TimePoint t) override {
    read_deadline = write_deadline = t;
    return nullptr;
  }
  error SetReadDeadline(clock::TimePoint t) override {
    read_deadline = t;
    return nullptr;
  }
  error SetWriteDeadline(clock::TimePoint t) override {
    write_deadline = t;
    return nullptr;
  }

  clock::TimePoint read_deadline{}, write_deadline{};
  int closes = 0;

 private:
  int fd_;
  bool ok_ = false;
};

// This is a view and not a copy, so the string must outlive it. The temporaries built from
// literals in the calls below last until the end of the full expression, which is long enough.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PacketConnWrapper, DatagramsToTheFixedPeer) {
  auto mine = std::make_shared<UdpPacketConn>();
  UdpPacketConn peer, stranger;
  ASSERT_TRUE(mine->ok() && peer.ok() && stranger.ok());
  PacketConnWrapper conn(mine, peer.LocalAddr());
  EXPECT_EQ(conn.RemoteAddr(), peer.LocalAddr());
  EXPECT_EQ(conn.LocalAddr(), mine->LocalAddr());

  // Write: one datagram each, to Dest, from our socket.
  for (const std::string msg : {"first", "second datagram"}) {
    io::IOResult w = conn.Write(AsBytes(msg));
    ASSERT_FALSE(w.err) << w.err->Error();
    EXPECT_EQ(w.n, msg.size());
    std::uint8_t buf[64];
    ReadFromResult r = peer.ReadFrom(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), msg);
    EXPECT_EQ(r.addr, mine->LocalAddr());
  }

  // Read: datagram boundaries kept, sender not checked.
  ASSERT_FALSE(stranger.WriteTo(AsBytes("from elsewhere"), mine->LocalAddr()).err);
  // Sent second, so it waits behind the stranger's datagram; the two reads below depend on that
  // order.
  ASSERT_FALSE(peer.WriteTo(AsBytes("abcdefgh"), mine->LocalAddr()).err);
  std::uint8_t buf[64];
  io::IOResult r = conn.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "from elsewhere");
  std::uint8_t small[4];
  r = conn.Read(small);  // cut to the buffer; the rest of the datagram is gone
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "abcd");

  // The socket's own calls pass through unchanged.
  ASSERT_FALSE(conn.WriteTo(AsBytes("direct"), stranger.LocalAddr()).err);
  ReadFromResult sr = stranger.ReadFrom(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sr.n), "direct");
  ASSERT_FALSE(peer.WriteTo(AsBytes("x"), mine->LocalAddr()).err);
  ReadFromResult rf = conn.ReadFrom(buf);
  EXPECT_EQ(rf.addr, peer.LocalAddr());

  clock::TimePoint t = clock::TimePoint{} + std::chrono::seconds(5);
  EXPECT_FALSE(conn.SetReadDeadline(t));
  EXPECT_EQ(mine->read_deadline, t);
  // One second later than the read deadline, so that swapping the two setters would show.
  EXPECT_FALSE(conn.SetWriteDeadline(t + std::chrono::seconds(1)));
  EXPECT_EQ(mine->write_deadline, t + std::chrono::seconds(1));
  // Both fields hold other values by now, so finding the zero time in each shows that the single
  // call reached both.
  EXPECT_FALSE(conn.SetDeadline(clock::TimePoint{}));
  EXPECT_EQ(mine->read_deadline, clock::TimePoint{});
  EXPECT_EQ(mine->write_deadline, clock::TimePoint{});

  EXPECT_FALSE(conn.Close());
  // Checked while the socket is still alive, since its destructor calls Close once more.
  EXPECT_EQ(mine->closes, 1);
  // Errors of the socket come back as they are.
  io::IOResult after = conn.Write(AsBytes("late"));
  ASSERT_TRUE(after.err);
  // sendto ran on descriptor -1, which gives EBADF, and the errno can still be taken from the
  // error that came through the wrapper.
  EXPECT_EQ(ErrnoOf(after.err), EBADF);
}

}  // namespace
}  // namespace korrin::common::net

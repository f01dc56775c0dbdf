/*
 * Checks two writers that reshape the start of a flow: one cuts the first TLS record, or chosen
 * stream writes, into smaller pieces, and the other sends extra datagrams ahead of the first real
 * one. Most tests put a recording writer underneath, feed in handmade bytes and compare what comes
 * out, write by write. The other two use loopback sockets: an openssl client and server talk
 * through a front and a relay that timestamps the client's bytes, and a UDP receiver watches a
 * whole flow. Length and piece-limit ranges leave out their upper end, so 10 to 11 means exactly
 * 10 and counts can be exact.
 */
#include "proxy/freedom/fragment.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "core/core.h"
#include "pki.h"
#include "platform/sync/mutex.h"
#include "s_server.h"
#include "testutil/flow_core.h"
#include "testutil/socket_conn.h"

// POSIX leaves this declaration to the program; posix_spawnp gets it so that openssl runs with the
// test's own environment.
extern char** environ;

namespace korrin::proxy::freedom {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Keeps every write as it came.
class RecordingWriter final : public io::Writer {
 public:
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    // The write is recorded before this check, so the size is already 1 on the first call: fail_at
    // 0 never fails, and a failing write still shows up in writes in full.
    if (fail_at != 0 && writes.size() == fail_at) return {p.size() / 2, io::ErrClosedPipe()};
    return {p.size(), nullptr};
  }
  std::vector<Bytes> writes;
  std::size_t fail_at = 0;  // the write (from 1) that fails halfway
};

// The zero defaults mean no pause between pieces and no limit on their number, so tests name these
// only when they matter.
Fragment Make(std::uint64_t from, std::uint64_t to, std::uint64_t lmin, std::uint64_t lmax,
              std::uint64_t imin = 0, std::uint64_t imax = 0, std::uint64_t smin = 0,
              std::uint64_t smax = 0) {
  Fragment f;
  f.set_packets_from(from);
  f.set_packets_to(to);
  f.set_length_min(lmin);
  f.set_length_max(lmax);
  f.set_interval_min(imin);
  f.set_interval_max(imax);
  f.set_max_split_min(smin);
  f.set_max_split_max(smax);
  return f;
}

// Builds a record with a 5-byte header whose length is big-endian: a body of 300 gives 1 and 44.
// The body pattern repeats only after 256 bytes, so pieces that are lost or swapped show up when
// the joined bodies are compared.
Bytes Record(std::size_t body, std::uint8_t type = 22) {
  Bytes r = {type, 3, 1, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
  for (std::size_t i = 0; i < body; ++i) r.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return r;
}

// The records of a byte string: (header's first three bytes, body) each; false when cut.
bool Records(const Bytes& wire, std::vector<Bytes>& heads, std::vector<Bytes>& bodies) {
  // Results are appended, so callers pass empty vectors. Empty input is true with no records, and
  // an empty body still moves on by 5, so the loop ends.
  for (std::size_t at = 0; at < wire.size();) {
    if (wire.size() - at < 5) return false;
    std::size_t len = static_cast<std::size_t>(wire[at + 3] << 8 | wire[at + 4]);
    // The check above guarantees the 5 header bytes, so this unsigned subtraction cannot wrap.
    if (wire.size() - at - 5 < len) return false;
    heads.emplace_back(wire.begin() + at, wire.begin() + at + 3);
    bodies.emplace_back(wire.begin() + at + 5, wire.begin() + at + 5 + len);
    at += 5 + len;
  }
  return true;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FragmentWriterTest, TlsHelloReframedInOneWrite) {
  auto conn = std::make_shared<RecordingWriter>();
  FragmentWriter w(Make(0, 1, 100, 200), conn);
  Bytes hello = Record(512);
  auto r = w.Write(hello);
  // The count covers the caller's bytes, 5 + 512, not the extra headers added for the new records.
  EXPECT_EQ(r.n, 517u);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(conn->writes.size(), 1u);  // interval_max 0: the pieces leave together
  std::vector<Bytes> heads, bodies;
  ASSERT_TRUE(Records(conn->writes[0], heads, bodies));
  // Pieces hold at most 199 bytes, so two carry no more than 398 of the 512 and a third is needed.
  ASSERT_GE(bodies.size(), 3u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(heads[i], Bytes(hello.begin(), hello.begin() + 3));
    // The last piece is whatever remains and may be shorter than 100, so only the earlier ones are
    // held to the range.
    if (i + 1 < bodies.size()) {
      EXPECT_GE(bodies[i].size(), 100u);
      EXPECT_LT(bodies[i].size(), 200u);
    }
  }
  EXPECT_EQ(Concat(bodies), Bytes(hello.begin() + 5, hello.end()));
}

TEST(FragmentWriterTest, PassesThroughWhatIsNotAWholeFirstHello) {
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
  };
  // The header still promises 300 body bytes, but only 195 follow it.
  Bytes partial = Record(300);
  partial.resize(200);
  const Case cases[] = {
      {"part of its record", {partial}},
      {"application data", {Record(300, 23)}},
      {"five bytes", {Bytes{22, 3, 1, 0, 0}}},
      {"later writes", {Bytes{1, 2, 3, 4, 5, 6, 7}, Record(300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<RecordingWriter>();
    FragmentWriter w(Make(0, 1, 10, 20), conn);
    for (const auto& b : c.writes) EXPECT_EQ(w.Write(b).n, b.size());
    // Comparing the lists checks the write boundaries as well as the bytes. In the last case the
    // first write is no hello and uses up the chance, so the complete record after it also goes
    // through untouched.
    EXPECT_EQ(conn->writes, c.writes);
  }
}

TEST(FragmentWriterTest, TrailingBytesAndPieceLimit) {
  auto conn = std::make_shared<RecordingWriter>();
  // A limit drawn between 2 and 3 is 2: two pieces, the second the rest.
  FragmentWriter w(Make(0, 1, 10, 11, 1, 2, 2, 3), conn);
  // The write is 5 + 400 bytes of record plus 3 that belong to no record; those must come out last
  // and without a header.
  Bytes b = Record(400);
  b.insert(b.end(), {9, 9, 9});
  EXPECT_EQ(w.Write(b).n, b.size());
  ASSERT_EQ(conn->writes.size(), 3u);  // paced: one write per record, then the tail
  std::vector<Bytes> heads, bodies;
  ASSERT_TRUE(Records(Concat({conn->writes[0], conn->writes[1]}), heads, bodies));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].size(), 10u);
  // The limit stops the cutting after one piece of 10, so the second takes the remaining 390
  // instead of 39 more pieces being made.
  EXPECT_EQ(bodies[1].size(), 390u);
  EXPECT_EQ(conn->writes[2], (Bytes{9, 9, 9}));
}

TEST(FragmentWriterTest, SplitsTheChosenWrites) {
  struct Case {
    const char* name;
    Fragment f;
    std::vector<bool> split;  // per write
  };
  // The packet range counts writes from 1 and includes both ends, so 2 to 3 picks the second and
  // third. These pieces are plain cuts with no record headers, unlike the 0 to 1 setting, which
  // reframes a hello.
  const Case cases[] = {
      {"second and third", Make(2, 3, 5, 6), {false, true, true, false}},
      {"every write", Make(0, 5, 5, 6), {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<RecordingWriter>();
    FragmentWriter w(c.f, conn);
    for (bool split : c.split) {
      // The recorder keeps the writes of earlier rounds, so each round counts only what it added.
      const std::size_t before = conn->writes.size();
      Bytes b(23, 0x5a);
      EXPECT_EQ(w.Write(b).n, 23u);
      const std::size_t n = conn->writes.size() - before;
      EXPECT_EQ(n, split ? 5u : 1u);  // 5 + 5 + 5 + 5 + 3
      if (split) {
        EXPECT_EQ(conn->writes.back().size(), 3u);
      }
    }
  }
}

// A drawn length of 0 would never use up the input; the pieces are expected to be one byte long
// instead, giving 4 writes for 4 bytes.
TEST(FragmentWriterTest, ZeroLengthRangeStillEnds) {
  auto conn = std::make_shared<RecordingWriter>();
  FragmentWriter w(Make(0, 0, 0, 0), conn);
  EXPECT_EQ(w.Write(Bytes(4, 1)).n, 4u);
  EXPECT_EQ(conn->writes.size(), 4u);
}

TEST(FragmentWriterTest, ConnectionFailure) {
  auto conn = std::make_shared<RecordingWriter>();
  conn->fail_at = 2;
  FragmentWriter split(Make(0, 0, 10, 11), conn);
  // The 35 bytes would leave as 10, 10, 10 and 5. The second write fails after 5, so the count is
  // 10 + 5 and nothing more is sent.
  auto r = split.Write(Bytes(35, 1));
  EXPECT_EQ(r.err, io::ErrClosedPipe());
  EXPECT_EQ(r.n, 15u);  // the first piece and half the second
  auto conn2 = std::make_shared<RecordingWriter>();
  conn2->fail_at = 1;
  FragmentWriter hello(Make(0, 1, 10, 11), conn2);
  // With no pause the reframed pieces share one write, and that write fails. The count stays 0
  // even though the connection took half of the bytes.
  r = hello.Write(Record(100));
  EXPECT_EQ(r.err, io::ErrClosedPipe());
  EXPECT_EQ(r.n, 0u);
}

// Forwards one TCP connection both ways and notes every chunk (time and
// bytes) that the client side sent: what an observer on loopback sees.
class CaptureRelay {
 public:
  explicit CaptureRelay(std::uint16_t upstream) : upstream_(upstream) {
    thread_ = std::jthread([this] { Serve(); });
  }
  std::uint16_t port() const { return listener_.port(); }
  struct Chunk {
    Clock::time_point at;
    Bytes bytes;
  };
  // Returns a copy made under the lock, so the caller can walk it while the relay thread is still
  // adding chunks.
  std::vector<Chunk> Chunks() {
    tivane::platform::sync::MutexLock lock(mu_);
    return chunks_;
  }

 private:
  // Serves a single connection on the relay's own thread. End of stream or an error on either
  // side, or ten seconds without traffic, ends both directions.
  void Serve() {
    int c = listener_.AcceptFd();
    int s = testutil::ConnectTcpFd(upstream_);
    if (c < 0 || s < 0) return;
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    for (bool open = true; open;) {
      if (poll(p, 2, 10000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        // A hangup is let through to read, which then returns 0 or an error and ends the loop.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        std::uint8_t buf[16384];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        // Index 0 is the client side. A chunk is one read, so pieces stay apart only if they
        // arrive apart in time. Noting it before forwarding means that whatever the server has
        // reacted to is already in chunks_, and the lock is released before a write that may
        // block.
        if (i == 0) {
          tivane::platform::sync::MutexLock lock(mu_);
          chunks_.push_back({Clock::now(), Bytes(buf, buf + n)});
        }
        if (write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) open = false;
      }
    }
    close(c);
    close(s);
  }

  std::uint16_t upstream_;
  testutil::TcpListener listener_;
  tivane::platform::sync::Mutex mu_;
  std::vector<Chunk> chunks_ GUARDED_BY(mu_);
  // Declared last so that it is destroyed, and therefore joined, first, while the listener, mutex
  // and chunks it uses still exist.
  std::jthread thread_;
};

// A socket as a byte stream, each Write one send.
class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    // MSG_NOSIGNAL turns a closed peer into an error result; without it SIGPIPE would end the
    // whole test process. The descriptor stays the caller's to close.
    ssize_t n = send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0) return {0, SystemError("send", errno)};
    return {static_cast<std::size_t>(n), nullptr};
  }

 private:
  int fd_;
};

// openssl s_client -> this front (the fragment writer on the request
// direction) -> capture relay -> openssl s_server.
TEST(FragmentWriterTest, OpensslServerCompletesASplitHello) {
  namespace tt = tivane::platform::tls::testing;
  tt::TestPki pki;
  auto server = tt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path}, pki.dir.path());
  CaptureRelay relay(server->port());
  testutil::TcpListener front;
  // Declared after the relay and the listener, which it captures by reference, so it is joined
  // before they are destroyed.
  std::jthread fronting([&] {
    int c = front.AcceptFd();
    int s = testutil::ConnectTcpFd(relay.port());
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small piece until the previous one is
    // acknowledged, blurring the boundaries and gaps measured at the relay.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FragmentWriter w(Make(0, 1, 60, 120, 30, 40), std::make_shared<FdWriter>(s));
    // The first request buffer holds the whole first record, as the core's reads do.
    Bytes first(5);
    if (recv(c, first.data(), 5, MSG_WAITALL) != 5) return;
    // The length is read from the header, so bytes 1 and 44 grow the buffer to 305.
    first.resize(5 + (first[3] << 8 | first[4]));
    if (recv(c, first.data() + 5, first.size() - 5, MSG_WAITALL) != static_cast<ssize_t>(first.size() - 5)) return;
    // The record has to go in as one write, because a partial record would pass through uncut.
    w.Write(first);
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    for (bool open = true; open && poll(p, 2, 10000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        std::uint8_t buf[16384];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
        } else if (i == 0) {
          // Only the client's direction goes through the fragment writer; replies are copied
          // straight back.
          open = !w.Write({buf, static_cast<std::size_t>(n)}).err;
        } else {
          open = write(c, buf, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    close(c);
    close(s);
  });
  const std::string connect = "127.0.0.1:" + std::to_string(front.port());
  // Standard input is /dev/null and ends at once; -ign_eof keeps the client connected regardless.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", connect, "-servername",
                                   "frag.example", "-ign_eof"};
  // posix_spawnp wants a null-terminated array of mutable pointers. These point into argv's
  // strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // s_server reports the negotiated suite once its side of the handshake is done.
  const bool done = server->WaitFor("CIPHER is");
  // The client would not leave by itself. Killing it closes its connection, which lets the front
  // and the relay finish, and doing so before the assertion leaves no child behind on failure.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(done) << server->Output();

  // The wire shows the hello as records of 60 to 119 bytes, 30 ms or more apart.
  auto chunks = relay.Chunks();
  std::vector<CaptureRelay::Chunk> hello_pieces;
  std::size_t body_seen = 0;
  Bytes bodies;
  for (const auto& c : chunks) {
    std::vector<Bytes> heads, bodies_here;
    // Stops at the first chunk that is not exactly one complete handshake record (type 22), so
    // later client traffic is kept out of the measurements.
    if (!Records(c.bytes, heads, bodies_here) || heads.size() != 1 || heads[0][0] != 22) break;
    hello_pieces.push_back(c);
    body_seen += bodies_here[0].size();
    bodies.insert(bodies.end(), bodies_here[0].begin(), bodies_here[0].end());
  }
  // Two pieces hold at most 238 body bytes, so any longer hello must give three or more.
  ASSERT_GE(hello_pieces.size(), 3u);
  // The last piece is left out: it may be shorter than 60 and has no successor to measure a gap
  // to.
  for (std::size_t i = 0; i + 1 < hello_pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t len = hello_pieces[i].bytes.size() - 5;
    EXPECT_GE(len, 60u);
    EXPECT_LT(len, 120u);
    // The limit is 2 ms below the shortest pause, since a late read of the earlier piece shortens
    // the gap seen here.
    EXPECT_GE(hello_pieces[i + 1].at - hello_pieces[i].at, std::chrono::milliseconds(28));
  }
  EXPECT_GT(body_seen, 200u);
}

// Keeps every MultiBuffer handed on, as payload strings.
class RecordingPacketWriter final : public common::buf::Writer {
 public:
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    // A null buffer is kept as an empty string, so it still counts in the order and number of
    // packets.
    for (auto& b : mb) packets.push_back(b ? b->String() : std::string());
    return nullptr;
  }
  std::vector<std::string> packets;
};

// A non-empty packet is sent as it stands, while an empty one with a length range asks for random
// bytes. The delay is the pause after that noise.
Noise MakeNoise(std::string packet, std::string apply_to = "ip", std::uint64_t lmin = 0,
                std::uint64_t lmax = 0, std::uint64_t dmin = 0, std::uint64_t dmax = 0) {
  Noise n;
  n.set_packet(packet);
  n.set_apply_to(apply_to);
  n.set_length_min(lmin);
  n.set_length_max(lmax);
  n.set_delay_min(dmin);
  n.set_delay_max(dmax);
  return n;
}

common::buf::MultiBuffer Datagram(const std::string& s) {
  auto b = common::buf::New();
  b->WriteString(s);
  return common::buf::MultiBuffer(std::move(b));
}

TEST(NoisePacketWriterTest, NoisePrecedesTheFirstDatagram) {
  namespace net = common::net;
  const std::vector<Noise> noises = {MakeNoise("fixed\x01\x02", "ip"), MakeNoise("v6 only", "ipv6"),
                                     MakeNoise("v4 only", "ipv4"), MakeNoise("", "ip", 10, 20, 5, 6)};
  struct Case {
    const char* name;
    net::Address remote;
    std::uint16_t override_port;
    std::vector<std::string> fixed;  // fixed noises expected, then the random one when any
  };
  const Case cases[] = {
      {"IPv4 flow", net::ParseAddress("192.0.2.1"), 0, {"fixed\x01\x02", "v4 only"}},
      {"IPv6 flow", net::ParseAddress("2001:db8::1"), 443, {"fixed\x01\x02", "v6 only"}},
      {"redirected to port 53", net::ParseAddress("192.0.2.1"), 53, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordingPacketWriter>();
    // The destination address is IPv4 in all cases, yet the IPv6 flow expects the IPv6 noise, so
    // the family is taken from the remote address. Only the destination's port changes the outcome
    // here.
    NoisePacketWriter w(inner, noises, net::Destination{net::ParseAddress("192.0.2.53"), net::Port(c.override_port), net::UDP},
                        c.remote);
    const auto start = Clock::now();
    ASSERT_FALSE(w.WriteMultiBuffer(Datagram("first")));
    ASSERT_FALSE(w.WriteMultiBuffer(Datagram("second")));
    std::vector<std::string> want = c.fixed;
    // An empty list means no noise at all, not even the random one, so only the two datagrams
    // remain.
    if (!c.fixed.empty()) {
      // The 3 are the random noise and the two datagrams, 5 packets in all for the IPv4 flow. A
      // count of 5 also shows that the second write brought no noise of its own.
      ASSERT_EQ(inner->packets.size(), c.fixed.size() + 3);
      const std::string& random = inner->packets[c.fixed.size()];
      EXPECT_GE(random.size(), 10u);
      EXPECT_LT(random.size(), 20u);
      want.push_back(random);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5));  // its pause
    }
    want.push_back("first");
    want.push_back("second");
    EXPECT_EQ(inner->packets, want);
  }
}

// The direct outbound's UDP path over a real socket: a receiver on loopback
// sees the configured noise first, in order and with its pause, from the
// flow's own socket, then the flow's datagrams.
TEST(NoisePacketWriterTest, NoiseLeadsTheFlowOnARealSocket) {
  namespace net = common::net;
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0, so the kernel picks a free one and getsockname reads it back. Binding
  // before the flow starts lets early datagrams queue until they are read.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The last noise starts with a zero byte, so its length is given explicitly; a plain C string
  // would end there.
  Config direct;
  *direct.add_noises() = MakeNoise("fixed noise", "ip");
  *direct.add_noises() = MakeNoise("", "ip", 30, 40, 80, 90);
  *direct.add_noises() = MakeNoise("v6 only", "ipv6");
  *direct.add_noises() = MakeNoise(std::string("\x00\x01\xff", 3), "ipv4");
  auto core = testutil::FlowCore(direct);
  ASSERT_TRUE(core);
  auto conn = core::Dial(Context(), *core,
                         net::Destination{net::ParseAddress("127.0.0.1"), net::Port(ntohs(addr.sin_port)), net::UDP});
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  const std::string payloads[] = {"payload one", "payload two"};
  for (const auto& p : payloads) {
    ASSERT_FALSE((*conn)->Write({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}).err);
  }

  struct Arrival {
    std::string bytes;
    std::uint16_t from_port;
    Clock::time_point at;
  };
  std::vector<Arrival> got;
  // Three noises apply to IPv4 and two payloads follow, hence 5. A five-second silence ends the
  // wait, and the count check below then reports the shortfall.
  while (got.size() < 5) {
    pollfd pfd{rx, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) break;
    char data[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(rx, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0);
    got.push_back({std::string(data, static_cast<std::size_t>(n)), ntohs(from.sin_port), Clock::now()});
  }
  (void)(*conn)->Close();
  (void)core->Close();
  close(rx);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].bytes, "fixed noise");
  EXPECT_GE(got[1].bytes.size(), 30u);
  EXPECT_LT(got[1].bytes.size(), 40u);
  EXPECT_EQ(got[2].bytes, std::string("\x00\x01\xff", 3)) << "the IPv6-only noise is skipped";
  // The pause is 80-90 ms at the sender; the receiver's own lateness with the
  // earlier datagram can shorten what it sees, never by a whole pause.
  EXPECT_GE(got[2].at - got[1].at, std::chrono::milliseconds(50)) << "the random noise's pause";
  EXPECT_EQ(got[3].bytes, payloads[0]);
  EXPECT_EQ(got[4].bytes, payloads[1]);
  // Equal source ports show that noise and payload left from the same socket.
  for (const auto& a : got) EXPECT_EQ(a.from_port, got[0].from_port) << "one socket for the flow";
}

}  // namespace
}  // namespace korrin::proxy::freedom

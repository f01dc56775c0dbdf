// VLESS encryption: our client against the gateway's server half over
// socket pairs, with a relay in the middle where bytes are flipped or kept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "common/clock/fake_clock.h"
#include "platform/crypto/mlkem768.h"
#include "proxy/vless/encryption/encryption.h"
#include "test-gateway/encryption_server.h"
#include "testutil/socket_conn.h"

namespace korrin::proxy::vless::encryption {
namespace {

namespace mlkem = tivane::platform::crypto::mlkem768;
using Bytes = std::vector<std::uint8_t>;

// Two connected ends of a Unix stream socket, presented to the code under test as TCP.
std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<common::net::Conn>> Pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_shared<testutil::SocketConn>(fds[0], common::net::SocketAddr::Kind::TCP),
          std::make_shared<testutil::SocketConn>(fds[1], common::net::SocketAddr::Kind::TCP)};
}

// One repeated byte makes each key reproducible. The key lists given to Init carry no mark of the
// kind, so the two sorts differ there only by length.
Bytes X25519Key(std::uint8_t seed) { return Bytes(32, seed); }
Bytes KemSeed(std::uint8_t seed) { return Bytes(mlkem::kSeedSize, seed); }

// Relays client to server, flipping one byte of that direction (or none)
// and remembering what passed.
struct Relay {
  std::shared_ptr<common::net::Conn> client, server;  // the ends the peers use
  std::shared_ptr<common::net::Conn> c2, s2;          // the relay's ends
  std::thread up, down;
  // Offsets count from the start of a direction's stream; -1 never matches, so nothing is flipped.
  std::ptrdiff_t flipUp = -1, flipDown = -1;
  Bytes upBytes;

  Relay(std::ptrdiff_t fu = -1, std::ptrdiff_t fd = -1) : flipUp(fu), flipDown(fd) {
    std::tie(client, c2) = Pair();
    std::tie(server, s2) = Pair();
    // The threads start last, when both pairs and the flip offsets are set. They hold a pointer to
    // this object, so it must stay where it is until they are joined.
    up = std::thread([this] { Copy(*c2, *s2, flipUp, &upBytes); });
    down = std::thread([this] { Copy(*s2, *c2, flipDown, nullptr); });
  }
  // Closing the outer ends makes the relay's reads end, which lets both loops finish. Without the
  // joins, destroying a running std::thread would terminate the program.
  ~Relay() {
    (void)client->Close();
    (void)server->Close();
    up.join();
    down.join();
  }
  static void Copy(common::net::Conn& from, common::net::Conn& to, std::ptrdiff_t flip, Bytes* seen) {
    std::uint8_t b[4096];
    std::ptrdiff_t at = 0;
    for (;;) {
      auto r = from.Read(b);
      // A failed read or write ends the loop, and the close after it passes the end of the stream
      // on to the other peer.
      if (r.err) break;
      // The offset holds however the stream is cut into reads. With flip 5000 and a first read of
      // 4096 bytes, the second read starts at 4096 and its byte 904 is changed.
      if (flip >= at && flip < at + static_cast<std::ptrdiff_t>(r.n)) b[flip - at] ^= 0x01;
      // Recorded before it is forwarded: whatever the server has read is already in upBytes, and
      // the size checks in the tests depend on that order.
      if (seen) seen->insert(seen->end(), b, b + r.n);
      at += static_cast<std::ptrdiff_t>(r.n);
      if (to.Write(std::span(b, r.n)).err) break;
    }
    (void)to.Close();
  }
};

struct Peers {
  tivane::gateway::EncryptionServer server;
  ClientInstance client;
  Peers(const std::vector<Bytes>& keys, std::uint32_t xorMode, std::uint32_t seconds, const char* padding = "",
        std::uint32_t ticket = 600) {
    // The server goes first, because the client is set up from the public keys that this call
    // leaves in it. Of the two times, ticket is the server's and seconds the client's.
    EXPECT_EQ(server.Init(keys, xorMode, ticket, padding), nullptr);
    EXPECT_EQ(client.Init(server.PublicKeys, xorMode, seconds, padding), nullptr);
    client.SetUseAES(true);
  }
};

struct Session {
  Result<std::shared_ptr<CommonConn>> client = std::shared_ptr<CommonConn>();
  Result<std::shared_ptr<CommonConn>> server = std::shared_ptr<CommonConn>();
};

// Runs both handshakes at once, the server's on its own thread, since in a full handshake each
// side waits for the other. A non-empty PreWrite marks a resumed client; the '!' written for it
// reaches the server as data, so a test that resumes has to read it first.
Session Connect(Peers& p, Relay& r) {
  auto s = std::async(std::launch::async, [&] {
    auto res = p.server.Handshake(r.server);
    // A refused client learns it by the close.
    if (!res.ok()) (void)r.server->Close();
    return res;
  });
  Session out;
  out.client = p.client.Handshake(r.client);
  // A resumed client sends nothing until its first write.
  if (out.client.ok() && !(*out.client)->PreWrite.empty()) (void)(*out.client)->Write(std::vector<std::uint8_t>{'!'});
  // For a resumed client this can return only because the write above delivered its first flight.
  out.server = s.get();
  return out;
}

// Reads until at least n bytes are there, so the result can be longer than n; chunk caps a single
// read. An error is recorded as a test failure and the bytes so far are returned.
std::string ReadN(common::net::Conn& c, std::size_t n, std::size_t chunk = 4096) {
  std::string got;
  std::vector<std::uint8_t> b(chunk);
  while (got.size() < n) {
    auto r = c.Read(b);
    if (r.err) {
      ADD_FAILURE() << r.err->Error();
      break;
    }
    got.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  return got;
}

// Errors carry the component's path in front of their text.
bool Says(const error& e, const std::string& text) {
  return e && e->Error().size() >= text.size() && e->Error().ends_with(text);
}

// A view, not a copy: the string has to outlive its use. A temporary made in the call's argument
// lasts until that call returns.
std::span<const std::uint8_t> Bytes_(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(VlessEncryption, HeaderLengthsAtTheBoundaries) {
  struct Case {
    // The last two bytes are the length, high byte first: 65 * 256 = 16640 is the largest accepted
    // and 17 the smallest. The last case has a good length and fails on its first byte alone.
    std::array<std::uint8_t, 5> h;
    const char* err;
  } cases[] = {
      {{23, 3, 3, 0, 16}, "invalid header: [23 3 3 0 16]"},
      {{23, 3, 3, 0, 17}, nullptr},
      {{23, 3, 3, 65, 0}, nullptr},  // 16640
      {{23, 3, 3, 65, 1}, "invalid header: [23 3 3 65 1]"},
      {{22, 3, 3, 0, 100}, "invalid header: [22 3 3 0 100]"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(c.h);
    if (c.err) {
      ASSERT_NE(r.err, nullptr);
      EXPECT_TRUE(Says(r.err, c.err)) << r.err->Error();
    } else {
      EXPECT_EQ(r.err, nullptr);
      EXPECT_EQ(r.length, static_cast<std::size_t>(c.h[3] << 8 | c.h[4]));
    }
  }
}

TEST(VlessEncryption, PaddingSettings) {
  struct Case {
    // Pieces alternate between a padding length and a gap. The total adds the larger bound of each
    // length, even when the bounds are reversed as in 50-65518-3, and leaves the gap out. One more
    // byte gives 65554 and is refused.
    std::string text;
    const char* err;
  } cases[] = {
      {"100-35-35", nullptr},
      {"99-35-40", "first padding length must not be smaller than 35"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100-35-35.10-0-100.50-65518-3", nullptr},  // larger bounds: 35 + 65518 = 65553
      {"100-35-35.10-0-100.50-65519-3", "total padding length must not be larger than 65553"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePadding(c.text);
    if (c.err) {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(Says(p.err(), c.err)) << p.err()->Error();
    } else {
      ASSERT_TRUE(p.ok()) << p.err()->Error();
    }
  }
  // Equal bounds leave nothing to chance, which is why later tests can use 100-64-64 and count on
  // exactly 64 bytes.
  auto fixed = ParsePadding("100-35-35");
  auto made = CreatPadding(fixed->lens, fixed->gaps);
  EXPECT_EQ(made.total, 35);
  EXPECT_TRUE(made.gaps.empty());
}

TEST(VlessEncryption, FullHandshakeCarriesRecordsBothWays) {
  struct Case {
    const char* name;
    std::vector<Bytes> keys;
    std::uint32_t xorMode;
    // 32 is the size of an X25519 share and 1088 that of an ML-KEM-768 ciphertext. Two keys in a
    // chain take 1152, which is 32 more than their sum of 1120.
    std::size_t relays;
  } cases[] = {
      {"x25519", {X25519Key(1)}, 0, 32},
      {"mlkem masked shares", {KemSeed(2)}, 1, 1088},
      {"x25519 relay then mlkem, masked headers", {X25519Key(3), KemSeed(4)}, 2, 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With seconds 0 the client takes no tickets, and the fixed padding makes the size of the
    // hello predictable.
    Peers p(c.keys, c.xorMode, 0, "100-64-64");
    EXPECT_EQ(p.client.RelaysLength, c.relays);
    Relay r;
    auto s = Connect(p, r);
    ASSERT_TRUE(s.client.ok()) << s.client.err()->Error();
    ASSERT_TRUE(s.server.ok()) << s.server.err()->Error();
    // The hello: iv, relay block, key exchange and 64 bytes of padding.
    EXPECT_EQ(r.upBytes.size(), 16 + c.relays + kKeyExchangeLen + 64);
    const std::string up(20000, 'u');
    ASSERT_EQ((*s.client)->Write(Bytes_(up)).n, up.size());
    // This read has to come before the size check: the server can return all the plaintext only
    // after the last record has passed the relay whole.
    EXPECT_EQ(ReadN(**s.server, up.size()), up);
    // Three records: 8192, 8192, 3616 plaintext bytes.
    EXPECT_EQ(r.upBytes.size(), 16 + c.relays + kKeyExchangeLen + 64 + 20000 + 3 * (5 + 16));
    std::string down(100, 'd');
    ASSERT_EQ((*s.server)->Write(Bytes_(down)).n, down.size());
    // A small buffer takes the record in parts without another read.
    EXPECT_EQ(ReadN(**s.client, 10, 10), down.substr(0, 10));
    (void)r.server->Close();
    EXPECT_EQ(ReadN(**s.client, 90, 200), down.substr(10));
  }
}

TEST(VlessEncryption, TicketResumesWithoutARoundTripAndOnlyOnce) {
  for (std::uint32_t xorMode : {0u, 2u}) {
    SCOPED_TRACE(xorMode);
    // The ticket is kept in p.client, not in a session, so it outlives the inner block where the
    // first connection is made and closed.
    Peers p({X25519Key(5), KemSeed(6)}, xorMode, 600);
    {
      Relay r;
      auto s = Connect(p, r);
      ASSERT_TRUE(s.server.ok()) << s.server.err()->Error();
      EXPECT_TRUE((*s.client)->PreWrite.empty());
    }
    Relay r;
    auto s = Connect(p, r);
    ASSERT_TRUE(s.client.ok());
    ASSERT_TRUE(s.server.ok()) << s.server.err()->Error();
    // Takes the byte that Connect wrote, which also shows that data sent with the first flight
    // arrives.
    EXPECT_EQ(ReadN(**s.server, 1), "!");
    ASSERT_EQ((*s.server)->Write(Bytes_("ok")).n, 2u);
    EXPECT_EQ(ReadN(**s.client, 2), "ok");
    EXPECT_EQ((*s.client)->Client, nullptr) << "accepted once a record arrived";
    // The same first flight again, as an eavesdropper would replay it.
    const Bytes flight = r.upBytes;
    auto ends = Pair();
    auto a = ends.first;
    // The recorded bytes go straight to the same server over a new pair. They are complete and
    // were accepted once, so only the server's memory of them can refuse them.
    auto srv = std::async(std::launch::async, [&] { return p.server.Handshake(ends.second); });
    ASSERT_EQ(a->Write(flight).err, nullptr);
    auto replay = srv.get();
    ASSERT_FALSE(replay.ok());
    EXPECT_TRUE(Says(replay.err(), "replayed hello")) << replay.err()->Error();
  }
}

TEST(VlessEncryption, NoTicketMeansTheNextHandshakeIsFullAgain) {
  struct Case {
    const char* name;
    // Either side alone can switch resumption off: seconds is the client's setting, lifetime the
    // server's.
    std::uint32_t seconds, lifetime;
  } cases[] = {{"client takes no tickets", 0, 600}, {"server lifetime 0", 600, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p({X25519Key(7)}, 0, c.seconds, "", c.lifetime);
    // The first handshake is full in any case; the second is the one that could have resumed.
    for (int i = 0; i < 2; ++i) {
      Relay r;
      auto s = Connect(p, r);
      ASSERT_TRUE(s.server.ok());
      EXPECT_TRUE((*s.client)->PreWrite.empty()) << "handshake " << i;
    }
  }
}

TEST(VlessEncryption, RejectedTicketAsksForANewHandshake) {
  const std::vector<Bytes> keys = {X25519Key(8)};
  Peers p(keys, 0, 600);
  {
    Relay r;
    ASSERT_TRUE(Connect(p, r).server.ok());
  }
  // A restarted server knows no ticket.
  tivane::gateway::EncryptionServer fresh;
  // The same keys as before, so the client's public keys still fit and the ticket is the only
  // thing this server does not know.
  ASSERT_EQ(fresh.Init(keys, 0, 600, ""), nullptr);
  Relay r;
  auto srv = std::async(std::launch::async, [&] { return fresh.Handshake(r.server); });
  auto c = p.client.Handshake(r.client);
  // Resuming succeeds locally without an answer from the server, so the refusal can surface only
  // in the Read further down.
  ASSERT_TRUE(c.ok());
  ASSERT_EQ((*c)->Write(Bytes_("hi")).err, nullptr);
  auto s = srv.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Says(s.err(), "unknown ticket")) << s.err()->Error();
  std::uint8_t b[16];
  auto res = (*c)->Read(b);
  ASSERT_NE(res.err, nullptr);
  EXPECT_TRUE(Says(res.err, "new handshake needed")) << res.err->Error();
  Relay again;
  auto s2 = std::async(std::launch::async, [&] { return fresh.Handshake(again.server); });
  auto c2 = p.client.Handshake(again.client);
  ASSERT_TRUE(c2.ok());
  // The refusal must have made the client drop its ticket; otherwise it would resume again and be
  // turned away each time.
  EXPECT_TRUE((*c2)->PreWrite.empty()) << "the ticket should be spent";
  EXPECT_TRUE(s2.get().ok());
}

TEST(VlessEncryption, OneFlippedByteIsRefused) {
  // X25519 only, 64 bytes of padding: the hello is 16 + 32 + 1250 + 64 bytes,
  // and the first record follows.
  constexpr std::ptrdiff_t kHello = 16 + 32 + 1250 + 64;
  struct Case {
    const char* name;
    // Offsets into each direction's stream, -1 for none. The hello is 1362 bytes long, so kHello +
    // 4 is the last byte of the 5-byte record header and kHello + 10 lies in the body behind it.
    std::ptrdiff_t up, down;
  } cases[] = {
      {"iv", 3, -1},
      {"key share", 20, -1},
      {"key exchange block", 16 + 32 + 500, -1},
      {"padding", kHello - 2, -1},
      {"record header", kHello + 4, -1},
      {"record body", kHello + 10, -1},
      {"server reply", -1, 7},
      {"server record", -1, 1136 + 32 + 18 + 0 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p({X25519Key(9)}, 0, 0, "100-64-64");
    Relay r(c.up, c.down);
    auto s = Connect(p, r);
    // Damage in the handshake has to show here; damage in a record shows only when that record is
    // read, so those cases go on to exchange data.
    bool refused = !s.client.ok() || !s.server.ok();
    if (!refused) {
      (void)(*s.client)->Write(Bytes_("payload"));
      (void)(*s.server)->Write(Bytes_("answer"));
      std::uint8_t b[64];
      // The client is read only if the server's read succeeded. The damaged server record
      // therefore counts through the second half, the damaged client record through the first.
      refused = (*s.server)->Read(b).err != nullptr || (*s.client)->Read(b).err != nullptr;
    }
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace korrin::proxy::vless::encryption

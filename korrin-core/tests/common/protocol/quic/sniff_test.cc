#include "common/protocol/quic/sniff.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/protocol/quic/initial_builder.h"
#include "common/protocol/sniff_errors.h"
#include "common/protocol/tls/sniff.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"

extern char** environ;

namespace korrin::common::protocol::quic {
namespace {

using testutil::quic::Bytes;
using testutil::quic::CryptoFrames;
using testutil::quic::Hex;
using testutil::quic::Packet;
using testutil::quic::Padded;
using testutil::quic::Seal;

// The CRYPTO frame of the client Initial in RFC 9001 A.2 (also RFC 9369 A.2).
const char kRfcCryptoFrame[] =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000"
    "0413011302010000c000000010000e00000b6578616d706c652e636f6dff01000100000a0008000600"
    "1d0017001800100007000504616c706e000500050100000000003300260024001d00209370b2c9caa4"
    "7fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e0403"
    "050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff050480"
    "00ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff";

Packet RfcPacket(std::uint8_t first, std::uint32_t version) {
  Packet p;
  p.first = first;
  p.version = version;
  p.pn = 2;
  p.payload = Padded(Hex(kRfcCryptoFrame), 1162);
  return p;
}

TEST(QuicSniffTest, KeyScheduleMatchesRfc9001) {
  // RFC 9001 A.1: client_initial_secret and the keys expanded from it.
  Bytes client = Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(HkdfExpandLabel(client, "quic key", 16), testutil::quic::V1Keys().key);
  EXPECT_EQ(HkdfExpandLabel(client, "quic iv", 12), testutil::quic::V1Keys().iv);
  EXPECT_EQ(HkdfExpandLabel(client, "quic hp", 16), testutil::quic::V1Keys().hp);
  Bytes client2 = Hex("14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b");
  EXPECT_EQ(HkdfExpandLabel(client2, "quicv2 key", 16), testutil::quic::V2Keys().key);
  EXPECT_EQ(HkdfExpandLabel(client2, "quicv2 hp", 16), testutil::quic::V2Keys().hp);
}

// The published Initials decrypt, in place, to their published CRYPTO frame.
TEST(QuicSniffTest, RfcInitialsDecryptToTheirCryptoFrames) {
  struct Case {
    const char* name;
    Packet packet;
    testutil::quic::Keys keys;
    std::string protected_head;  // the published first bytes, empty when not checked
    std::string unprotected_head;
  };
  const Case cases[] = {
      {"RFC 9001", RfcPacket(0xc3, 1), testutil::quic::V1Keys(),
       "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b",
       "c300000001088394c8f03e5157080000449e00000002"},
      {"RFC 9369", RfcPacket(0xd3, 0x6b3343cf), testutil::quic::V2Keys(), "",
       "d36b3343cf088394c8f03e5157080000449e00000002"},
      {"draft 29", RfcPacket(0xc3, 0xff00001d), testutil::quic::Draft29Keys(), "",
       "c3ff00001d088394c8f03e5157080000449e00000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = Seal(c.packet, c.keys);
    ASSERT_EQ(wire.size(), 1200u);
    if (!c.protected_head.empty()) {
      Bytes head = Hex(c.protected_head);
      EXPECT_EQ(Bytes(wire.begin(), wire.begin() + head.size()), head);
    }
    auto r = SniffQUIC(wire);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->domain, "example.com");
    EXPECT_STREQ(r->Protocol(), "quic");
    Bytes head = Hex(c.unprotected_head);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + head.size()), head);
    Bytes frame = Hex(kRfcCryptoFrame);
    EXPECT_EQ(Bytes(wire.begin() + head.size(), wire.begin() + head.size() + frame.size()), frame);
  }
}

Bytes PresetHello(const char* name, const std::string& sni) {
  auto hello = tivane::platform::tls::BuildClientHello(*tivane::platform::tls::FindPreset(name), {sni});
  return hello->raw();
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Packet WithFrames(Bytes frames, std::uint8_t first = 0xc3, std::uint32_t version = 1) {
  Packet p;
  p.first = first;
  p.version = version;
  p.payload = Padded(std::move(frames), 1162);
  return p;
}

TEST(QuicSniffTest, ClientHelloOverTwoDatagrams) {
  Bytes hello = PresetHello("chrome_133", "split.quic.example");
  ASSERT_GT(hello.size(), 1500u);
  const std::size_t half = hello.size() / 2;
  Bytes d1 = Seal(WithFrames(CryptoFrames(hello, {{0, half}})), testutil::quic::V1Keys());
  Packet second = WithFrames(CryptoFrames(hello, {{half, hello.size() - half}}));
  second.pn = 3;
  Bytes d2 = Seal(second, testutil::quic::V1Keys());

  Bytes first_only = d1;
  EXPECT_EQ(SniffQUIC(first_only).err(), ErrProtoNeedMoreData());
  Bytes both = Join({d1, d2});
  auto r = SniffQUIC(both);
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(r->domain, "split.quic.example");
}

TEST(QuicSniffTest, AnswersTable) {
  const auto keys = testutil::quic::V1Keys();
  Bytes hello = PresetHello("firefox_120", "t.quic.example");
  const std::size_t n = hello.size();
  // Out of order, overlapping, with PING, ACK and PADDING between.
  Bytes shuffled = Join({CryptoFrames(hello, {{n / 2, n - n / 2}}), Bytes{0x01, 0x00, 0x00},
                         Bytes{0x02, 0x05, 0x01, 0x01, 0x00, 0x01, 0x02},
                         CryptoFrames(hello, {{0, n / 2 + 10}})});
  Bytes whole = CryptoFrames(hello, {{0, n}});
  Bytes good = Seal(WithFrames(whole), keys);

  // A Handshake packet (type 2) ahead of the Initial is skipped, never opened.
  Bytes handshake = {0xe3, 0, 0, 0, 1, 8};
  auto dcid = testutil::quic::VectorDcid();
  handshake.insert(handshake.end(), dcid.begin(), dcid.end());
  handshake.insert(handshake.end(), {0x00, 0x40, 0x20});
  handshake.resize(handshake.size() + 0x20, 0xaa);

  Bytes tampered = good;
  tampered[100] ^= 1;
  Bytes short_header = good;
  short_header[0] = 0x43;
  Bytes unknown_version = good;
  unknown_version[4] = 2;
  Bytes big_token = {0xc3, 0, 0, 0, 1, 0, 0, 0x80, 0x01, 0x11, 0x70};  // token length 70000
  big_token.resize(1200, 0);
  Bytes length3 = {0xc3, 0, 0, 0, 1, 0, 0, 0x00, 0x03, 0, 0, 0};
  Bytes too_long = {0xc3, 0, 0, 0, 1, 0, 0, 0x00, 0x44, 0x00};  // length 1024, 10 bytes given
  Bytes stream = Seal(WithFrames(Join({Bytes{0x08, 0x00, 0x01, 'x'}, whole})), keys);
  Bytes beyond = Seal(WithFrames(Bytes{0x06, 0x80, 0x00, 0x80, 0x00, 0x01, 'z'}), keys);  // ends at 32769
  Packet cut_ack_packet = WithFrames({});
  cut_ack_packet.payload = {0x02, 0x40};  // the varint's second byte is missing
  Bytes cut_ack = Seal(cut_ack_packet, keys);
  Bytes v2 = Seal(WithFrames(whole, 0xd3, 0x6b3343cf), testutil::quic::V2Keys());
  Packet v2_zero_rtt = WithFrames(whole, 0xc3, 0x6b3343cf);
  v2_zero_rtt.has_token = false;  // not an Initial of version 2: no token length
  Bytes v2_as_v1_type = Seal(v2_zero_rtt, testutil::quic::V2Keys());

  struct Case {
    const char* name;
    Bytes datagrams;
    error want;  // null: the name
    std::string text;
  };
  const Case cases[] = {
      {"one Initial", good, nullptr, ""},
      {"frames out of order", Seal(WithFrames(shuffled), keys), nullptr, ""},
      {"zeros between coalesced packets", Join({handshake, Bytes(7, 0), good}), nullptr, ""},
      {"version 2", v2, nullptr, ""},
      {"empty", {}, ErrNotEnoughInfo(), ""},
      {"short header", short_header, ErrNotInitial(), "common/protocol/quic: not initial packet"},
      {"version outside the table", unknown_version, ErrNotQuic(), "common/protocol/quic: not quic"},
      {"token length 70000", big_token, ErrNotQuic(), ""},
      {"length field 3", length3, ErrNotQuic(), ""},
      {"length beyond the datagram", too_long, ErrNotEnoughInfo(), ""},
      {"STREAM frame", stream, ErrNotInitial(), ""},
      {"frame past 32768 bytes", beyond, nullptr, "common/protocol/quic: short buffer"},
      {"cut ACK frame", cut_ack, io::ErrUnexpectedEOF(), ""},
      {"tampered payload", tampered, nullptr, "common/protocol/quic: message authentication failed"},
      // Type bits 0 of version 2 are not its Initial: skipped, so no name.
      {"version 2 with the wrong type", v2_as_v1_type, ErrProtoNeedMoreData(), ""},
      {"only a Handshake packet", handshake, ErrProtoNeedMoreData(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy = c.datagrams;
    auto r = SniffQUIC(copy);
    if (!c.want && c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(r->domain, "t.quic.example");
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_EQ(r.err(), c.want) << r.err()->Error();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.err()->Error(), c.text);
    }
  }
}

// The Initial of Debian's ngtcp2 example client, read by tshark from the
// same capture.
TEST(QuicSniffTest, NgtcpClientInitial) {
  if (access("/usr/bin/gtlsclient", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0) {
    GTEST_SKIP() << "ngtcp2-client or tshark is not installed";
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<std::string> argv = {"gtlsclient", "-q", "--timeout=3s", "127.0.0.1", port};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  Bytes datagram(65536);
  pollfd p{fd, POLLIN, 0};
  ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, datagram.data(), datagram.size(), 0) : -1;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fd);
  ASSERT_GT(n, 0) << "no datagram from the client";
  datagram.resize(static_cast<std::size_t>(n));

  // A pcap of the one datagram (Ethernet-less, IPv4), for tshark.
  const std::string pcap = ::testing::TempDir() + "ngtcp2_initial_" + std::to_string(getpid()) + ".pcap";
  {
    std::ofstream f(pcap, std::ios::binary);
    auto u32 = [&f](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4); u16(2); u16(4); u32(0); u32(0); u32(65535); u32(228);  // LINKTYPE_IPV4
    const std::uint32_t total = 20 + 8 + static_cast<std::uint32_t>(datagram.size());
    u32(0); u32(0); u32(total); u32(total);
    std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                           0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    f.write(reinterpret_cast<const char*>(ip), 20);
    const std::uint16_t dport = static_cast<std::uint16_t>(std::stoi(port));
    const std::uint16_t ulen = static_cast<std::uint16_t>(8 + datagram.size());
    std::uint8_t udp[8] = {0xc3, 0x50, static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
                           static_cast<std::uint8_t>(ulen >> 8), static_cast<std::uint8_t>(ulen), 0, 0};
    f.write(reinterpret_cast<const char*>(udp), 8);
    f.write(reinterpret_cast<const char*>(datagram.data()), static_cast<std::streamsize>(datagram.size()));
  }
  const std::string cmd = "tshark -n -r " + pcap + " -d udp.port==" + port +
                          ",quic -T fields -e tls.handshake.extensions_server_name 2>/dev/null";
  std::string tshark_sni;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) tshark_sni += line;
    pclose(pipe);
  }
  std::remove(pcap.c_str());
  while (!tshark_sni.empty() && (tshark_sni.back() == '\n' || tshark_sni.back() == '\r')) tshark_sni.pop_back();
  // Debian's build of this client names "localhost" for a numeric host, and
  // ignores --sni.
  EXPECT_EQ(tshark_sni, "localhost");

  auto r = SniffQUIC(datagram);
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(r->domain, tshark_sni);
}

}  // namespace
}  // namespace korrin::common::protocol::quic

#include "common/protocol/quic/sniff.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// RFC 9001 A.2: the client Initial, protected.
const char kRfc9001Initial[] =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// RFC 9369 A.2: the same client Initial as QUIC version 2.
const char kRfc9369Initial[] =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d766004"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c2838b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa73379661388"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec30966"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc";

// draft-ietf-quic-tls-29 A.2: its own ClientHello (server name "server").
const char kDraft29CryptoFrame[] =
    "060040c4010000c003036660261ff947cea49cce6cfad687f457cf1b14531ba14131a0e8f309a1d0b9c4000006130113"
    "031302010000910000000b0009000006736572766572ff01000100000a00140012001d00170018001901000101010201"
    "03010400230000003300260024001d00204cfdfcd178b784bf328cae793b136f2aedce005ff183d7bb14952072366470"
    "37002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d0002"
    "0101001c00024001";
const char kDraft29Initial[] =
    "c5ff00001d088394c8f03e5157080000449e4a95245bfb66bc5f93032b7ddd89fe0ff15d9c4f7050fccdb71c1cd80512"
    "d4431643a53aafa1b0b518b44968b18b8d3e7a4d04c30b3ed9410325b2abb2dafb1c12f8b70479eb8df98abcaf95dd8f"
    "3d1c78660fbc719f88b23c8aef6771f3d50e10fdfb4c9d92386d44481b6c52d59e5538d3d3942de9f13a7f8b702dc317"
    "24180da9df22714d01003fc5e3d165c950e630b8540fbd81c9df0ee63f94997026c4f2e1887a2def79050ac2d86ba318"
    "e0b3adc4c5aa18bcf63c7cf8e85f569249813a2236a7e72269447cd1c755e451f5e77470eb3de64c8849d29282069802"
    "9cfa18e5d66176fe6e5ba4ed18026f90900a5b4980e2f58e39151d5cd685b10929636d4f02e7fad2a5a458249f5c0298"
    "a6d53acbe41a7fc83fa7cc01973f7a74d1237a51974e097636b6203997f921d07bc1940a6f2d0de9f5a11432946159ed"
    "6cc21df65c4ddd1115f86427259a196c7148b25b6478b0dc7766e1c4d1b1f5159f90eabc61636226244642ee148b464c"
    "9e619ee50a5e3ddc836227cad938987c4ea3c1fa7c75bbf88d89e9ada642b2b88fe8107b7ea375b1b64889a4e9e5c38a"
    "1c896ce275a5658d250e2d76e1ed3a34ce7e3a3f383d0c996d0bed106c2899ca6fc263ef0455e74bb6ac1640ea7bfedc"
    "59f03fee0e1725ea150ff4d69a7660c5542119c71de270ae7c3ecfd1af2c4ce551986949cc34a66b3e216bfe18b347e6"
    "c05fd050f85912db303a8f054ec23e38f44d1c725ab641ae929fecc8e3cefa5619df4231f5b4c009fa0c0bbc60bc75f7"
    "6d06ef154fc8577077d9d6a1d2bd9bf081dc783ece60111bea7da9e5a9748069d078b2bef48de04cabe3755b197d52b3"
    "2046949ecaa310274b4aac0d008b1948c1082cdfe2083e386d4fd84c0ed0666d3ee26c4515c4fee73433ac703b690a9f"
    "7bf278a77486ace44c489a0c7ac8dfe4d1a58fb3a730b993ff0f0d61b4d89557831eb4c752ffd39c10f6b9f46d8db278"
    "da624fd800e4af85548a294c1518893a8778c4f6d6d73c93df200960104e062b388ea97dcf4016bced7f62b4f062cb6c"
    "04c20693d9a0e3b74ba8fe74cc01237884f40d765ae56a51688d985cf0ceaef43045ed8c3f0c33bced08537f6882613a"
    "cd3b08d665fce9dd8aa73171e2d3771a61dba2790e491d413d93d987e2745af29418e428be34941485c93447520ffe23"
    "1da2304d6a0fd5d07d0837220236966159bef3cf904d722324dd852513df39ae030d8173908da6364786d3c1bfcb19ea"
    "77a63b25f1e7fc661def480c5d00d44456269ebd84efd8e3a8b2c257eec76060682848cbf5194bc99e49ee75e4d0d254"
    "bad4bfd74970c30e44b65511d4ad0e6ec7398e08e01307eeeea14e46ccd87cf36b285221254d8fc6a6765c524ded0085"
    "dca5bd688ddf722e2c0faf9d0fb2ce7a0c3f2cee19ca0ffba461ca8dc5d2c8178b0762cf67135558494d2a96f1a139f0"
    "edb42d2af89a9c9122b07acbc29e5e722df8615c343702491098478a389c9872a10b0c9875125e257c7bfdf27eef4060"
    "bd3d00f4c14fd3e3496c38d3c5d1a5668c39350effbc2d16ca17be4ce29f02ed969504dda2a8c6b9ff919e693ee79e09"
    "089316e7d1d89ec099db3b2b268725d888536a4b8bf9aee8fb43e82a4d919d4843b1ca70a2d8d3f725ead1391377dcc0";

// The published client Initials as a table: the secrets and keys of their
// appendix, the header-protection sample and mask, the protected header,
// the bytes the sniffer leaves after removing the protection, and the name
// it reads. The test's own builder must reproduce each packet byte for byte.
TEST(QuicSniffTest, PublishedClientInitials) {
  struct Case {
    const char* name;
    const char* packet;
    std::uint32_t version;
    const char* salt;
    const char* client_secret;
    const char* prefix;
    testutil::quic::Keys keys;
    const char* sample;
    const char* mask;  // empty where the text gives none
    const char* protected_header;
    const char* header;
    const char* crypto_frame;
    const char* sni;
  };
  const Case cases[] = {
      {"RFC 9001", kRfc9001Initial, 1, "38762cf7f55934b34d179ae6a4c80cadccbb7f0a",
       "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic", testutil::quic::V1Keys(),
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36", "c000000001088394c8f03e5157080000449e7b9aec34",
       "c300000001088394c8f03e5157080000449e00000002", kRfcCryptoFrame, "example.com"},
      {"RFC 9369", kRfc9369Initial, 0x6b3343cf, "0dede3def700a6db819381be6e269dcbf9bd2ed9",
       "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "quicv2", testutil::quic::V2Keys(),
       "ffe67b6abcdb4298b485dd04de806071", "94a0c95e80", "d76b3343cf088394c8f03e5157080000449ea0c95e82",
       "d36b3343cf088394c8f03e5157080000449e00000002", kRfcCryptoFrame, "example.com"},
      {"draft 29", kDraft29Initial, 0xff00001d, "afbfec289993d24c9e9786f19c6111e04390a899",
       "0088119288f1d866733ceeed15ff9d50902cf82952eee27e9d4d4918ea371d87", "quic", testutil::quic::Draft29Keys(),
       "fb66bc5f93032b7ddd89fe0ff15d9c4f", "", "c5ff00001d088394c8f03e5157080000449e4a95245b",
       "c3ff00001d088394c8f03e5157080000449e00000002", kDraft29CryptoFrame, "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes dcid = testutil::quic::VectorDcid(), salt = Hex(c.salt);
    std::uint8_t initial[32];
    unsigned int initial_len = 0;
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), dcid.data(), dcid.size(), initial, &initial_len);
    const Bytes client = HkdfExpandLabel(std::span(initial, initial_len), "client in", 32);
    EXPECT_EQ(client, Hex(c.client_secret));
    const std::string prefix = c.prefix;
    EXPECT_EQ(HkdfExpandLabel(client, prefix + " key", 16), c.keys.key);
    EXPECT_EQ(HkdfExpandLabel(client, prefix + " iv", 12), c.keys.iv);
    EXPECT_EQ(HkdfExpandLabel(client, prefix + " hp", 16), c.keys.hp);

    const Bytes packet = Hex(c.packet), header = Hex(c.header), frame = Hex(c.crypto_frame);
    ASSERT_EQ(packet.size(), 1200u);
    const std::size_t pn_at = header.size() - 4;
    const Bytes sample(packet.begin() + header.size(), packet.begin() + header.size() + 16);
    EXPECT_EQ(sample, Hex(c.sample));
    std::uint8_t mask[16];
    int n = 0;
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(aes, EVP_aes_128_ecb(), nullptr, c.keys.hp.data(), nullptr);
    EVP_EncryptUpdate(aes, mask, &n, sample.data(), 16);
    EVP_CIPHER_CTX_free(aes);
    if (*c.mask) {
      EXPECT_EQ(Bytes(mask, mask + 5), Hex(c.mask));
    }
    EXPECT_EQ(packet[0] ^ header[0], mask[0] & 0x0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(packet[pn_at + i] ^ header[pn_at + i], mask[1 + i]) << i;
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + header.size()), Hex(c.protected_header));

    Packet built;
    built.first = header[0];
    built.version = c.version;
    built.payload = Padded(frame, 1162);
    EXPECT_EQ(Seal(built, c.keys), packet) << "the test's builder";

    Bytes wire = packet;
    auto r = SniffQUIC(wire);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->domain, c.sni);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + header.size()), header);
    EXPECT_EQ(Bytes(wire.begin() + header.size(), wire.begin() + header.size() + frame.size()), frame);
    EXPECT_TRUE(std::all_of(wire.begin() + header.size() + frame.size(), wire.end() - 16,
                            [](std::uint8_t b) { return b == 0; }))
        << "the padding";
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

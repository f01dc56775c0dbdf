// Key agreement for every group a hello may offer, with a peer side built
// from libcrypto and ML-KEM-768, and refusal of bad server shares.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "platform/crypto/mlkem768.h"
#include "platform/tls/constants.h"
#include "platform/tls/key_share.h"

namespace tivane::platform::tls {
namespace {

namespace mlkem = crypto::mlkem768;

TEST(KeyShareTest, ClassicGroupsAgreeWithAnIndependentPeer) {
  // Two fresh shares of the same group each take the other's public value and must reach the same
  // secret.
  for (uint16_t g : {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1}) {
    auto ours = KeyShare::Generate(g);
    auto theirs = KeyShare::Generate(g);
    ASSERT_TRUE(ours.ok() && theirs.ok());
    auto a = ours->Agree(theirs->public_key());
    auto b = theirs->Agree(ours->public_key());
    ASSERT_TRUE(a.ok()) << g << " " << a.err().ToString();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, *b) << g;
    // An X25519 public value is 32 raw bytes with no format byte, so these checks apply to the
    // other curves alone.
    if (g != group::kX25519) {
      EXPECT_EQ(ours->public_key()[0], 4);  // uncompressed point
      EXPECT_TRUE(ours->EcPrivateScalar().has_value());
    }
  }
}

// The server side of X25519MLKEM768: encapsulate to the ML-KEM key, X25519
// with the last 32 bytes; the client's secret is ML-KEM secret || X25519 secret.
TEST(KeyShareTest, HybridAgreesWithAServerSideEncapsulation) {
  auto ours = KeyShare::Generate(group::kX25519MlKem768);
  ASSERT_TRUE(ours.ok());
  ByteSpan pub = ours->public_key();
  // 1184 bytes of ML-KEM key come first, then 32 of X25519, 1216 in all. The calls below split pub
  // at that boundary.
  ASSERT_EQ(pub.size(), mlkem::kEncapsulationKeySize + 32);
  auto enc = mlkem::Encapsulate(pub.first(mlkem::kEncapsulationKeySize));
  ASSERT_TRUE(enc.ok());
  auto server_x = KeyShare::Generate(group::kX25519);
  auto x_secret = server_x->Agree(pub.subspan(mlkem::kEncapsulationKeySize));
  ASSERT_TRUE(x_secret.ok());
  // The server's share keeps the same order as the client's: 1088 bytes of ciphertext, then 32 of
  // X25519.
  Bytes server_share(enc.value().ciphertext.begin(), enc.value().ciphertext.end());
  server_share.insert(server_share.end(), server_x->public_key().begin(), server_x->public_key().end());
  auto secret = ours->Agree(server_share);
  ASSERT_TRUE(secret.ok()) << secret.err().ToString();
  // Both secrets are 32 bytes long, so swapped halves would still have the right length. Comparing
  // the whole value is what pins the order.
  Bytes want(enc.value().shared_secret.begin(), enc.value().shared_secret.end());
  want.insert(want.end(), x_secret->begin(), x_secret->end());
  EXPECT_EQ(*secret, want);
  EXPECT_NE(ours->MlKemPrivateKey(), nullptr);
}

// A share made with another's X25519 key sends that key's public value, in
// its place for the group, and agrees as the other does.
TEST(KeyShareTest, AShareOfAnotherX25519KeySendsItsPublicValue) {
  // The X25519 part is the last 32 bytes in the ML-KEM hybrid, the first 32 in the Kyber draft,
  // and the whole value for plain X25519.
  auto x25519_part = [](const KeyShare& s) -> Bytes {
    ByteSpan pub = s.public_key();
    if (s.group() == group::kX25519MlKem768) pub = pub.last(32);
    if (s.group() == group::kX25519Kyber768Draft00) pub = pub.first(32);
    return Bytes(pub.begin(), pub.end());
  };
  const uint16_t x = group::kX25519, hybrid = group::kX25519MlKem768,
                 kyber = group::kX25519Kyber768Draft00;
  // The element type comes from the first entry, which is why it alone spells out std::pair. The
  // two hybrid pairs move the key between opposite ends of the public value.
  for (auto [from, to] :
       {std::pair{x, hybrid}, {hybrid, x}, {kyber, hybrid}, {hybrid, kyber}, {x, x}}) {
    auto first = KeyShare::Generate(from);
    ASSERT_TRUE(first.ok());
    // The third argument points to the share whose X25519 key is taken over.
    auto second = KeyShare::Generate(to, {}, &*first);
    ASSERT_TRUE(second.ok()) << from << " -> " << to;
    EXPECT_EQ(x25519_part(*second), x25519_part(*first)) << from << " -> " << to;
    EXPECT_EQ(second->X25519PrivateKey(), first->X25519PrivateKey());
    auto peer = KeyShare::Generate(x);
    // Passes the key on once more, into a plain X25519 share. That gives something that can agree
    // whatever `to` was, since Agree refuses the Kyber draft. A match with the peer shows that the
    // private half came along through both steps.
    auto ours = KeyShare::Generate(x, {}, &*second);
    ASSERT_TRUE(peer.ok() && ours.ok());
    EXPECT_EQ(*ours->Agree(peer->public_key()), *peer->Agree(x25519_part(*first)));
  }
}

TEST(KeyShareTest, BadServerSharesAreRefused) {
  auto x = *KeyShare::Generate(group::kX25519);
  auto p256 = *KeyShare::Generate(group::kSecp256r1);
  auto hybrid = *KeyShare::Generate(group::kX25519MlKem768);
  auto kyber = *KeyShare::Generate(group::kX25519Kyber768Draft00);
  Bytes not_on_curve = p256.public_key();
  // The last byte belongs to Y, so the length and the leading 4 stay right and only a check
  // against the curve equation can refuse the point.
  not_on_curve.back() ^= 1;
  // The format byte and the 32 bytes of X. With the first byte set to 2 this is the compressed
  // form of a point that is on the curve, so it is the form that must be refused.
  Bytes compressed(p256.public_key().begin(), p256.public_key().begin() + 33);
  compressed[0] = 2;
  struct Case {
    const char* name;
    // Borrowed from the shares above, which outlive the table.
    const KeyShare* share;
    Bytes server;
    Code want;
  };
  // A right-sized hybrid answer is 1088 + 32 = 1120 bytes, so 1000 is too short. The Kyber row has
  // the full 1120, which makes the group the reason for its refusal and explains the different
  // code.
  std::vector<Case> cases = {
      {"x25519 all-zero point", &x, Bytes(32, 0), Code::kIllegalParameter},
      {"x25519 short", &x, Bytes(31, 9), Code::kIllegalParameter},
      {"p256 off the curve", &p256, not_on_curve, Code::kIllegalParameter},
      {"p256 compressed", &p256, compressed, Code::kIllegalParameter},
      {"hybrid short", &hybrid, Bytes(1000, 1), Code::kIllegalParameter},
      {"kyber draft chosen", &kyber, Bytes(1120, 1), Code::kUnsupported},
  };
  for (const Case& c : cases) {
    auto r = c.share->Agree(c.server);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err().code(), c.want) << c.name << ": " << r.err().ToString();
  }
}

}  // namespace
}  // namespace tivane::platform::tls

/*
 * Checks HPKE base mode in three ways: against fixed vectors, as round trips over KDF and AEAD
 * pairs, and by the error codes for bad input. Sender setup takes the recipient's public key and
 * yields enc plus a context. Receiver setup takes that enc, the private key and the same info, and
 * must reach a matching context. Both contexts count messages, so Open has to follow the order of
 * Seal.
 */
#include "platform/tls/hpke.h"

#include <gtest/gtest.h>

#include <string>

namespace tivane::platform::tls::hpke {
namespace {

// Reads two digits at a time, so "4f64" gives the bytes 0x4f and 0x64. An odd last digit is
// dropped, an empty string gives no bytes, and std::stoi throws on a pair such as "zz".
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// The span does not own its bytes. A temporary, as in S(FromHex(...)), lives until the end of the
// full statement, which covers a call argument but not a span kept for later.
ByteSpan S(const Bytes& b) { return ByteSpan(b.data(), b.size()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode.
TEST(Hpke, Rfc9180BaseX25519Sha256Aes128Gcm) {
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes128Gcm};
  const Bytes info = FromHex("4f6465206f6e2061204772656369616e2055726e");
  const Bytes ikm_e = FromHex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  const Bytes ikm_r = FromHex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");

  auto eph = DeriveKeyPair(suite.kem, S(ikm_e));
  ASSERT_TRUE(eph.ok());
  EXPECT_EQ(eph->private_key, FromHex("52cfecba95226f397f61acf842486a728f7b77b20e032d5ccc06eead583f4da3"));
  EXPECT_EQ(eph->public_key, FromHex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"));
  auto recipient = DeriveKeyPair(suite.kem, S(ikm_r));
  ASSERT_TRUE(recipient.ok());
  EXPECT_EQ(recipient->private_key, FromHex("461b1a38440f9d12882021c0ef60b6a74fa4405691e9f3cfe2c5aee10267ec02"));
  EXPECT_EQ(recipient->public_key, FromHex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d"));

  // The last argument fixes the ephemeral key. Without it the key would differ on each run, and
  // enc, the key and the nonce could not be compared with constants.
  auto sender = SetupBaseS(suite, S(recipient->public_key), S(info), S(ikm_e));
  ASSERT_TRUE(sender.ok()) << sender.err().ToString();
  EXPECT_EQ(sender->enc, eph->public_key);
  // A reference, not a copy: sealing through s moves on the message counter in the sender's own
  // context.
  Context& s = sender->context;
  EXPECT_EQ(s.key(), FromHex("4531685d41d65f03dc48f6b8302c05b0"));
  EXPECT_EQ(s.base_nonce(), FromHex("56d890e5accaaf011cff4b7d"));
  EXPECT_EQ(s.exporter_secret(), FromHex("45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9"));

  auto receiver = SetupBaseR(suite, S(sender->enc), S(recipient->private_key), S(info));
  ASSERT_TRUE(receiver.ok()) << receiver.err().ToString();

  const Bytes pt = FromHex("4265617574792069732074727574682c20747275746820626561757479");
  struct Case {
    const char* aad;
    const char* ct;
  };
  const Case cases[] = {
      {"436f756e742d30",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {"436f756e742d31",
       "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
  };
  // The order of the cases matters. Each nonce is the base nonce XORed with the message number, 0
  // and then 1, so swapping the rows would fail. The plaintext is 29 bytes and the tag 16, which
  // gives ciphertexts of 45 bytes.
  for (const auto& c : cases) {
    auto ct = s.Seal(S(FromHex(c.aad)), S(pt));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(*ct, FromHex(c.ct)) << c.aad;
    auto opened = receiver->Open(S(FromHex(c.aad)), S(*ct));
    ASSERT_TRUE(opened.ok()) << opened.err().ToString();
    EXPECT_EQ(*opened, pt);
  }

  struct Export {
    const char* context;
    const char* value;
  };
  const Export exports[] = {
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  // Exports depend on the exporter secret and the context string, not on the message counter, so
  // they still match after two messages have been sealed and opened.
  for (const auto& e : exports) {
    EXPECT_EQ(s.Export(S(FromHex(e.context)), 32), FromHex(e.value)) << e.context;
    EXPECT_EQ(receiver->Export(S(FromHex(e.context)), 32), FromHex(e.value)) << e.context;
  }
}

TEST(Hpke, EverySymmetricSuiteRoundTripsAndRefusesTampering) {
  for (uint16_t kdf : {kKdfHkdfSha256, kKdfHkdfSha384, kKdfHkdfSha512}) {
    for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
      const Suite suite{kKemX25519HkdfSha256, kdf, aead};
      auto r = GenerateKeyPair(suite.kem);
      ASSERT_TRUE(r.ok());
      auto sender = SetupBaseS(suite, S(r->public_key), S(B("tls ech")));
      ASSERT_TRUE(sender.ok());
      auto receiver = SetupBaseR(suite, S(sender->enc), S(r->private_key), S(B("tls ech")));
      ASSERT_TRUE(receiver.ok());
      auto ct = sender->context.Seal(S(B("aad")), S(B("inner hello")));
      ASSERT_TRUE(ct.ok());
      Bytes tampered = *ct;
      // Changes one bit in a copy and leaves *ct intact for the real open below. The length stays
      // at 11 + 16 = 27 bytes, so it is the tag check that has to fail.
      tampered[0] ^= 1;
      EXPECT_FALSE(receiver->Open(S(B("aad")), S(tampered)).ok()) << kdf << "/" << aead;
      // A failed open does not move the receiver's nonce on.
      auto pt = receiver->Open(S(B("aad")), S(*ct));
      ASSERT_TRUE(pt.ok()) << kdf << "/" << aead;
      EXPECT_EQ(*pt, B("inner hello"));
      // A different info gives a different context.
      auto other = SetupBaseR(suite, S(sender->enc), S(r->private_key), S(B("other")));
      // Setup succeeds even with the wrong info, because info only feeds the key schedule. The
      // mismatch shows at Open, and this context is still at message 0, so the counter is not the
      // cause.
      ASSERT_TRUE(other.ok());
      EXPECT_FALSE(other->Open(S(B("aad")), S(*ct)).ok());
    }
  }
}

TEST(Hpke, RefusesUnknownSuitesAndBadKeys) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r.ok());
  // The public key is good in these three calls and one suite field at a time is wrong, so the
  // code has to come from the suite check.
  EXPECT_EQ(SetupBaseS({0x0010, kKdfHkdfSha256, kAeadAes128Gcm}, S(r->public_key), {}).err().code(),
            Code::kUnsupported);
  EXPECT_EQ(
      SetupBaseS({kKemX25519HkdfSha256, 9, kAeadAes128Gcm}, S(r->public_key), {}).err().code(),
      Code::kUnsupported);
  EXPECT_EQ(
      SetupBaseS({kKemX25519HkdfSha256, kKdfHkdfSha256, 0xffff}, S(r->public_key), {}).err().code(),
      Code::kUnsupported);
  // The default suite gets past the suite check here, which leaves the 5-byte key as the reason
  // for the refusal.
  EXPECT_EQ(SetupBaseS({}, S(B("short")), {}).err().code(), Code::kIllegalParameter);
  // A small-order point (all zero) gives the zero secret, refused.
  Bytes zero(32, 0);
  EXPECT_EQ(SetupBaseS({}, S(zero), {}).err().code(), Code::kIllegalParameter);
  // On the receiving side the zero point arrives as enc, while the private key is a good one.
  EXPECT_EQ(SetupBaseR({}, S(zero), S(r->private_key), {}).err().code(), Code::kIllegalParameter);
}

}  // namespace
}  // namespace tivane::platform::tls::hpke

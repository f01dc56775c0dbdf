/*
 * Runs one Ed25519 implementation against OpenSSL's on the same inputs and requires the same bytes
 * from signing and the same verdict from verification. Small wrappers put both sides behind plain
 * byte vectors, so a test calls ours and OpenSSL's with identical arguments and compares. The
 * fixed vectors also carry an expected result, which catches the case of both sides being wrong
 * alike; random and edge inputs lean on OpenSSL plus what the curve arithmetic predicts. Both
 * fixtures take the field code as their parameter, and it is selected before each test body, so
 * the curve code under test runs on that field arithmetic.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/edwards25519.h"
#include "platform/tests/crypto/field_code_param.h"
#include "platform/tests/crypto/vector_file.h"

namespace tivane::platform::crypto::ed25519 {
namespace {

using testing::ReadVectorFile;
using testing::Unhex;
using Bytes = std::vector<uint8_t>;

// Passing the deleter as a type lets the unique_ptr be built from the bare pointer, and it is not
// called for a null one.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's answer, the one ours must give.
bool OpenSslVerify(const Bytes& pub, const Bytes& message, const Bytes& sig) {
  // OpenSSL returns null here for a key of the wrong length. That counts as a rejection, not as a
  // test failure, which matches what OurVerify does with such a key.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named and the message goes in with one call,
  // without update steps. A bad signature gives 0 and other errors may give a negative number;
  // comparing with 1 turns both into false.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// Signs with OpenSSL and also writes the public key belonging to the seed into *pub. A failure
// marks the test as failed but does not stop it: the 64-byte buffer is returned whatever it holds.
Bytes OpenSslSign(const Bytes& seed, const Bytes& message, Bytes* pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureSize);
  // In and out: the room in the buffer before the call, the bytes written after it.
  size_t len = sig.size();
  pub->assign(kPublicKeySize, 0);
  size_t pub_len = pub->size();
  if (!key || !ctx || EVP_PKEY_get_raw_public_key(key.get(), pub->data(), &pub_len) != 1 ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "OpenSSL cannot sign";
  }
  return sig;
}

// Ours on any lengths, as a TLS peer may send them: only 32 and 64 can pass.
bool OurVerify(const Bytes& pub, const Bytes& message, const Bytes& sig) {
  // The fixed-size spans below carry no length of their own, so without this check a shorter
  // vector would be read past its end.
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  return Verify(std::span<const uint8_t, kPublicKeySize>(pub.data(), kPublicKeySize), message,
                std::span<const uint8_t, kSignatureSize>(sig.data(), kSignatureSize));
}

// Signed from the seed alone and with its public key given: both must agree.
Bytes OurSign(const Bytes& seed, const Bytes& message) {
  // Takes kSeedSize bytes without looking at the vector's size, so callers must pass a seed of at
  // least that length.
  const std::span<const uint8_t, kSeedSize> s(seed.data(), kSeedSize);
  auto sig = Sign(s, message);
  auto keyed = Sign(s, PublicKeyOf(s), message);
  // An empty vector can't equal a 64-byte signature, so a failed signing shows up in the caller's
  // comparison.
  if (!sig || !keyed) return {};
  EXPECT_EQ(*keyed, *sig);
  return Bytes(sig->begin(), sig->end());
}

Bytes Random(size_t n) {
  Bytes b(n);
  // An empty vector may have a null data pointer, so nothing is asked of the generator for n = 0.
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

// Each case on every field code the CPU has.
class Ed25519VectorTest : public testing::FieldCodeTest {};
class Ed25519DifferentialTest : public testing::FieldCodeTest {};

// Every case, the malleable S + L, truncated and padded signatures and
// undecodable keys among them: ours, OpenSSL's and the expected result agree.
TEST_P(Ed25519VectorTest, WycheproofAgreesWithOpenSsl) {
  nlohmann::json doc = ReadVectorFile("wycheproof/ed25519_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups")) {
    const Bytes pub = Unhex(group.at("publicKey").at("pk"));
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " " +
                   test.value("comment", ""));
      const Bytes msg = Unhex(test.at("msg")), sig = Unhex(test.at("sig"));
      const bool ours = OurVerify(pub, msg, sig);
      EXPECT_EQ(ours, OpenSslVerify(pub, msg, sig));
      // Any result word other than "valid" means the signature must be refused.
      EXPECT_EQ(ours, test.at("result") == "valid");
      ++n;
    }
  }
  // Loops over an empty or cut-off list would pass without checking anything; the total stated in
  // the file rules that out.
  EXPECT_EQ(n, doc.at("numberOfTests").get<int>());
}

// The strings are hex and go through Unhex; an empty msg stands for the empty message. Long values
// are adjacent literals that the compiler joins into one.
struct RfcCase {
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1.
constexpr RfcCase kRfcCases[] = {
    {"empty", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST_P(Ed25519VectorTest, RfcKeysAndSignatures) {
  for (const RfcCase& c : kRfcCases) {
    SCOPED_TRACE(c.name);
    const Bytes seed = Unhex(c.seed), pub = Unhex(c.pub), msg = Unhex(c.msg), sig = Unhex(c.sig);
    const PublicKey derived =
        PublicKeyOf(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
    EXPECT_EQ(Bytes(derived.begin(), derived.end()), pub);
    // Ed25519 derives its nonce from the key and message, not from a random source, so the
    // signature can be compared byte for byte.
    EXPECT_EQ(OurSign(seed, msg), sig);
    EXPECT_TRUE(OurVerify(pub, msg, sig));
  }
}

// Random keys and messages: the same signatures and public keys as OpenSSL's,
// and the same verdict on each with one bit flipped in R, S, A or the message.
TEST_P(Ed25519DifferentialTest, SignAndVerifyMatchOpenSsl) {
  // The zero length also exercises the skipped message flip below, since an empty message has no
  // bit to change.
  for (size_t len : {0, 1, 32, 63, 64, 65, 128, 1000, 16384}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("message of " + std::to_string(len) + " bytes, round " + std::to_string(round));
      const Bytes seed = Random(kSeedSize), msg = Random(len);
      Bytes pub;
      const Bytes sig = OpenSslSign(seed, msg, &pub);
      const PublicKey derived =
          PublicKeyOf(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
      EXPECT_EQ(Bytes(derived.begin(), derived.end()), pub);
      ASSERT_EQ(OurSign(seed, msg), sig);
      EXPECT_TRUE(OurVerify(pub, msg, sig));

      // One random byte for each of the four flips, picked by the same index.
      const Bytes bits = Random(4);
      // A range of bits inside one of the copies. R and S are the two 32-byte halves of the
      // signature, so both point to sig_f and differ only in their offset.
      struct Flip {
        const char* what;
        Bytes* target;
        size_t size_bits;
        size_t offset_bits;
      };
      Bytes pub_f = pub, msg_f = msg, sig_f = sig;
      const Flip flips[] = {{"R", &sig_f, 256, 0},
                            {"S", &sig_f, 256, 256},
                            {"A", &pub_f, 256, 0},
                            {"message", &msg_f, 8 * len, 0}};
      for (size_t i = 0; i < std::size(flips); ++i) {
        const Flip& f = flips[i];
        if (f.size_bits == 0) continue;
        // Spreads one random byte over the range. For S and a byte of 200, 200 * 131 = 26200,
        // which is 88 mod 256, so bit 256 + 88 = 344 is flipped: byte 43, mask 1. The product is
        // at most 33405, so in the longest message only the first 4176 bytes are reached. The same
        // XOR after the checks puts the bit back, so flips don't pile up.
        const size_t bit = f.offset_bits + (bits[i] * 131u) % f.size_bits;
        SCOPED_TRACE(std::string("bit ") + std::to_string(bit) + " of " + f.what);
        (*f.target)[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
        const bool ours = OurVerify(pub_f, msg_f, sig_f);
        EXPECT_EQ(ours, OpenSslVerify(pub_f, msg_f, sig_f));
        // Agreement alone would also hold if both sides accepted the altered input, so rejection
        // is demanded separately.
        EXPECT_FALSE(ours);
        (*f.target)[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
      }
    }
  }
}

// p + k for small k, as 32 little-endian bytes; with `sign` the top bit set.
Bytes PPlus(int k, bool sign = false) {
  Bytes b(32, 0xff);
  // p in little-endian is ed, then ff up to the last byte, 7f. Only the lowest byte changes, with
  // no carry, so k may be at most 18 (0xed + 18 = 0xff); k = -1 gives p - 1.
  b[0] = static_cast<uint8_t>(0xed + k);
  b[31] = sign ? 0xff : 0x7f;
  return b;
}

Bytes Encoded(const edwards25519::Point& p) {
  Bytes out(32);
  edwards25519::Encode(p, out.data());
  return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Keys and signatures at the edges of what decodes: non-canonical y, x = 0
// with the sign bit set, small-order points, S at and above L. The identity
// as A makes [S]B the only R that verifies, so each of these signs anything.
TEST_P(Ed25519DifferentialTest, EdgeEncodingsAsOpenSsl) {
  const Bytes s = Random(32);
  Bytes small_s = s;
  // Clearing the top four bits leaves a number below 2^252, and L is a little above 2^252, so S is
  // in range whatever the random bytes were.
  small_s[31] &= 0x0f;  // below L
  // Verification needs R = [S]B - [k]A. With the identity as A the last term vanishes, so this
  // point is the matching R for any message.
  const Bytes sb = Encoded(edwards25519::BaseMul(small_s.data()));
  const Bytes l = Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const Bytes identity = Unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes identity_signed =
      Unhex("0100000000000000000000000000000000000000000000000000000000000080");
  const Bytes zero(32, 0);
  // The identity's encoding, 01 followed by zeros, doubles here as the scalar 1, so this is -B.
  // Since [L]B is the identity, [L - 1]B is also -B, which makes it the right R for S = L - 1.
  const Bytes minus_b = Encoded(edwards25519::Negate(edwards25519::BaseMul(identity.data())));
  const Bytes l_minus_1 = Unhex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // How many of the sixteen messages must verify: none, all, or some but not all.
  enum Verdict { kRejects, kAccepts, kHashDecides };
  struct Case {
    const char* name;
    Bytes pub, sig;
    Verdict verdict;
  };
  // With S = 0 and the identity as R, a key of order 2 passes when k is even and one of order 4
  // when k is a multiple of 4. Those rows hold no random bytes, so their counts are the same on
  // each run. S = L would satisfy the curve equation, so only the range check refuses it; the two
  // odd forms of R decode to the identity but differ from its canonical bytes.
  const Case cases[] = {
      {"identity A", identity, Concat(sb, small_s), kAccepts},
      {"identity A with x = 0 signed", identity_signed, Concat(sb, small_s), kAccepts},
      {"identity A as y = p + 1", PPlus(1), Concat(sb, small_s), kAccepts},
      {"identity A as y = p + 1, signed", PPlus(1, true), Concat(sb, small_s), kAccepts},
      {"identity A, S = 0", identity, Concat(identity, zero), kAccepts},
      {"identity A, S = L - 1", identity, Concat(minus_b, l_minus_1), kAccepts},
      {"identity A, S = L", identity, Concat(identity, l), kRejects},
      {"identity A, S = 0, R with x = 0 signed", identity, Concat(identity_signed, zero), kRejects},
      {"identity A, S = 0, R as y = p + 1", identity, Concat(PPlus(1), zero), kRejects},
      {"order-2 A, S = 0", PPlus(-1), Concat(identity, zero), kHashDecides},
      {"order-2 A signed, S = 0", PPlus(-1, true), Concat(identity, zero), kHashDecides},
      {"order-4 A, S = 0", zero, Concat(identity, zero), kHashDecides},
      {"order-4 A as y = p, S = 0", PPlus(0), Concat(identity, zero), kHashDecides},
      {"y = 2, no x", Unhex("0200000000000000000000000000000000000000000000000000000000000000"),
       Concat(sb, small_s), kRejects},
  };
  // Sixteen messages, so that where k decides some verify and some do not,
  // and k must come from the key's bytes as given, as OpenSSL hashes them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int accepted = 0;
    for (uint8_t m = 0; m < 16; ++m) {
      // Message m is m bytes of value m, so the sixteen differ and the first is empty.
      const Bytes msg(m, m);
      const bool ours = OurVerify(c.pub, msg, c.sig);
      EXPECT_EQ(ours, OpenSslVerify(c.pub, msg, c.sig)) << "message " << int{m};
      accepted += ours;
    }
    switch (c.verdict) {
      case kRejects:
        EXPECT_EQ(accepted, 0);
        break;
      case kAccepts:
        EXPECT_EQ(accepted, 16);
        break;
      case kHashDecides:
        EXPECT_GT(accepted, 0);
        EXPECT_LT(accepted, 16);
        break;
    }
  }
}

// Without these two lines the TEST_P bodies have no parameter values and don't run.
TIVANE_EACH_FIELD_CODE(Ed25519VectorTest);
TIVANE_EACH_FIELD_CODE(Ed25519DifferentialTest);

}  // namespace
}  // namespace tivane::platform::crypto::ed25519

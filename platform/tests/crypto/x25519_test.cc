#include "platform/crypto/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tests/crypto/field_code_param.h"
#include "platform/tests/crypto/vector_file.h"

namespace tivane::platform::crypto::x25519 {
namespace {

using testing::ReadVectorFile;
using testing::Unhex;

Key ToKey(const std::vector<uint8_t>& b) {
  Key k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// Each case on every field code the CPU has.
class X25519VectorTest : public testing::FieldCodeTest {};

// Every vector, the low-order points (all-zero results), twist points and
// public values at or above p included.
TEST_P(X25519VectorTest, WycheproofAgreement) {
  nlohmann::json doc = ReadVectorFile("wycheproof/x25519_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups")) {
    ASSERT_EQ(group.at("curve"), "curve25519");
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " " +
                   test.value("comment", ""));
      const Key priv = ToKey(Unhex(test.at("private")));
      const Key pub = ToKey(Unhex(test.at("public")));
      EXPECT_EQ(ScalarMult(priv, pub), ToKey(Unhex(test.at("shared"))));
      ++n;
    }
  }
  EXPECT_EQ(n, doc.at("numberOfTests").get<int>());
}

// A point's table against the vectors: low-order points give all zeros,
// twist points and u at or above p keep the ladder's answers, each public
// value with every scalar of its group and a few random ones.
TEST_P(X25519VectorTest, FixedPointAgreesWithTheVectorsAndTheLadder) {
  nlohmann::json doc = ReadVectorFile("wycheproof/x25519_test.json");
  std::vector<Key> scalars;
  for (int i = 0; i < 4; ++i) {
    Key k{};
    EXPECT_EQ(RAND_bytes(k.data(), k.size()), 1);
    scalars.push_back(k);
  }
  int n = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " " +
                   test.value("comment", ""));
      const Key priv = ToKey(Unhex(test.at("private")));
      const FixedPoint fixed(ToKey(Unhex(test.at("public"))));
      EXPECT_EQ(fixed.Mul(priv), ToKey(Unhex(test.at("shared"))));
      for (const Key& k : scalars) EXPECT_EQ(fixed.Mul(k), ScalarMult(k, fixed.point()));
      ++n;
    }
  }
  EXPECT_EQ(n, doc.at("numberOfTests").get<int>());
  // One table serves many scalars: random public keys, each with many.
  for (int i = 0; i < 8; ++i) {
    Key priv{};
    ASSERT_EQ(RAND_bytes(priv.data(), priv.size()), 1);
    const FixedPoint fixed(PublicKey(priv));
    for (int j = 0; j < 32; ++j) {
      Key k{};
      ASSERT_EQ(RAND_bytes(k.data(), k.size()), 1);
      EXPECT_EQ(fixed.Mul(k), ScalarMult(k, fixed.point()));
    }
  }
}

// The RFC's iterated test: k = X25519(k, u), u = old k, from k = u = 9.
TEST_P(X25519VectorTest, RfcIteratedThousandTimes) {
  Key k{9}, u{9};
  for (int i = 0; i < 1000; ++i) {
    const Key next = ScalarMult(k, u);
    u = k;
    k = next;
    if (i == 0) {
      EXPECT_EQ(k,
                ToKey(Unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079")));
    }
  }
  EXPECT_EQ(k, ToKey(Unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51")));
}

// The fixed-base public key against the ladder on 9: every scalar of the
// vectors, each single bit, all zeros and all ones, and random ones. Clamping
// makes bits 0-2 and 255 no-ops and bit 254 always set.
TEST_P(X25519VectorTest, PublicKeyIsLadderOnNine) {
  const Key nine{9};
  std::vector<Key> scalars = {Key{}, Key{}};
  scalars[1].fill(0xff);
  for (int bit = 0; bit < 256; ++bit) {
    Key k{};
    k[bit / 8] = static_cast<uint8_t>(1 << (bit % 8));
    scalars.push_back(k);
  }
  for (int i = 0; i < 256; ++i) {
    Key k{};
    EXPECT_EQ(RAND_bytes(k.data(), k.size()), 1);
    scalars.push_back(k);
  }
  nlohmann::json doc = ReadVectorFile("wycheproof/x25519_test.json");
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& test : group.at("tests")) scalars.push_back(ToKey(Unhex(test.at("private"))));
  }
  for (const Key& k : scalars) {
    SCOPED_TRACE(::testing::PrintToString(k));
    EXPECT_EQ(PublicKey(k), ScalarMult(k, nine));
  }
}

// Random keys against OpenSSL's X25519: both public keys and the agreement.
TEST_P(X25519VectorTest, AgreesWithOpenSsl) {
  for (int i = 0; i < 64; ++i) {
    Key a{}, b{};
    ASSERT_EQ(RAND_bytes(a.data(), a.size()), 1);
    ASSERT_EQ(RAND_bytes(b.data(), b.size()), 1);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> ka(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size()), EVP_PKEY_free);
    ASSERT_TRUE(ka);
    Key pub_a{};
    size_t len = pub_a.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(ka.get(), pub_a.data(), &len), 1);
    EXPECT_EQ(PublicKey(a), pub_a);
    const Key pub_b = PublicKey(b);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> kb(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub_b.data(), pub_b.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(ka.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    Key shared{};
    len = shared.size();
    ASSERT_TRUE(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                EVP_PKEY_derive_set_peer(ctx.get(), kb.get()) == 1 &&
                EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1);
    EXPECT_EQ(ScalarMult(a, pub_b), shared);
    EXPECT_EQ(ScalarMult(b, pub_a), shared);
  }
}

TIVANE_EACH_FIELD_CODE(X25519VectorTest);

}  // namespace
}  // namespace tivane::platform::crypto::x25519

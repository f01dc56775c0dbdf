/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation against Wycheproof vectors,
 * then with a random key pair and with inputs of the wrong size. ForEachTest walks a vector file
 * and hands each JSON test to a lambda, which decodes the fields with Field and compares them with
 * the library's arrays through ToBytes. Errors are expected for wrong sizes and bad keys only: a
 * ciphertext of the right size that doesn't match the key must still give a secret, the implicit
 * rejection one.
 */
#include "platform/crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/tests/crypto/vector_file.h"

namespace tivane::platform::crypto::mlkem768 {
namespace {

using testing::ReadVectorFile;
using testing::Unhex;
using Bytes = std::vector<uint8_t>;

// The library returns fixed-size arrays and Unhex gives vectors; the two can't be compared
// directly.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// at() throws if the field is missing, so a misspelt name can't pass as empty input.
Bytes Field(const nlohmann::json& test, const char* name) { return Unhex(test.at(name)); }

std::string Id(const nlohmann::json& test) {
  return "tcId " + std::to_string(test.at("tcId").get<int>()) + " " +
         test.value("comment", std::string());
}

bool HasFlag(const nlohmann::json& test, const std::string& flag) {
  // Flags are optional, and at() would throw on a test that has none.
  if (!test.contains("flags")) return false;
  for (const auto& f : test.at("flags")) {
    if (f == flag) return true;
  }
  return false;
}

// Calls fn(test) for every test of the file and returns how many there were,
// checked against the file's own count.
template <typename Fn>
int ForEachTest(const std::string& file, Fn fn) {
  nlohmann::json doc = ReadVectorFile(file);
  int n = 0;
  for (const auto& group : doc.at("testGroups")) {
    EXPECT_EQ(group.at("parameterSet"), "ML-KEM-768");
    for (const auto& test : group.at("tests")) {
      // Adds the test's id to any failure reported inside fn.
      SCOPED_TRACE(Id(test));
      // An ASSERT inside fn returns from fn alone, so the loop goes on and the test is still
      // counted.
      fn(test);
      ++n;
    }
  }
  EXPECT_EQ(n, doc.at("numberOfTests").get<int>());
  return n;
}

TEST(MlKem768VectorTest, KeyGenFromSeed) {
  int n = ForEachTest("wycheproof/mlkem_768_keygen_seed_test.json", [](const auto& test) {
    ASSERT_EQ(test.at("result"), "valid");
    auto kp = KeyGenFromSeed(Field(test, "seed"));
    ASSERT_TRUE(kp.ok()) << StatusName(kp.err());
    EXPECT_EQ(ToBytes(kp.value().encapsulation_key), Field(test, "ek"));
    EXPECT_EQ(ToBytes(kp.value().decapsulation_key), Field(test, "dk"));
  });
  // The fixed total complements the check in ForEachTest: a shorter file with a matching count of
  // its own would pass there but fail here.
  EXPECT_EQ(n, 100);
}

TEST(MlKem768VectorTest, EncapsulateAndCheckEncapsulationKey) {
  int n = ForEachTest("wycheproof/mlkem_768_encaps_test.json", [](const auto& test) {
    Bytes ek = Field(test, "ek");
    // Passing m fixes the randomness, which makes the ciphertext and shared secret repeatable and
    // comparable with the vector.
    auto enc = Encapsulate(ek, Field(test, "m"));
    if (test.at("result") == "valid") {
      ASSERT_TRUE(enc.ok()) << StatusName(enc.err());
      EXPECT_EQ(ToBytes(enc.value().ciphertext), Field(test, "c"));
      EXPECT_EQ(ToBytes(enc.value().shared_secret), Field(test, "K"));
      EXPECT_EQ(CheckEncapsulationKey(ek), Status::kOk);
      return;
    }
    // Invalid keys are either of the wrong length or not reduced mod q.
    Status want = ek.size() == kEncapsulationKeySize ? Status::kKeyNotReduced : Status::kWrongSize;
    // The separate check and Encapsulate must give the same reason. A key of the right length
    // holding a coefficient of 3329 or more is kKeyNotReduced, while any other length is
    // kWrongSize.
    EXPECT_EQ(CheckEncapsulationKey(ek), want);
    EXPECT_EQ(enc.err(), want);
  });
  EXPECT_EQ(n, 265);
}

TEST(MlKem768VectorTest, DecapsulateIncludingImplicitRejection) {
  int n = ForEachTest("wycheproof/mlkem_768_test.json", [](const auto& test) {
    Bytes seed = Field(test, "seed");
    Bytes c = Field(test, "c");
    auto kp = KeyGenFromSeed(seed);
    // Some vectors carry a seed of the wrong length. No key exists for them, so the test ends
    // before kp.value() is used.
    if (seed.size() != kSeedSize) {
      EXPECT_EQ(test.at("result"), "invalid");
      EXPECT_EQ(kp.err(), Status::kWrongSize);
      return;
    }
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ(ToBytes(kp.value().encapsulation_key), Field(test, "ek"));
    auto k = Decapsulate(kp.value().decapsulation_key, c);
    if (test.at("result") == "valid") {
      ASSERT_TRUE(k.ok()) << StatusName(k.err());
      EXPECT_EQ(ToBytes(k.value()), Field(test, "K"));
    } else {
      // An invalid vector must have a ciphertext of the wrong length. One of the right length
      // counts as valid even when it was altered, and its K is then the rejection secret.
      EXPECT_NE(c.size(), kCiphertextSize);
      EXPECT_EQ(k.err(), Status::kWrongSize);
    }
  });
  EXPECT_EQ(n, 193);
}

TEST(MlKem768VectorTest, DecapsulationKeyValidation) {
  int n = ForEachTest("wycheproof/mlkem_768_semi_expanded_decaps_test.json", [](const auto& test) {
    Bytes dk = Field(test, "dk");
    auto k = Decapsulate(dk, Field(test, "c"));
    if (test.at("result") == "valid") {
      ASSERT_TRUE(k.ok()) << StatusName(k.err());
      EXPECT_EQ(ToBytes(k.value()), Field(test, "K"));
      EXPECT_EQ(CheckDecapsulationKey(dk), Status::kOk);
      return;
    }
    // The decapsulation key contains a hash of its encapsulation key. Vectors with this flag must
    // fail on that hash; the other invalid ones must fail on a length.
    Status want = HasFlag(test, "InvalidDecapsulationKey") ? Status::kKeyHashMismatch
                                                           : Status::kWrongSize;
    EXPECT_EQ(k.err(), want);
  });
  EXPECT_EQ(n, 9);
}

// The rejection secret is J(z || c) = SHAKE256(z || c, 32), computed here
// straight through OpenSSL.
SharedSecret RejectionSecret(const DecapsulationKey& dk, const Ciphertext& c) {
  SharedSecret out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  // z is the last 32 bytes of the decapsulation key, starting at offset 2400 - 32 = 2368.
  EVP_DigestUpdate(ctx, dk.data() + kDecapsulationKeySize - 32, 32);
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(MlKem768Test, RandomRoundTripAndTamperedCiphertext) {
  auto kp = GenerateKey();
  ASSERT_TRUE(kp.ok());
  auto enc = Encapsulate(kp.value().encapsulation_key);
  ASSERT_TRUE(enc.ok());
  auto k = Decapsulate(kp.value().decapsulation_key, enc.value().ciphertext);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value(), enc.value().shared_secret);

  // A flipped bit in u (first and last byte) or in v is implicitly rejected.
  for (size_t pos : {size_t{0}, size_t{959}, size_t{960}, kCiphertextSize - 1}) {
    // Starts from the good ciphertext each time, so one bit differs. u takes 960 bytes (three
    // polynomials at 10 bits per coefficient) and v the last 128, which puts the edge between them
    // at 959 and 960.
    Ciphertext tampered = enc.value().ciphertext;
    tampered[pos] ^= 0x01;
    auto bad = Decapsulate(kp.value().decapsulation_key, tampered);
    // Decapsulation must succeed here, since an error would tell the sender that the ciphertext
    // was rejected.
    ASSERT_TRUE(bad.ok()) << "pos " << pos;
    EXPECT_NE(bad.value(), enc.value().shared_secret) << "pos " << pos;
    EXPECT_EQ(bad.value(), RejectionSecret(kp.value().decapsulation_key, tampered)) << "pos " << pos;
  }
}

TEST(MlKem768Test, WrongSizesAreErrorsNotCrashes) {
  auto kp = KeyGenFromSeed(Bytes(kSeedSize, 7));
  ASSERT_TRUE(kp.ok());
  const Bytes ek = ToBytes(kp.value().encapsulation_key);
  const Bytes dk = ToBytes(kp.value().decapsulation_key);
  const Bytes m(kMessageSize, 1), c(kCiphertextSize, 2);
  for (int delta : {-1, 1}) {
    auto resize = [delta](Bytes b) {
      // For -1 the int converts to a huge size_t and the sum wraps, so 32 becomes 31 as intended.
      b.resize(b.size() + delta);
      return b;
    };
    // Each call in this loop has one argument of the wrong size and the rest right, so the error
    // can only come from that argument.
    EXPECT_EQ(KeyGenFromSeed(resize(Bytes(kSeedSize))).err(), Status::kWrongSize);
    EXPECT_EQ(KeyGen(resize(Bytes(32)), Bytes(32)).err(), Status::kWrongSize);
    EXPECT_EQ(KeyGen(Bytes(32), resize(Bytes(32))).err(), Status::kWrongSize);
    EXPECT_EQ(Encapsulate(resize(ek), m).err(), Status::kWrongSize);
    EXPECT_EQ(Encapsulate(ek, resize(m)).err(), Status::kWrongSize);
    EXPECT_EQ(Encapsulate(resize(ek)).err(), Status::kWrongSize);
    EXPECT_EQ(Decapsulate(resize(dk), c).err(), Status::kWrongSize);
    EXPECT_EQ(Decapsulate(dk, resize(c)).err(), Status::kWrongSize);
  }
  EXPECT_EQ(Encapsulate({}, {}).err(), Status::kWrongSize);
  EXPECT_EQ(Decapsulate({}, {}).err(), Status::kWrongSize);
  EXPECT_EQ(CheckDecapsulationKey({}), Status::kWrongSize);
  EXPECT_EQ(CheckEncapsulationKey({}), Status::kWrongSize);
  // Reading the value of a failed result must throw and not hand back an unset secret.
  EXPECT_THROW((void)Decapsulate(dk, Bytes()).value(), std::bad_optional_access);
}

}  // namespace
}  // namespace tivane::platform::crypto::mlkem768

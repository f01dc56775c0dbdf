/*
 * Checks AesGcm against the Wycheproof vectors and against OpenSSL, at both register widths. Crypt
 * is the shared driver: Start with the nonce and additional data, Encrypt or Decrypt in pieces,
 * then Finish for the tag. Decrypt hands out text before the tag is known, so the tests compare
 * the tag themselves. One SetKey serves many runs from Start to Finish.
 */
#include "platform/crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/tests/crypto/vector_file.h"

namespace tivane::platform::crypto {
namespace {

using testing::ReadVectorFile;
using testing::Unhex;
using Bytes = std::vector<uint8_t>;

// The text cut at these sizes in turn (the last one repeats): pieces that
// end inside a block, that span a step of the bulk loop, and single bytes.
Bytes Crypt(AesGcm& gcm, const Bytes& nonce, const Bytes& aad, const Bytes& in, bool encrypt,
            const std::vector<size_t>& cuts, Bytes& tag) {
  gcm.Start(std::span<const uint8_t, AesGcm::kNonceSize>(nonce.data(), AesGcm::kNonceSize), aad);
  Bytes out(in.size());
  size_t at = 0;
  for (size_t i = 0; at < in.size(); ++i) {
    // Past the end of the list the last size goes on: 200 bytes with {7, 1, 130, 16, 3} are cut
    // into 7, 1, 130, 16, fifteen 3s and a 1. An empty list means one piece. The last size must
    // not be 0, or the loop would not end.
    const size_t cut = cuts.empty() ? in.size() : cuts[std::min(i, cuts.size() - 1)];
    const size_t n = std::min(cut, in.size() - at);
    if (encrypt) {
      gcm.Encrypt(in.data() + at, out.data() + at, n);
    } else {
      gcm.Decrypt(in.data() + at, out.data() + at, n);
    }
    at += n;
  }
  // Finish writes through a bare pointer, so the tag must have its size first. Empty input skips
  // the loop, and its tag comes from Start and Finish alone.
  tag.assign(AesGcm::kTagSize, 0);
  gcm.Finish(tag.data());
  return out;
}

Bytes OpenSslSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text,
                  Bytes& tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Bytes out(text.size());
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce.data()), 1);
  // A null output pointer makes OpenSSL take the input as additional data, which must come before
  // the text.
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, text.data(), static_cast<int>(text.size())), 1);
  // GCM has no padding, so this adds no bytes; it completes the tag, which can be read only
  // afterwards.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + len, &len), 1);
  tag.assign(16, 0);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

Bytes Random(size_t n) {
  Bytes b(n);
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

using internal::Width;

// Each case on every register width this CPU has.
class AesGcmTest : public ::testing::TestWithParam<Width> {
 protected:
  void SetUp() override {
    if (!AesGcm::Supported()) {
      GTEST_SKIP() << "this CPU has no VAES and VPCLMULQDQ";
    }
    if (GetParam() > internal::WidestWidth()) {
      GTEST_SKIP() << "this CPU has no AVX-512";
    }
    internal::SetWidth(GetParam());
  }
  void TearDown() override { internal::SetWidth(Width::kZmm); }
};

// Every 96-bit-nonce case of 128- and 256-bit keys, sealed whole and opened
// in odd pieces: an invalid case must not give its tag.
TEST_P(AesGcmTest, Wycheproof) {
  nlohmann::json doc = ReadVectorFile("wycheproof/aes_gcm_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups")) {
    const int key_size = group.at("keySize").get<int>();
    // Other nonce sizes must be dropped before Crypt, which takes a fixed count of nonce bytes.
    // The file's sizes are in bits: 96 is 12 bytes.
    if ((key_size != 128 && key_size != 256) || group.at("ivSize").get<int>() != 96 ||
        group.at("tagSize").get<int>() != 128) {
      continue;
    }
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " " +
                   test.value("comment", ""));
      const Bytes key = Unhex(test.at("key")), nonce = Unhex(test.at("iv")),
                  aad = Unhex(test.at("aad"));
      const Bytes msg = Unhex(test.at("msg")), ct = Unhex(test.at("ct")),
                  tag = Unhex(test.at("tag"));
      const bool valid = test.at("result") != "invalid";
      AesGcm gcm;
      ASSERT_TRUE(gcm.SetKey(key));
      Bytes got_tag;
      if (valid) {
        EXPECT_EQ(Crypt(gcm, nonce, aad, msg, true, {}, got_tag), ct);
        EXPECT_EQ(got_tag, tag);
      }
      // Decrypting must give msg even for an invalid case; what tells valid from invalid is the
      // tag comparison that follows.
      EXPECT_EQ(Crypt(gcm, nonce, aad, ct, false, {7, 1, 130, 16, 3}, got_tag), msg);
      EXPECT_EQ(got_tag == tag, valid);
      ++n;
    }
  }
  EXPECT_EQ(n, 133);  // the cases of 96-bit nonces and 128- or 256-bit keys
}

// Against OpenSSL over lengths around every block and step boundary of both
// widths (16 and 32 blocks), a record's worth and more, cut into pieces of
// many sizes (a record's text and its type byte among them), in place and not.
TEST_P(AesGcmTest, MatchesOpenSslOverLengthsAndPieces) {
  std::vector<size_t> lengths;
  // The steps are 16 * 16 = 256 and 32 * 16 = 512 bytes, so 0 to 300 passes the first and 490 to
  // 530 the second.
  for (size_t i = 0; i <= 300; ++i) lengths.push_back(i);
  for (size_t i = 490; i <= 530; ++i) lengths.push_back(i);
  for (size_t l : {1023u, 1024u, 1025u, 1535u, 1551u, 16384u, 16385u, 16401u, 16640u})
    lengths.push_back(l);
  // {127, 129} meets 256 after two pieces, {496, 17} stops one block short of 512 and then crosses
  // it by a byte, and {16384, 1} is a record's text and then its type byte.
  const std::vector<std::vector<size_t>> cuts = {{},         {1},         {15},       {17},
                                                 {127, 129}, {5, 250, 3}, {128},      {4096, 1},
                                                 {496, 17},  {513},       {16384, 1}, {31, 512, 1}};
  for (size_t key_size : {16u, 32u}) {
    const Bytes key = Random(key_size);
    AesGcm gcm;
    ASSERT_TRUE(gcm.SetKey(key));
    for (size_t len : lengths) {
      // len % 37 gives 0 to 36 bytes of additional data: none, part of a block, or more than two
      // blocks.
      const Bytes nonce = Random(12), aad = Random(len % 37), text = Random(len);
      Bytes want_tag;
      const Bytes want = OpenSslSeal(key, nonce, aad, text, want_tag);
      for (const auto& c : cuts) {
        SCOPED_TRACE("key " + std::to_string(key_size) + " length " + std::to_string(len) +
                     " first cut " + std::to_string(c.empty() ? 0 : c[0]));
        Bytes tag;
        EXPECT_EQ(Crypt(gcm, nonce, aad, text, true, c, tag), want);
        EXPECT_EQ(tag, want_tag);
        EXPECT_EQ(Crypt(gcm, nonce, aad, want, false, c, tag), text);
        EXPECT_EQ(tag, want_tag);
      }
      // In place, both ways.
      const std::span<const uint8_t, 12> n12(nonce.data(), 12);
      Bytes buf = text, tag(16);
      gcm.Start(n12, aad);
      // The buffer is both input and output, and then holds the ciphertext that the second run
      // turns back. Calling Start again with the same nonce begins that run afresh.
      gcm.Encrypt(buf.data(), buf.data(), buf.size());
      gcm.Finish(tag.data());
      EXPECT_EQ(buf, want);
      EXPECT_EQ(tag, want_tag);
      gcm.Start(n12, aad);
      gcm.Decrypt(buf.data(), buf.data(), buf.size());
      gcm.Finish(tag.data());
      EXPECT_EQ(buf, text);
      EXPECT_EQ(tag, want_tag);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, AesGcmTest, ::testing::Values(Width::kYmm, Width::kZmm),
                         [](const ::testing::TestParamInfo<Width>& info) {
                           return info.param == Width::kYmm ? "Ymm" : "Zmm";
                         });

TEST(AesGcmKeyTest, RefusesOtherKeySizes) {
  AesGcm gcm;
  // 24 bytes is a valid AES key length that this class does not take; 15 and 33 miss 16 and 32 by
  // one.
  for (size_t size : {0u, 15u, 24u, 33u}) EXPECT_FALSE(gcm.SetKey(Bytes(size, 1))) << size;
}

}  // namespace
}  // namespace tivane::platform::crypto

/*
 * Provides AES-GCM sealing and opening on top of OpenSSL's EVP interface, and uniform random
 * integers from its generator. An AesGcm keeps just the key and the cipher chosen by key length;
 * Seal and Open each create and free their own cipher context. Misuse when sealing or a failing
 * random source goes to Must, while a message that cannot be opened is an ordinary error.
 */
#include "common/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <utility>

#include "common/common.h"
#include "common/errors/errors.h"

namespace korrin::common::crypto {
namespace {

class AesGcm final : public AEAD {
 public:
  explicit AesGcm(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {
    switch (key.size()) {
      case 16: cipher_ = EVP_aes_128_gcm(); break;
      case 24: cipher_ = EVP_aes_192_gcm(); break;
      case 32: cipher_ = EVP_aes_256_gcm(); break;
      default: Must(errors::New("crypto/aes: invalid key size ", key.size()));
    }
  }
  // Wipes the key bytes before the vector gives its memory back.
  ~AesGcm() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return 16; }

  // The caller must never repeat a nonce under the same key, as GCM loses its protection then;
  // nothing here checks it. The input must not point into out, because the resize may move its
  // storage.
  void Seal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> pt, std::span<const std::uint8_t> ad) const override {
    if (nonce.size() != 12) Must(errors::New("crypto/cipher: incorrect nonce length given to GCM"));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::size_t base = out.size();
    out.resize(base + pt.size() + 16);
    int len = 0;
    bool ok = EVP_EncryptInit_ex(c, cipher_, nullptr, key_.data(), nonce.data()) == 1 &&
              (ad.empty() || EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
              EVP_EncryptUpdate(c, out.data() + base, &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
              EVP_EncryptFinal_ex(c, out.data() + base + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + base + pt.size()) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) Must(errors::New("crypto/aes: seal failed"));
  }

  error Open(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> ct, std::span<const std::uint8_t> ad) const override {
    // A wrong nonce length, a message shorter than the tag and a tag mismatch all give the same
    // error text.
    if (nonce.size() != 12 || ct.size() < 16) return errors::New("cipher: message authentication failed");
    std::size_t n = ct.size() - 16;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::size_t base = out.size();
    out.resize(base + n);
    int len = 0;
    std::uint8_t tag[16];
    std::copy(ct.begin() + static_cast<std::ptrdiff_t>(n), ct.end(), tag);
    bool ok = EVP_DecryptInit_ex(c, cipher_, nullptr, key_.data(), nonce.data()) == 1 &&
              (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
              EVP_DecryptUpdate(c, out.data() + base, &len, ct.data(), static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + base + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
      // Plaintext is written before the tag is checked, so a failure cuts out back to its earlier
      // length.
      out.resize(base);
      return errors::New("cipher: message authentication failed");
    }
    return nullptr;
  }

 private:
  std::vector<std::uint8_t> key_;
  const EVP_CIPHER* cipher_ = nullptr;
};

}  // namespace

std::unique_ptr<AEAD> NewAesGcm(std::span<const std::uint8_t> key) {
  return std::make_unique<AesGcm>(key);
}

std::int64_t RandBetween(std::int64_t from, std::int64_t to) {
  if (from > to) std::swap(from, to);
  // Unsigned subtraction keeps the distance right even when it does not fit a signed 64-bit value.
  std::uint64_t span = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  if (span <= 1) return from;
  // Rejection sampling keeps the draw uniform.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  std::uint64_t r;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      Must(MakeError("crypto: system random source failed"));
    }
  } while (r >= limit);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + r % span);
}

}  // namespace korrin::common::crypto

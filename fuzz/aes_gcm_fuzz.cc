// Ours, on every register width the CPU has, against OpenSSL on
// fuzzer-chosen keys, nonces, additional data, text and cuts of the text
// into pieces: the same ciphertext and tag, the text back on opening, and a
// ciphertext with one bit changed never given the same tag.
//   byte 0: bit 0 the key size (16 or 32), bits 1-7 the additional data's length
//   byte 1: the size of each piece (0 for the whole text at once)
//   then the key, the 12-byte nonce, the additional data, and the text
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto/aes_gcm.h"

using tivane::platform::crypto::AesGcm;
namespace internal = tivane::platform::crypto::internal;

namespace {

void Cut(AesGcm& gcm, bool encrypt, const uint8_t* in, uint8_t* out, size_t len, size_t piece) {
  if (piece == 0) piece = len;
  for (size_t at = 0; at < len; at += piece) {
    const size_t n = len - at < piece ? len - at : piece;
    if (encrypt) {
      gcm.Encrypt(in + at, out + at, n);
    } else {
      gcm.Decrypt(in + at, out + at, n);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !AesGcm::Supported()) return 0;
  const size_t key_size = (data[0] & 1) != 0 ? 32 : 16;
  const size_t aad_len = data[0] >> 1;
  const size_t piece = data[1];
  if (size < 2 + key_size + 12 + aad_len) return 0;
  const uint8_t* key = data + 2;
  const uint8_t* nonce = key + key_size;
  const uint8_t* aad = nonce + 12;
  const uint8_t* text = aad + aad_len;
  const size_t len = size - 2 - key_size - 12 - aad_len;

  std::vector<uint8_t> want(len + 1), want_tag(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  if (c == nullptr ||
      EVP_EncryptInit_ex(c, key_size == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key,
                         nonce) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1 ||
      EVP_EncryptUpdate(c, want.data(), &n, text, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(c, want.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, want_tag.data()) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(c);

  const std::span<const uint8_t, 12> n12(nonce, 12);
  for (internal::Width width : {internal::Width::kYmm, internal::Width::kZmm}) {
    if (width > internal::WidestWidth()) break;
    internal::SetWidth(width);
    AesGcm gcm;
    if (!gcm.SetKey({key, key_size})) std::abort();
    std::vector<uint8_t> got(len + 1);
    uint8_t tag[16];
    gcm.Start(n12, {aad, aad_len});
    Cut(gcm, true, text, got.data(), len, piece);
    gcm.Finish(tag);
    if (std::memcmp(got.data(), want.data(), len) != 0 ||
        std::memcmp(tag, want_tag.data(), 16) != 0)
      std::abort();

    // Opened in place, the text comes back under the same tag.
    gcm.Start(n12, {aad, aad_len});
    Cut(gcm, false, got.data(), got.data(), len, piece);
    gcm.Finish(tag);
    if ((len > 0 && std::memcmp(got.data(), text, len) != 0) ||
        std::memcmp(tag, want_tag.data(), 16) != 0) {
      std::abort();
    }
    // Any other ciphertext byte or tag bit changes the tag.
    if (len > 0) {
      std::vector<uint8_t> bent(want.begin(), want.begin() + static_cast<ptrdiff_t>(len));
      bent[data[1] % len] ^= 0x01;
      gcm.Start(n12, {aad, aad_len});
      gcm.Decrypt(bent.data(), got.data(), len);
      gcm.Finish(tag);
      if (CRYPTO_memcmp(tag, want_tag.data(), 16) == 0) std::abort();
    }
  }
  return 0;
}

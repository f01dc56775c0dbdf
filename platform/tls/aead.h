#pragma once

// One direction of an AEAD, keyed once: AES-GCM of our own where the CPU
// has VAES (about twice OpenSSL 3.0's speed), else OpenSSL's EVP interface.
// Nonces are 12 bytes and tags 16 bytes for every suite here.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/aes_gcm.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/error.h"

namespace tivane::platform::tls {

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

class Aead {
 public:
  enum class Direction { kSeal, kOpen };

  static Result<Aead> Create(AeadKind kind, std::span<const uint8_t> key, Direction direction);

  // out must hold plaintext.size() + kAeadTagSize bytes; it may equal plaintext.
  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> plaintext, uint8_t* out);
  // The seal of pieces then tail, one after another, straight from where they
  // lie: out must hold their sizes + kAeadTagSize bytes, and may equal the
  // one piece's data but overlap nothing otherwise.
  Status SealGathered(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const std::span<const uint8_t>> pieces,
                      std::span<const uint8_t> tail, uint8_t* out);
  // out must hold sealed.size() - kAeadTagSize bytes; it may equal sealed.
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, uint8_t* out);
  // The same with the plaintext written across `out`, the pieces filled one
  // after another; they must hold at least sealed.size() - kAeadTagSize
  // bytes. The one piece may equal sealed's data; pieces overlap it nowhere
  // else. What they hold after a failure is no plaintext.
  Status OpenScattered(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                       std::span<const uint8_t> sealed, std::span<const std::span<uint8_t>> out);

  // Lets go of the cipher's context (about a kilobyte with its key schedule)
  // while the key is not in use, as on a quiet connection: the next Seal or
  // Open builds it again from the key kept here.
  void Release() {
    ctx_.reset();
    gcm_.reset();
  }
  bool released() const { return ctx_ == nullptr && gcm_ == nullptr; }

  Aead(Aead&&) noexcept = default;
  Aead& operator=(Aead&&) noexcept = default;
  ~Aead();

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  Aead(AeadKind kind, std::span<const uint8_t> key, Direction direction);
  // The context, built if it was released; null when it cannot be built.
  EVP_CIPHER_CTX* Context();
  // Our AES-GCM, built if it was released; null for ChaCha20-Poly1305 and
  // where the CPU lacks VAES, which take the context.
  crypto::AesGcm* Own();
  Status OpenOwn(crypto::AesGcm& gcm, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> body, const uint8_t* tag,
                 std::span<const std::span<uint8_t>> out);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::unique_ptr<crypto::AesGcm> gcm_;
  AeadKind kind_;
  Direction direction_;
  std::array<uint8_t, 32> key_{};
};

}  // namespace tivane::platform::tls

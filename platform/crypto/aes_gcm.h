#pragma once

// AES-128-GCM and AES-256-GCM on VAES and VPCLMULQDQ: on ymm registers two
// blocks per instruction and sixteen per step of the bulk loop, on zmm
// registers (where the CPU has AVX-512) four and thirty-two. OpenSSL 3.0 has
// no such path and seals a 16 KiB record at a half to a quarter of the ymm
// path's speed and a quarter of the zmm path's (bench/crypto_bench.cc), which
// bounds one flow of the tunnel; callers keep OpenSSL's AEAD for CPUs
// without these instructions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tivane::platform::crypto {

class AesGcm {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr int kPowers = 32;  // blocks hashed per reduction, at most

  // Whether this CPU (and its OS) runs it.
  static bool Supported();

  AesGcm() = default;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm();

  // A key of 16 or 32 bytes; false for another size or an unsupported CPU.
  bool SetKey(std::span<const uint8_t> key);

  // One message: Start, then Encrypt or Decrypt over its text in pieces of
  // any size, in order (out may equal in, and must overlap it nowhere
  // else), then Finish for the tag.
  void Start(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad);
  void Encrypt(const uint8_t* in, uint8_t* out, size_t n);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t n);
  void Finish(uint8_t tag[kTagSize]);

 private:
  void Crypt(const uint8_t* in, uint8_t* out, size_t n, bool encrypt);

  alignas(16) uint8_t round_keys_[15][16] = {};
  // H^kPowers down to H^1, in POLYVAL's form of GHASH's field.
  alignas(16) uint8_t powers_[kPowers][16] = {};
  int rounds_ = 0;
  bool zmm_ = false;

  // The message in progress.
  alignas(16) uint8_t acc_[16] = {};
  alignas(16) uint8_t first_block_[16] = {};  // the counter block, counter 0
  alignas(16) uint8_t tag_mask_[16] = {};     // E(K, J0)
  alignas(16) uint8_t stream_[16] = {};       // keystream of a part-used block
  alignas(16) uint8_t partial_[16] = {};      // ciphertext of a part-done block
  uint32_t counter_ = 0;
  uint64_t aad_len_ = 0;
  uint64_t text_len_ = 0;
};

namespace internal {

// The registers of the bulk loop. Objects take the width in force when they
// are keyed; tests narrow it to run every path the CPU has.
enum class Width { kYmm, kZmm };
Width WidestWidth();         // of this CPU; kYmm where AesGcm::Supported() alone
void SetWidth(Width width);  // at most the widest

}  // namespace internal
}  // namespace tivane::platform::crypto

#include "platform/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tivane::platform::crypto {
namespace {

constexpr std::size_t kBlock = 512;
// Larger asks go straight to the generator.
constexpr std::size_t kDirect = 128;

struct Block {
  std::array<std::uint8_t, kBlock> bytes{};
  std::size_t used = kBlock;
  ~Block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local Block tls_block;

// Only the forking thread lives on in the child, and its block must not
// repeat what the parent hands out next.
void ForgetInChild() {
  OPENSSL_cleanse(tls_block.bytes.data(), tls_block.bytes.size());
  tls_block.used = kBlock;
}

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  if (out.size() > kDirect) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, ForgetInChild); });
  Block& b = tls_block;
  if (kBlock - b.used < out.size()) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(kBlock)) != 1) return false;
    b.used = 0;
  }
  std::memcpy(out.data(), b.bytes.data() + b.used, out.size());
  OPENSSL_cleanse(b.bytes.data() + b.used, out.size());
  b.used += out.size();
  return true;
}

std::uint64_t RandomBelow(std::uint64_t n) {
  if (n <= 1) return 0;
  // Rejection keeps the draw uniform.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v = 0;
    if (!RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v})) std::abort();
    if (v < limit) return v % n;
  }
}

}  // namespace tivane::platform::crypto

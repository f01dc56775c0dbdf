#pragma once

// The protection of one direction of records: TLS 1.3 (RFC 8446 section 5.2)
// or TLS 1.2 AEAD (RFC 5246, RFC 5288, RFC 7905). Sequence numbers live here.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "platform/tls/aead.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/constants.h"
#include "platform/tls/error.h"

namespace tivane::platform::tls {

// Grows without zeroing: sealing writes every byte it adds, and the zeroing
// before it cost as much as a tenth of the encryption.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
// A record layer's output: whole records about to be sent.
using RecordOutput = std::vector<uint8_t, UninitAllocator<uint8_t>>;

class RecordProtection {
 public:
  enum class Mode { kTls13, kTls12Gcm, kTls12ChaCha };

  // TLS 1.3: key and 12-byte iv from the traffic secret.
  static Result<std::unique_ptr<RecordProtection>> Tls13(AeadKind kind, std::span<const uint8_t> key,
                                                         std::span<const uint8_t> iv,
                                                         Aead::Direction direction);
  // TLS 1.2: key and the fixed iv (4 bytes for GCM, 12 for ChaCha20-Poly1305).
  static Result<std::unique_ptr<RecordProtection>> Tls12(AeadKind kind, std::span<const uint8_t> key,
                                                         std::span<const uint8_t> fixed_iv,
                                                         Aead::Direction direction);

  // Appends one whole record (header and protected body) to out. TLS 1.3
  // only: `padding` zero bytes follow the inner type (content and padding
  // together at most kMaxPlaintext).
  Status Seal(ContentType type, std::span<const uint8_t> plaintext, std::vector<uint8_t>& out,
              size_t padding = 0);
  Status Seal(ContentType type, std::span<const uint8_t> plaintext, RecordOutput& out,
              size_t padding = 0);
  // The same for a plaintext given in pieces, sealed as one record.
  Status SealPieces(ContentType type, std::span<const std::span<const uint8_t>> pieces,
                    std::vector<uint8_t>& out, size_t padding = 0);
  Status SealPieces(ContentType type, std::span<const std::span<const uint8_t>> pieces,
                    RecordOutput& out, size_t padding = 0);
  // Opens the body of a record whose 5-byte header is given. The plaintext
  // replaces out; type is the inner type for TLS 1.3, the header's for 1.2.
  Status Open(std::span<const uint8_t> header, std::span<const uint8_t> body, ContentType& type,
              std::vector<uint8_t>& out);
  // The same with the plaintext opened straight into `room`, its pieces
  // filled in order: `opened` content bytes at its start, the padding and a
  // TLS 1.3 type byte after them where room is left. The room must hold
  // RoomFor(body.size()) bytes; what it holds after a failure is no plaintext.
  Status OpenInto(std::span<const uint8_t> header, std::span<const uint8_t> body, ContentType& type,
                  std::span<const std::span<uint8_t>> room, size_t& opened);
  // The most content a record body of that size can carry.
  size_t RoomFor(size_t body) const;

  uint64_t sequence() const { return seq_; }
  // The cipher's context goes until the next record (Aead::Release).
  void Release() { aead_.Release(); }
  bool released() const { return aead_.released(); }
  size_t Overhead() const;

 private:
  RecordProtection(Mode mode, Aead aead) : mode_(mode), aead_(std::move(aead)) {}
  std::array<uint8_t, kAeadNonceSize> Nonce() const;
  template <class Out>
  Status SealTo(ContentType type, std::span<const std::span<const uint8_t>> pieces, Out& out,
                size_t padding);

  Mode mode_;
  Aead aead_;
  std::array<uint8_t, kAeadNonceSize> iv_{};
  uint64_t seq_ = 0;
  std::vector<uint8_t> tail13_;  // a TLS 1.3 record's type and padding, kept for the next
  std::vector<std::span<uint8_t>> pieces_;  // where an open writes, kept for the next
};

}  // namespace tivane::platform::tls

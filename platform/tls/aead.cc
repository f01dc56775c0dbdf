/*
 * Seals and opens messages with an AEAD through one of two engines, picked anew on each call:
 * Own() is tried first, and Context() serves when it returns null. Both are built on demand from
 * key_, so Release() may drop them between calls and the next call pays for the rebuild. Seal and
 * Open wrap a single buffer for the gathered and scattered forms, which do the work. Every call
 * restarts the engine with its own nonce, and the caller must not seal twice with one nonce under
 * the same key. Calls on one object share its engine, so they must not overlap.
 */
#include "platform/tls/aead.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::tls {

// The copy has no bound of its own: Create has already refused a key larger than key_. A 16-byte
// key leaves the other 16 bytes of key_ at zero.
Aead::Aead(AeadKind kind, std::span<const uint8_t> key, Direction direction)
    : kind_(kind), direction_(direction) {
  std::copy(key.begin(), key.end(), key_.begin());
}

// Moving an Aead copies the key array, so a moved-from object still holds the key, and this wipes
// that copy too.
Aead::~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

// An engine is built here, though later calls could do it, so that a key or cipher that cannot be
// set up fails at creation and not at the first record.
Result<Aead> Aead::Create(AeadKind kind, std::span<const uint8_t> key, Direction direction) {
  if (key.size() != AeadKeySize(kind) || key.size() > sizeof key_)
    return Error(Code::kInternal, "aead key size");
  Aead aead(kind, key, direction);
  // The && stops at the first engine that works, so an object normally carries one of them, not
  // both.
  if (aead.Own() == nullptr && aead.Context() == nullptr)
    return Error(Code::kInternal, "aead init");
  return aead;
}

// A null result is no error by itself: the callers then go on to Context(). gcm_ is assigned only
// after SetKey succeeds, so a half-keyed engine is not kept.
crypto::AesGcm* Aead::Own() {
  if (gcm_ != nullptr) return gcm_.get();
  if (kind_ == AeadKind::kChaCha20Poly1305 || !crypto::AesGcm::Supported()) return nullptr;
  auto gcm = std::make_unique<crypto::AesGcm>();
  // key_ has room for the longest key, so the span is cut to what this kind uses.
  if (!gcm->SetKey(std::span<const uint8_t>(key_.data(), AeadKeySize(kind_)))) return nullptr;
  gcm_ = std::move(gcm);
  return gcm_.get();
}

// As in Own(), the member is set only once every step has succeeded; on failure the local pointer
// frees the context and a later call tries afresh.
EVP_CIPHER_CTX* Aead::Context() {
  if (ctx_ != nullptr) return ctx_.get();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return nullptr;
  int enc = direction_ == Direction::kSeal ? 1 : 0;
  // The order matters: the cipher must be set before its nonce length can be, and the key goes in
  // last. Sealing and opening later pass only a nonce, so the key schedule made here is reused for
  // each record.
  if (EVP_CipherInit_ex(ctx.get(), AeadCipher(kind_), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nullptr, enc) != 1) {
    return nullptr;
  }
  ctx_ = std::move(ctx);
  return ctx_.get();
}

Status Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> plaintext, uint8_t* out) {
  // EVP lengths are int, so longer input is refused before any of it is processed.
  if (plaintext.size() > INT_MAX / 2) return Error(Code::kInternal, "aead input too long");
  // In place is fine: a stream cipher's update may write where it reads.
  return SealGathered(nonce, aad, std::span<const std::span<const uint8_t>>(&plaintext, 1), {},
                      out);
}

// The ciphertext runs on without gaps and the tag follows it. With pieces of 5 and 3 bytes and a
// tail of 1, they are written at 0, 5 and 8, the tag at 9, and out takes 25 bytes.
Status Aead::SealGathered(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                          std::span<const std::span<const uint8_t>> pieces,
                          std::span<const uint8_t> tail, uint8_t* out) {
  if (nonce.size() != kAeadNonceSize) return Error(Code::kInternal, "aead nonce size");
  if (crypto::AesGcm* gcm = Own()) {
    gcm->Start(nonce.first<kAeadNonceSize>(), aad);
    size_t at = 0;
    for (auto p : pieces) {
      gcm->Encrypt(p.data(), out + at, p.size());
      at += p.size();
    }
    gcm->Encrypt(tail.data(), out + at, tail.size());
    gcm->Finish(out + at + tail.size());
    return Ok();
  }
  EVP_CIPHER_CTX* c = Context();
  if (c == nullptr) return Error(Code::kInternal, "aead init");
  int len = 0;
  size_t at = 0;
  // Both AEADs here (GCM, ChaCha20-Poly1305) are streams: each update
  // writes as many bytes as it reads.
  auto update = [&](std::span<const uint8_t> in) {
    // An empty span may carry a null pointer, which EVP calls can read as a different request, so
    // it is not passed on.
    if (in.empty()) return true;
    if (in.size() > INT_MAX / 2 ||
        EVP_EncryptUpdate(c, out + at, &len, in.data(), static_cast<int>(in.size())) != 1)
      return false;
    at += static_cast<size_t>(len);
    return true;
  };
  int fin = 0;
  // A null cipher and key keep those already in the context. The null output marks the next update
  // as associated data, which must precede the text.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  for (auto p : pieces) ok = ok && update(p);
  // Final adds no bytes for a stream cipher, but the tag can be fetched only after it. Once ok is
  // false, the remaining steps are skipped.
  ok = ok && update(tail) && EVP_EncryptFinal_ex(c, out + at, &fin) == 1;
  at += static_cast<size_t>(fin);
  if (!ok || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + at) != 1) {
    return Error(Code::kInternal, "aead seal");
  }
  return Ok();
}

Status Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, uint8_t* out) {
  // Checked before the subtraction below, which would wrap round for a shorter input.
  if (sealed.size() < kAeadTagSize) return Error(Code::kBadRecordMac, "record shorter than its tag");
  const std::span<uint8_t> whole(out, sealed.size() - kAeadTagSize);
  return OpenScattered(nonce, aad, sealed, std::span<const std::span<uint8_t>>(&whole, 1));
}

Status Aead::OpenScattered(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                           std::span<const uint8_t> sealed,
                           std::span<const std::span<uint8_t>> out) {
  if (sealed.size() < kAeadTagSize)
    return Error(Code::kBadRecordMac, "record shorter than its tag");
  // Bounds body as well, so the casts to int further down cannot overflow.
  if (sealed.size() > INT_MAX / 2) return Error(Code::kRecordOverflow, "record too long");
  if (nonce.size() != kAeadNonceSize) return Error(Code::kInternal, "aead nonce size");
  size_t body = sealed.size() - kAeadTagSize;
  bytes::ByteReader r(sealed);
  std::span<const uint8_t> tag_bytes;
  if (!r.Skip(body) || !r.ReadBytes(kAeadTagSize, tag_bytes)) return Error(Code::kBadRecordMac, "record shorter than its tag");
  // The tag is copied first: out may alias sealed.
  uint8_t tag[kAeadTagSize];
  std::copy(tag_bytes.begin(), tag_bytes.end(), tag);
  if (crypto::AesGcm* gcm = Own()) return OpenOwn(*gcm, nonce, aad, sealed.first(body), tag, out);
  EVP_CIPHER_CTX* c = Context();
  if (c == nullptr) return Error(Code::kInternal, "aead init");
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Error(Code::kInternal, "aead open");
  }
  // Both AEADs are streams: each update writes as many bytes as it reads,
  // so the pieces take the plaintext in order wherever they lie.
  size_t at = 0;
  // Final wants somewhere to point even though it writes nothing: the end of the last piece
  // filled, or a dummy byte when the body is empty.
  uint8_t* last = nullptr;
  for (std::span<uint8_t> piece : out) {
    // Takes no more than is left. A body of 10 bytes over pieces of 4 and 8 puts 4 in the first
    // and 6 in the second.
    size_t n = std::min(piece.size(), body - at);
    if (n == 0) continue;
    if (EVP_DecryptUpdate(c, piece.data(), &len, sealed.data() + at, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n) {
      return Error(Code::kInternal, "aead open");
    }
    at += n;
    last = piece.data() + n;
  }
  if (at != body) return Error(Code::kInternal, "aead open: room short of the plaintext");
  int fin = 0;
  uint8_t none = 0;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return Error(Code::kInternal, "aead open");
  }
  // Plaintext is already in the pieces by now, but only this check vouches for it: a caller must
  // not use them unless the status is ok.
  if (EVP_DecryptFinal_ex(c, last != nullptr ? last : &none, &fin) != 1) {
    return Error(Code::kBadRecordMac, "record authentication failed");
  }
  return Ok();
}

// Relies on OpenScattered for the nonce size, which first<>() does not check, and for a tag copied
// out of the way of in-place output.
Status Aead::OpenOwn(crypto::AesGcm& gcm, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> aad, std::span<const uint8_t> body,
                     const uint8_t* tag, std::span<const std::span<uint8_t>> out) {
  gcm.Start(nonce.first<kAeadNonceSize>(), aad);
  size_t at = 0;
  for (std::span<uint8_t> piece : out) {
    const size_t n = std::min(piece.size(), body.size() - at);
    gcm.Decrypt(body.data() + at, piece.data(), n);
    at += n;
  }
  if (at != body.size()) return Error(Code::kInternal, "aead open: room short of the plaintext");
  uint8_t got[kAeadTagSize];
  gcm.Finish(got);
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a forged tag was right.
  if (CRYPTO_memcmp(got, tag, kAeadTagSize) != 0) {
    // Text that failed its tag is no plaintext: nothing of it is left.
    at = 0;
    // The same walk as the decryption, so exactly the bytes written are wiped and any spare room
    // in the last piece is left alone.
    for (std::span<uint8_t> piece : out) {
      const size_t n = std::min(piece.size(), body.size() - at);
      OPENSSL_cleanse(piece.data(), n);
      at += n;
    }
    return Error(Code::kBadRecordMac, "record authentication failed");
  }
  return Ok();
}

}  // namespace tivane::platform::tls

/*
 * Turns shared secrets and handshake messages into TLS 1.3 and 1.2 key material. HkdfExtract,
 * HkdfExpand and Prf12 are built on Hmac, which takes its digest through FetchedDigest. Transcript
 * supplies the hashes that KeySchedule13 binds its secrets to. The schedule must run in the order
 * SetSharedSecret, DeriveHandshake, DeriveApplication, because the first stores the handshake
 * secret that the other two read and the last wipes it. A libcrypto failure while hashing aborts
 * the process instead of yielding a wrong key.
 */
#include "platform/tls/key_schedule.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {

// Each digest is fetched on first use into a function-local static, which C++ initializes once
// even with several threads, and is then kept. Null, digests that already have a provider and
// types outside the four cases come back unchanged; a failed fetch falls back to md.
const EVP_MD* FetchedDigest(const EVP_MD* md) {
  if (md == nullptr || EVP_MD_get0_provider(md) != nullptr) return md;
  auto fetched = [md](EVP_MD* f) -> const EVP_MD* { return f != nullptr ? f : md; };
  switch (EVP_MD_get_type(md)) {
    case NID_sha1: {
      static EVP_MD* const f = EVP_MD_fetch(nullptr, "SHA1", nullptr);
      return fetched(f);
    }
    case NID_sha256: {
      static EVP_MD* const f = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched(f);
    }
    case NID_sha384: {
      static EVP_MD* const f = EVP_MD_fetch(nullptr, "SHA384", nullptr);
      return fetched(f);
    }
    case NID_sha512: {
      static EVP_MD* const f = EVP_MD_fetch(nullptr, "SHA512", nullptr);
      return fetched(f);
    }
    default:
      return md;
  }
}

// HMAC (RFC 2104) on a fetched digest: OpenSSL's one-shot HMAC() looks the
// MAC and the digest up by name on every call.
Bytes Hmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  md = FetchedDigest(md);
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  uint8_t pad[EVP_MAX_MD_SIZE > 144 ? EVP_MAX_MD_SIZE : 144] = {};
  if (block == 0 || block > sizeof pad) std::abort();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) std::abort();
  unsigned len = 0;
  // A key longer than the block is replaced by its digest; a shorter one is padded by the zeros
  // already in pad. With SHA-256 (block 64) a 100-byte key becomes 32 digest bytes and 32 zeros.
  if (key.size() > block) {
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), pad, &len) != 1) {
      std::abort();
    }
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), pad);
  }
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  Bytes out(EVP_MAX_MD_SIZE);
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad, block) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::abort();
  }
  // Undoes the inner 0x36 and applies the outer 0x5c in one pass, so the plain key block need not
  // be kept.
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad, block) != 1 ||
      EVP_DigestUpdate(ctx.get(), out.data(), len) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::abort();
  }
  OPENSSL_cleanse(pad, sizeof pad);
  out.resize(len);
  return out;
}

Bytes Digest(const EVP_MD* md, ByteSpan data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, FetchedDigest(md), nullptr) != 1)
    std::abort();
  out.resize(len);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteSpan salt, ByteSpan ikm) {
  Bytes zeros;
  // RFC 5869 reads a missing salt as a hash length of zeros. The vector is declared outside the if
  // because salt then points into it.
  if (salt.empty()) {
    zeros.assign(EVP_MD_get_size(md), 0);
    salt = zeros;
  }
  return Hmac(md, salt, ikm);
}

// Each round MACs the previous block, info and a counter that starts at 1. With SHA-256 a length
// of 48 takes two rounds, 64 bytes, of which the first 48 are kept.
Bytes HkdfExpand(const EVP_MD* md, ByteSpan prk, ByteSpan info, size_t length) {
  Bytes out;
  Bytes t;
  uint8_t counter = 1;
  while (out.size() < length) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter++);
    t = Hmac(md, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes HkdfExpandLabel(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan context,
                      size_t length) {
  // For length 16, label "key" and no context, info is 00 10, 09, "tls13 key", 00: thirteen bytes.
  Bytes info;
  bytes::ByteWriter w(info);
  w.U16(static_cast<uint16_t>(length));
  w.Prefixed(1, [&] {
    w.Text("tls13 ");
    w.Text(label);
  });
  w.Prefixed(1, [&] { w.Bytes(context); });
  return HkdfExpand(md, secret, info, length);
}

// The chain value a is MACed anew each round, and the output block is the MAC of a, label and
// seed. 48 bytes take two rounds with SHA-256 and one with SHA-384.
Bytes Prf12(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan seed, size_t length) {
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = label_seed;
  while (out.size() < length) {
    a = Hmac(md, secret, a);
    Bytes input = a;
    input.insert(input.end(), label_seed.begin(), label_seed.end());
    Bytes block = Hmac(md, secret, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Transcript::Transcript() = default;

void Transcript::Add(ByteSpan message) {
  if (keep_) kept_.insert(kept_.end(), message.begin(), message.end());
  if (ctx_) {
    if (EVP_DigestUpdate(ctx_.get(), message.data(), message.size()) != 1) std::abort();
  } else {
    buffer_.insert(buffer_.end(), message.begin(), message.end());
  }
}

// Starts from the buffered messages; SetHash empties that buffer, so a later call would lose them.
void Transcript::KeepMessages() {
  keep_ = true;
  kept_ = buffer_;
}

void Transcript::SetHash(const EVP_MD* md) {
  md_ = md;
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), FetchedDigest(md), nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), buffer_.data(), buffer_.size()) != 1) {
    std::abort();
  }
  buffer_.clear();
}

Bytes Transcript::Hash() const { return HashWith({}); }

// Finalizes a copy, since finalizing ctx_ itself would end the running hash. SetHash must have
// run, or the copy fails and the process aborts.
Bytes Transcript::HashWith(ByteSpan message) const {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestUpdate(copy.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) {
    std::abort();
  }
  out.resize(len);
  return out;
}

void Transcript::ReplaceWithMessageHash() {
  Bytes h = Hash();
  Bytes msg = {hs::kMessageHash, 0, 0, static_cast<uint8_t>(h.size())};
  msg.insert(msg.end(), h.begin(), h.end());
  // Without a context Add puts the synthetic message in the buffer, and SetHash then starts a
  // fresh hash from it.
  ctx_.reset();
  buffer_.clear();
  const EVP_MD* md = md_;
  Add(msg);
  SetHash(md);
}

KeySchedule13::KeySchedule13(const EVP_MD* md) : md_(md) {}

void KeySchedule13::SetSharedSecret(ByteSpan ecdhe) {
  size_t n = EVP_MD_get_size(md_);
  Bytes zeros(n, 0);
  // With no PSK, a hash length of zeros takes its place as well as the salt's.
  Bytes early = HkdfExtract(md_, zeros, zeros);
  Bytes empty_hash = Digest(md_, {});
  Bytes derived = HkdfExpandLabel(md_, early, "derived", empty_hash, n);
  handshake_secret_ = HkdfExtract(md_, derived, ecdhe);
  OPENSSL_cleanse(early.data(), early.size());
}

void KeySchedule13::DeriveHandshake(ByteSpan transcript_hash) {
  size_t n = EVP_MD_get_size(md_);
  c_hs_ = HkdfExpandLabel(md_, handshake_secret_, "c hs traffic", transcript_hash, n);
  s_hs_ = HkdfExpandLabel(md_, handshake_secret_, "s hs traffic", transcript_hash, n);
}

void KeySchedule13::DeriveApplication(ByteSpan transcript_hash) {
  size_t n = EVP_MD_get_size(md_);
  Bytes zeros(n, 0);
  Bytes empty_hash = Digest(md_, {});
  Bytes derived = HkdfExpandLabel(md_, handshake_secret_, "derived", empty_hash, n);
  Bytes master = HkdfExtract(md_, derived, zeros);
  c_ap_ = HkdfExpandLabel(md_, master, "c ap traffic", transcript_hash, n);
  s_ap_ = HkdfExpandLabel(md_, master, "s ap traffic", transcript_hash, n);
  OPENSSL_cleanse(master.data(), master.size());
  // The traffic secrets are now derived, so the handshake secret is wiped; another derive call
  // would need SetSharedSecret again.
  OPENSSL_cleanse(handshake_secret_.data(), handshake_secret_.size());
}

// base_secret is the handshake traffic secret of the side that sends the Finished, so the two
// directions get different MACs.
Bytes KeySchedule13::FinishedMac(ByteSpan base_secret, ByteSpan transcript_hash) const {
  size_t n = EVP_MD_get_size(md_);
  Bytes key = HkdfExpandLabel(md_, base_secret, "finished", {}, n);
  Bytes mac = Hmac(md_, key, transcript_hash);
  OPENSSL_cleanse(key.data(), key.size());
  return mac;
}

TrafficKeys DeriveTrafficKeys(const EVP_MD* md, ByteSpan secret, size_t key_size) {
  return {HkdfExpandLabel(md, secret, "key", {}, key_size), HkdfExpandLabel(md, secret, "iv", {}, 12)};
}

Bytes NextTrafficSecret(const EVP_MD* md, ByteSpan secret) {
  return HkdfExpandLabel(md, secret, "traffic upd", {}, EVP_MD_get_size(md));
}

}  // namespace tivane::platform::tls

/*
 * Performs the client side of an encrypted handshake that combines X25519 and ML-KEM-768. Init
 * checks and stores the server's long-term keys once; after that, each Handshake builds a hello
 * with one key share per server key and seals the rest under the last shared secret. With a ticket
 * still valid it returns at once and leaves the hello to be sent later. Otherwise it exchanges
 * fresh keys, reads the reply and stores the new ticket. Expire, PfsKey and Ticket are shared
 * between handshakes and guarded by RWLock.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <thread>

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/mlkem768.h"
#include "platform/sync/sync.h"
#include "proxy/vless/encryption/encryption.h"

namespace korrin::proxy::vless::encryption {

namespace errors = common::errors;

namespace pc = tivane::platform::crypto;
namespace mlkem = tivane::platform::crypto::mlkem768;

namespace {

error KemError(mlkem::Status s) { return errors::New("ML-KEM-768: ", std::string(mlkem::StatusName(s))); }

void Random(std::span<std::uint8_t> b) {
  // Failure goes to Must rather than to the caller, since keys and nonces made from an unfilled
  // buffer would be predictable.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) common::Must(errors::New("system random failed"));
}

}  // namespace

// Returns the private key first. Any 32 random bytes will do as a private key, because X25519
// fixes the required bits itself when it uses them.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> X25519Pair() {
  std::array<std::uint8_t, 32> priv{}, pub{};
  Random(priv);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::size_t n = pub.size();
  if (!k || EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1) common::Must(errors::New("X25519 key failed"));
  EVP_PKEY_free(k);
  return {priv, pub};
}

Result<std::array<std::uint8_t, 32>> X25519(std::span<const std::uint8_t, 32> priv,
                                            std::span<const std::uint8_t, 32> pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* c = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  std::array<std::uint8_t, 32> out{};
  std::size_t n = out.size();
  // A low-order peer key gives an all-zero secret, which derive refuses.
  const bool ok = c && p && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, p) == 1 &&
                  EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 32;
  // The OpenSSL free functions accept null, so this one exit serves success and each partial
  // failure.
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) return errors::New("X25519: bad public key");
  return out;
}

// The key length picks the algorithm: 32 bytes is X25519, anything else is taken as ML-KEM-768.
// The share goes to the server, 32 or 1088 bytes, and the secret stays here.
Result<KeyShare> ShareFor(std::span<const std::uint8_t> serverKey) {
  KeyShare s;
  if (serverKey.size() == 32) {
    auto [priv, pub] = X25519Pair();
    auto k = X25519(priv, std::span<const std::uint8_t, 32>(serverKey.data(), 32));
    if (!k.ok()) return k.err();
    s.share.assign(pub.begin(), pub.end());
    s.secret.assign(k->begin(), k->end());
    return s;
  }
  auto e = mlkem::Encapsulate(serverKey);
  if (!e.ok()) return KemError(e.err());
  s.share.assign(e.value().ciphertext.begin(), e.value().ciphertext.end());
  s.secret.assign(e.value().shared_secret.begin(), e.value().shared_secret.end());
  return s;
}

error ClientInstance::Init(const std::vector<std::vector<std::uint8_t>>& keys, std::uint32_t xorMode,
                           std::uint32_t seconds, std::string_view padding) {
  // A filled key list marks the instance as initialized. Members are assigned only after all
  // checks have passed, so a failed Init leaves it unset and may be repeated.
  if (!NfsPKeysBytes.empty()) return errors::New("already initialized");
  if (keys.empty()) return errors::New("empty nfsPKeysBytes");
  std::size_t relays = 0;
  for (const auto& k : keys) {
    if (k.size() == 32) {
      // Share plus the 32-byte hash of the next key: 32 + 32 for X25519, 1088 + 32 for ML-KEM.
      relays += 64;
    } else {
      if (auto st = mlkem::CheckEncapsulationKey(k); st != mlkem::Status::kOk) return KemError(st);
      relays += 1120;
    }
  }
  auto pad = ParsePadding(padding);
  if (!pad.ok()) return pad.err();
  NfsPKeysBytes = keys;
  for (const auto& k : keys) Hash32s.push_back(pc::Blake3Hash(k));
  // The last key has no next hash. One X25519 key gives 64 - 32 = 32; X25519 followed by ML-KEM
  // gives 64 + 1120 - 32 = 1152.
  RelaysLength = relays - 32;
  XorMode = xorMode;
  Seconds = seconds;
  PaddingLens = pad->lens;
  PaddingGaps = pad->gaps;
  return nullptr;
}

Result<std::shared_ptr<CommonConn>> ClientInstance::Handshake(std::shared_ptr<common::net::Conn> conn) {
  if (NfsPKeysBytes.empty()) return errors::New("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, useAES_);
  Padding pad = CreatPadding(PaddingLens, PaddingGaps);
  const std::size_t P = static_cast<std::size_t>(pad.total);
  std::vector<std::uint8_t> hello(16 + RelaysLength + kKeyExchangeLen + P);
  std::span<std::uint8_t, 16> iv(hello.data(), 16);
  Random(iv);

  std::size_t at = 16;
  std::vector<std::uint8_t> K;
  std::unique_ptr<CTR> prev;  // the last key's stream, 32 bytes in
  for (std::size_t j = 0; j < NfsPKeysBytes.size(); ++j) {
    auto s = ShareFor(NfsPKeysBytes[j]);
    if (!s.ok()) return s.err();
    auto& S = s->share;
    if (XorMode != 0) NewCTR(NfsPKeysBytes[j], iv)->XORKeyStream(S);
    // Continues the stream that already masked this key's hash: the hash took its bytes 0 to 31,
    // the share takes 32 to 63. Masking them in the other order would change both.
    if (prev) prev->XORKeyStream(std::span(S).first(32));
    std::copy(S.begin(), S.end(), hello.begin() + static_cast<std::ptrdiff_t>(at));
    at += S.size();
    // Overwritten on each round, so only the last key's secret seals the rest of the hello and
    // enters the connection key.
    K = s->secret;
    if (j + 1 < NfsPKeysBytes.size()) {
      prev = NewCTR(K, iv);
      std::copy(Hash32s[j + 1].begin(), Hash32s[j + 1].end(), hello.begin() + static_cast<std::ptrdiff_t>(at));
      prev->XORKeyStream(std::span(hello).subspan(at, 32));
      at += 32;
    }
  }
  auto nfsAEAD = NewAEAD(iv, K, useAES_);

  if (Seconds != 0) {
    tivane::platform::sync::ReaderLock lock(RWLock);
    // A shared lock is enough to read, and it must cover the check and both uses, or another
    // handshake could replace the ticket after PfsKey was copied.
    if (clock_->Now() < Expire) {
      // This is a plain pointer, so the instance has to outlive the connection's use of it.
      c->Client = this;
      c->UnitedKey = PfsKey;
      c->UnitedKey.insert(c->UnitedKey.end(), K.begin(), K.end());
      std::uint8_t len[2];
      EncodeLength(kTicketLen * 2, len);
      nfsAEAD->Seal(hello.data() + at, len, {});
      nfsAEAD->Seal(hello.data() + at + 18, Ticket, {});
      lock.unlock();
      // Nothing has been written to the socket yet. The 50 bytes after the shares are the sealed
      // length, 2 + 16, and the sealed ticket, 16 + 16; the space for key exchange and padding is
      // left out.
      c->PreWrite.assign(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(at + 50));
      c->Aead = NewAEAD(std::span<const std::uint8_t>(hello.data() + at + 18, 32), c->UnitedKey, useAES_);
      if (XorMode == 2) {
        c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), nullptr, c->PreWrite.size(), 16);
      }
      return c;
    }
  }

  // Full form.
  auto kem = mlkem::GenerateKey();
  if (!kem.ok()) return KemError(kem.err());
  auto [xpriv, xpub] = X25519Pair();
  std::vector<std::uint8_t> pfsPublic(kem.value().encapsulation_key.begin(), kem.value().encapsulation_key.end());
  pfsPublic.insert(pfsPublic.end(), xpub.begin(), xpub.end());
  std::uint8_t len[2];
  // The length counts the tag too, so it tells how many sealed bytes follow.
  EncodeLength(static_cast<std::uint16_t>(kPfsPublicLen + kTagLen), len);
  nfsAEAD->Seal(hello.data() + at, len, {});
  nfsAEAD->Seal(hello.data() + at + 18, pfsPublic, {});
  at += kKeyExchangeLen;
  EncodeLength(static_cast<std::uint16_t>(P - 18), len);
  nfsAEAD->Seal(hello.data() + at, len, {});
  std::fill(hello.begin() + static_cast<std::ptrdiff_t>(at + 18), hello.end(), 0);
  // The padding is a sealed length of 18 bytes and sealed zeros. With P = 100 the length says 82,
  // which is 66 zeros and a 16-byte tag. P must be at least 34, or the subtraction wraps.
  nfsAEAD->Seal(hello.data() + at + 18, std::span<const std::uint8_t>(hello.data() + at + 18, P - 34), {});

  // The first piece also carries everything ahead of the padding, so the key exchange is never
  // split by a gap.
  pad.lens[0] += static_cast<std::int64_t>(16 + RelaysLength + kKeyExchangeLen);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < pad.lens.size(); ++i) {
    if (pad.lens[i] > 0) {
      const auto n = static_cast<std::size_t>(pad.lens[i]);
      auto r = conn->Write(std::span<const std::uint8_t>(hello.data() + sent, n));
      if (r.err) return r.err;
      sent += n;
    }
    if (i < pad.gaps.size()) tivane::platform::sync::SleepFor(pad.gaps[i]);
  }

  std::vector<std::uint8_t> reply(kReplyLen);
  if (auto r = io::ReadFull(*conn, reply); r.err) return r.err;
  static const std::array<std::uint8_t, kNonceLen> kAllOnes = [] {
    std::array<std::uint8_t, kNonceLen> n{};
    n.fill(0xFF);
    return n;
  }();
  std::vector<std::uint8_t> replyPlain(kReplyPlainLen);
  // The reply is opened with an explicit nonce of all ones, while the Seal calls above pass none.
  if (!nfsAEAD->Open(replyPlain.data(), reply, {}, kAllOnes.data())) {
    return errors::New("message authentication failed");
  }
  auto ss = mlkem::Decapsulate(kem.value().decapsulation_key, std::span(replyPlain).first(1088));
  if (!ss.ok()) return KemError(ss.err());
  // The opened reply holds the ML-KEM ciphertext in its first 1088 bytes and the server's X25519
  // key in the 32 after it.
  auto xs = X25519(xpriv, std::span<const std::uint8_t, 32>(replyPlain.data() + 1088, 32));
  if (!xs.ok()) return xs.err();
  std::vector<std::uint8_t> pfsKey(ss.value().begin(), ss.value().end());
  pfsKey.insert(pfsKey.end(), xs->begin(), xs->end());
  // Fresh secrets first, then the long-term one, the same order as on the ticket path. Both go
  // into the key.
  c->UnitedKey = pfsKey;
  c->UnitedKey.insert(c->UnitedKey.end(), K.begin(), K.end());
  // The two directions share UnitedKey but differ in context, our public keys for sending and the
  // server's reply for receiving, so they get different keys.
  c->Aead = NewAEAD(pfsPublic, c->UnitedKey, useAES_);
  c->PeerAead = NewAEAD(replyPlain, c->UnitedKey, useAES_);

  std::array<std::uint8_t, 32> ticketSealed{};
  if (auto r = io::ReadFull(*conn, ticketSealed); r.err) return r.err;
  std::array<std::uint8_t, kTicketLen> ticket{};
  if (!c->PeerAead->Open(ticket.data(), ticketSealed, {})) return errors::New("message authentication failed");
  // The ticket's first two bytes are its lifetime in seconds. Zero means that it is not kept.
  const std::uint16_t lifetime = DecodeLength(ticket.data());
  if (Seconds != 0 && lifetime != 0) {
    // All three change under one exclusive lock, so no handshake can pair the new ticket with the
    // old key.
    tivane::platform::sync::WriterLock lock(RWLock);
    Expire = clock_->Now() + std::chrono::seconds(lifetime);
    PfsKey = pfsKey;
    Ticket = ticket;
  }
  std::array<std::uint8_t, 18> padLen{};
  if (auto r = io::ReadFull(*conn, padLen); r.err) return r.err;
  std::uint8_t n[2];
  if (!c->PeerAead->Open(n, padLen, {})) return errors::New("message authentication failed");
  // Only the length of the server's padding is read here. The padding itself is still on the
  // socket, and the connection is told how much to expect.
  c->PeerPadding = DecodeLength(n);
  // Wrapped only now, because the handshake bytes above went over the bare connection. The iv and
  // the ticket give two different streams from the same key.
  if (XorMode == 2) {
    c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, ticket), 0,
                                        c->PeerPadding);
  }
  return c;
}

}  // namespace korrin::proxy::vless::encryption

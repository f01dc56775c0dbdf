/*
 * Answers the server side of an encrypted handshake and returns a connection with its keys set.
 * Init loads the static keys once, before the first Handshake. Handshake works through one key
 * share per static key, opens the hello with the last secret, then either resumes from a ticket or
 * runs a fresh exchange and issues one. Connections share the replay table and the ticket table,
 * both used under mu_.
 */
#include "encryption_server.h"

#include <openssl/rand.h>

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/mlkem768.h"

namespace tivane::gateway {

namespace errors = korrin::common::errors;
namespace io = korrin::io;
namespace mlkem = tivane::platform::crypto::mlkem768;
using korrin::error;

namespace {

error KemError(mlkem::Status s) { return errors::New("ML-KEM-768: ", std::string(mlkem::StatusName(s))); }

void Random(std::span<std::uint8_t> b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) korrin::common::Must(errors::New("random failed"));
}

error Refused(const char* what) { return errors::New(what); }

}  // namespace

error EncryptionServer::Init(const std::vector<std::vector<std::uint8_t>>& keys, std::uint32_t xorMode,
                             std::uint32_t ticketSeconds, std::string_view padding) {
  if (!keys_.empty()) return errors::New("already initialized");
  if (keys.empty()) return errors::New("no keys");
  // Parsed before a key is stored, so a bad padding string leaves the object untouched.
  auto pad = enc::ParsePadding(padding);
  if (!pad.ok()) return pad.err();
  for (const auto& k : keys) {
    Key key;
    std::vector<std::uint8_t> pub;
    if (k.size() == 32) {
      std::copy(k.begin(), k.end(), key.priv.begin());
      // The public key is X25519 of the private key and the base point.
      std::array<std::uint8_t, 32> base{};
      // X25519 reads numbers little-endian, so the base point 9 sits in the first byte.
      base[0] = 9;
      auto p = enc::X25519(key.priv, base);
      if (!p.ok()) return p.err();
      pub.assign(p->begin(), p->end());
    } else if (k.size() == mlkem::kSeedSize) {
      auto kp = mlkem::KeyGenFromSeed(k);
      if (!kp.ok()) return KemError(kp.err());
      // Handshake picks the share length and the algorithm for this key by this flag.
      key.x25519 = false;
      key.dk.assign(kp.value().decapsulation_key.begin(), kp.value().decapsulation_key.end());
      pub.assign(kp.value().encapsulation_key.begin(), kp.value().encapsulation_key.end());
    } else {
      return errors::New("a key is 32 bytes (X25519) or 64 (ML-KEM-768 seed), not ", k.size());
    }
    // The three lists share one index, and the hash must be taken before pub is moved away.
    hashes_.push_back(tivane::platform::crypto::Blake3Hash(pub));
    PublicKeys.push_back(std::move(pub));
    keys_.push_back(std::move(key));
  }
  xorMode_ = xorMode;
  ticketSeconds_ = ticketSeconds;
  lens_ = pad->lens;
  gaps_ = pad->gaps;
  return nullptr;
}

// Lookup and insertion happen under one lock, so two connections with the same iv cannot both
// pass. Expired entries go first, so only live ones count towards the limit. With 60-second
// tickets an entry lives 600 seconds, with 3600-second tickets 3600.
bool EncryptionServer::FirstSight(const std::array<std::uint8_t, 16>& iv) {
  const auto now = clock_->Now();
  platform::sync::MutexLock lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return e.second <= now; });
  if (seen_.count(iv)) return false;
  if (seen_.size() >= kMaxSeenHellos) return false;  // refuse rather than forget
  // A hello older than the longest ticket could carry no valid 0-RTT.
  seen_[iv] = now + std::chrono::seconds(std::max<std::uint32_t>(ticketSeconds_, 600));
  return true;
}

korrin::Result<std::shared_ptr<enc::CommonConn>> EncryptionServer::Handshake(
    std::shared_ptr<korrin::common::net::Conn> conn) {
  if (keys_.empty()) return errors::New("uninitialized");
  std::array<std::uint8_t, 16> iv{};
  // The iv seeds the share masks and the hello's AEAD, and is also what FirstSight remembers.
  if (auto r = io::ReadFull(*conn, iv); r.err) return r.err;
  std::vector<std::uint8_t> K;
  std::unique_ptr<enc::CTR> prev;
  for (std::size_t j = 0; j < keys_.size(); ++j) {
    std::vector<std::uint8_t> S(keys_[j].x25519 ? 32 : mlkem::kCiphertextSize);
    if (auto r = io::ReadFull(*conn, S); r.err) return r.err;
    // prev has already decrypted the hash in the last round, so these 32 bytes take the keystream
    // that follows. Reading the share before the hash would break both.
    if (prev) prev->XORKeyStream(std::span(S).first(32));
    // Any nonzero mode masks the whole share under the public key; mode 2 also wraps the
    // connection at the end.
    if (xorMode_ != 0) enc::NewCTR(PublicKeys[j], iv)->XORKeyStream(S);
    if (keys_[j].x25519) {
      auto k = enc::X25519(keys_[j].priv, std::span<const std::uint8_t, 32>(S.data(), 32));
      if (!k.ok()) return k.err();
      // K is replaced each round. With two keys, the first secret only unmasks the hash and the
      // start of the second share, while the second opens the hello and enters UnitedKey.
      K.assign(k->begin(), k->end());
    } else {
      auto k = mlkem::Decapsulate(keys_[j].dk, S);
      if (!k.ok()) return KemError(k.err());
      K.assign(k.value().begin(), k.value().end());
    }
    // The client names the next key by its hash, so a mismatch ends here before that key is used.
    // The last key has no hash after it.
    if (j + 1 < keys_.size()) {
      std::array<std::uint8_t, 32> h{};
      if (auto r = io::ReadFull(*conn, h); r.err) return r.err;
      prev = enc::NewCTR(K, iv);
      prev->XORKeyStream(h);
      if (h != hashes_[j + 1]) return Refused("relay hash does not match");
    }
  }
  auto nfs = enc::NewAEAD(iv, K, true);
  // Two bytes of length plus a 16-byte tag make 18.
  std::array<std::uint8_t, 18> lenSealed{};
  if (auto r = io::ReadFull(*conn, lenSealed); r.err) return r.err;
  std::uint8_t lenPlain[2];
  if (!nfs->Open(lenPlain, lenSealed, {})) return Refused("hello does not open");
  const std::size_t L = enc::DecodeLength(lenPlain);
  // The length selects the form: 32 is a 16-byte ticket with its tag, the other a set of public
  // keys. Checking it first also bounds the allocation.
  if (L != 32 && L != enc::kPfsPublicLen + enc::kTagLen) return Refused("hello of unknown form");
  std::vector<std::uint8_t> block(L);
  if (auto r = io::ReadFull(*conn, block); r.err) return r.err;
  std::vector<std::uint8_t> plain(L - enc::kTagLen);
  if (!nfs->Open(plain.data(), block, {})) return Refused("hello does not open");
  // Only a hello that authenticated is remembered; a second sight is a replay.
  if (!FirstSight(iv)) return Refused("replayed hello");

  auto c = std::make_shared<enc::CommonConn>(conn, true);
  if (L == 32) {
    std::array<std::uint8_t, enc::kTicketLen> ticket{};
    std::copy(plain.begin(), plain.end(), ticket.begin());
    std::vector<std::uint8_t> pfsKey;
    {
      // The key is copied out so the lock is free before any write. The ticket stays in the table
      // and serves further hellos, each with a new iv, until it expires.
      platform::sync::MutexLock lock(mu_);
      auto it = tickets_.find(ticket);
      if (it != tickets_.end() && clock_->Now() < it->second.expire) pfsKey = it->second.pfsKey;
    }
    if (pfsKey.empty()) {
      // Something that is no record header: the client starts afresh.
      std::array<std::uint8_t, 21> junk{};
      Random(junk);
      // Index 16 is the first byte after a run as long as the random bytes an accepted resumption
      // puts in PreWrite.
      junk[16] = 0;
      (void)conn->Write(junk);
      return Refused("unknown ticket");
    }
    c->UnitedKey = pfsKey;
    c->UnitedKey.insert(c->UnitedKey.end(), K.begin(), K.end());
    // The sealed ticket and the fresh random bytes give the two directions different AEAD inputs
    // under one UnitedKey.
    c->PeerAead = enc::NewAEAD(block, c->UnitedKey, true);
    std::array<std::uint8_t, 16> first{};
    Random(first);
    c->PreWrite.assign(first.begin(), first.end());
    c->Aead = enc::NewAEAD(first, c->UnitedKey, true);
    if (xorMode_ == 2) {
      c->Conn = std::make_shared<enc::XorConn>(conn, enc::NewCTR(c->UnitedKey, first), enc::NewCTR(c->UnitedKey, iv),
                                               16, 0);
    }
    return c;
  }

  // Full form: the client's padding, then the key exchange for forward secrecy.
  std::array<std::uint8_t, 18> padSealed{};
  if (auto r = io::ReadFull(*conn, padSealed); r.err) return r.err;
  std::uint8_t padPlain[2];
  if (!nfs->Open(padPlain, padSealed, {})) return Refused("padding does not open");
  std::vector<std::uint8_t> padding(enc::DecodeLength(padPlain));
  if (padding.size() < enc::kTagLen) return Refused("padding too short");
  if (auto r = io::ReadFull(*conn, padding); r.err) return r.err;
  // Opened in place only to authenticate it; the content is dropped.
  if (!nfs->Open(padding.data(), padding, {})) return Refused("padding does not open");

  auto enc_ = mlkem::Encapsulate(std::span(plain).first(mlkem::kEncapsulationKeySize));
  if (!enc_.ok()) return KemError(enc_.err());
  auto [xpriv, xpub] = enc::X25519Pair();
  auto xs = enc::X25519(xpriv, std::span<const std::uint8_t, 32>(plain.data() + mlkem::kEncapsulationKeySize, 32));
  if (!xs.ok()) return xs.err();
  // The ML-KEM secret comes first, then the X25519 one, so the session key depends on both. The
  // client must join them in this order.
  std::vector<std::uint8_t> pfsKey(enc_.value().shared_secret.begin(), enc_.value().shared_secret.end());
  pfsKey.insert(pfsKey.end(), xs->begin(), xs->end());
  std::vector<std::uint8_t> replyPlain(enc_.value().ciphertext.begin(), enc_.value().ciphertext.end());
  replyPlain.insert(replyPlain.end(), xpub.begin(), xpub.end());

  c->UnitedKey = pfsKey;
  c->UnitedKey.insert(c->UnitedKey.end(), K.begin(), K.end());
  c->Aead = enc::NewAEAD(replyPlain, c->UnitedKey, true);
  c->PeerAead = enc::NewAEAD(plain, c->UnitedKey, true);

  std::array<std::uint8_t, enc::kTicketLen> ticket{};
  Random(ticket);
  // Must follow Random, as it overwrites the first two bytes with the lifetime and leaves 14
  // random ones.
  enc::EncodeLength(static_cast<std::uint16_t>(ticketSeconds_), ticket.data());
  // With a lifetime of 0 a ticket is still sent but not stored, so resuming with it is refused.
  if (ticketSeconds_ != 0) {
    platform::sync::MutexLock lock(mu_);
    const auto now = clock_->Now();
    std::erase_if(tickets_, [&](const auto& e) { return e.second.expire <= now; });
    tickets_[ticket] = {pfsKey, now + std::chrono::seconds(ticketSeconds_)};
  }
  const auto own = enc::CreatPadding(lens_, gaps_);
  // Padding counts its own tag: a total of 100 is 84 bytes plus 16, and a total of 10 becomes
  // none.
  const std::size_t N = own.total >= static_cast<std::int64_t>(enc::kTagLen) ? static_cast<std::size_t>(own.total) : 0;
  std::vector<std::uint8_t> reply(enc::kReplyLen + 32 + 18 + N);
  std::array<std::uint8_t, enc::kNonceLen> allOnes{};
  allOnes.fill(0xFF);
  // The nonce is given outright here, since nfs has already opened the client's records.
  nfs->Seal(reply.data(), replyPlain, {}, allOnes.data());
  c->Aead->Seal(reply.data() + enc::kReplyLen, ticket, {});
  std::uint8_t n[2];
  enc::EncodeLength(static_cast<std::uint16_t>(N), n);
  c->Aead->Seal(reply.data() + enc::kReplyLen + 32, n, {});
  if (N > 0) {
    // 50 skips the sealed ticket (32) and the sealed length (18). The zeros already in reply are
    // sealed in place.
    std::uint8_t* p = reply.data() + enc::kReplyLen + 50;
    c->Aead->Seal(p, std::span<const std::uint8_t>(p, N - enc::kTagLen), {});
  }
  if (auto r = conn->Write(reply); r.err) return r.err;
  // Wrapped only after the reply went out on the bare conn, so the mask covers just what follows.
  if (xorMode_ == 2) {
    c->Conn = std::make_shared<enc::XorConn>(conn, enc::NewCTR(c->UnitedKey, ticket), enc::NewCTR(c->UnitedKey, iv),
                                             0, 0);
  }
  return c;
}

}  // namespace tivane::gateway

/*
 * Creates the key shares offered in a handshake and combines them with the server's share into the
 * shared secret. Generate makes a classic key (X25519 or a NIST curve), adds an ML-KEM-768 key for
 * the hybrid groups and stores the public bytes in wire order; Agree later uses the private halves
 * kept in the same object. Shares can hold one X25519 key jointly through a shared pointer. The
 * NIST curves go through OpenSSL's EVP keys, and EcdhAgree runs that exchange for a given key
 * without a KeyShare. Bad peer input is reported as kIllegalParameter, local failures mostly as
 * kInternal.
 */
#include "platform/tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_reader.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"
#include "platform/tls/constants.h"
#include "platform/tls/server_key_exchange.h"

namespace tivane::platform::tls {
namespace mlkem = crypto::mlkem768;
namespace {

// Null doubles as the test for "not a NIST curve", which GenerateClassic, PeerKey and
// EcPrivateScalar rely on.
const char* CurveName(uint16_t group) {
  switch (group) {
    case group::kSecp256r1: return "P-256";
    case group::kSecp384r1: return "P-384";
    case group::kSecp521r1: return "P-521";
    default: return nullptr;
  }
}

// Bytes per coordinate, rounded up: 521 bits need 66. An uncompressed point is 1 + 2 * size, so
// 65, 97 or 133 bytes.
size_t FieldSize(uint16_t group) {
  switch (group) {
    case group::kSecp256r1: return 32;
    case group::kSecp384r1: return 48;
    case group::kSecp521r1: return 66;
    default: return 32;
  }
}

int CurveNid(uint16_t group) {
  switch (group) {
    case group::kSecp256r1: return NID_X9_62_prime256v1;
    case group::kSecp384r1: return NID_secp384r1;
    case group::kSecp521r1: return NID_secp521r1;
    default: return NID_undef;
  }
}

// Makes a C free function part of the deleter's type, so the pointers below carry no function
// pointer.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;

// A scalar in [1, n) by rejection from the random source (the top bits of
// the field-sized draw are masked to the order's length first), and its point.
Result<PkeyPtr> EcFromRandom(uint16_t group, const RandomSource& random) {
  GroupPtr g(EC_GROUP_new_by_curve_name(CurveNid(group)));
  if (!g) return Error(Code::kInternal, "ec group");
  const BIGNUM* order = EC_GROUP_get0_order(g.get());
  int bits = BN_num_bits(order);
  Bytes draw(static_cast<size_t>((bits + 7) / 8));
  BnPtr k(BN_secure_new());
  if (!k) return Error(Code::kInternal, "ec scalar");
  for (int tries = 0;; ++tries) {
    // A source that keeps returning an unusable value, such as a constant one, would otherwise
    // loop forever.
    if (tries == 1000) return Error(Code::kInternal, "ec scalar: the random source gives no value below the order");
    random(draw);
    // Only P-521 needs this: its order has 521 bits, 521 % 8 is 1, and 0xff >> 7 leaves one bit of
    // the first byte. Unmasked, fewer than one draw in a hundred would fall below the order.
    if (bits % 8 != 0) draw[0] &= static_cast<uint8_t>(0xff >> (8 - bits % 8));
    bool in_range = BN_bin2bn(draw.data(), static_cast<int>(draw.size()), k.get()) != nullptr && !BN_is_zero(k.get()) &&
                    BN_cmp(k.get(), order) < 0;
    // Wiped before the range test is acted on, so rejected draws and the accepted one are both
    // cleared.
    OPENSSL_cleanse(draw.data(), draw.size());
    if (in_range) break;
  }
  // The public point is computed here because the key is imported as a pair, with both halves
  // given as parameters.
  PointPtr pub(EC_POINT_new(g.get()));
  Bytes pub_bytes(1 + 2 * FieldSize(group));
  if (!pub || EC_POINT_mul(g.get(), pub.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_bytes.data(), pub_bytes.size(),
                         nullptr) != pub_bytes.size()) {
    return Error(Code::kInternal, "ec public point");
  }
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveName(group), 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes.data(), pub_bytes.size()) != 1) {
    return Error(Code::kInternal, "param build");
  }
  // The builder only refers to the scalar and the point bytes until this call copies them, so both
  // must still be alive here.
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                             EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Error(Code::kInternal, "ec key generation");
  }
  return PkeyPtr(key);
}

Result<PkeyPtr> GenerateClassic(uint16_t group, const RandomSource& random) {
  if (CurveName(group) != nullptr) return EcFromRandom(group, random);
  return Error(Code::kInternal, "key generation");
}

// Deleter for the shared X25519 key: the bytes are wiped when the last share holding it goes away.
struct CleansedKey {
  void operator()(crypto::x25519::Key* k) const {
    OPENSSL_cleanse(k->data(), k->size());
    delete k;
  }
};

Result<Bytes> PublicBytes(uint16_t group, EVP_PKEY* key) {
  Bytes out(group == group::kX25519 ? 32 : 1 + 2 * FieldSize(group));
  size_t len = out.size();
  if (group == group::kX25519) {
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) return Error(Code::kInternal, "x25519 public");
  } else if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                             out.size(), &len) != 1) {
    return Error(Code::kInternal, "ec public");
  }
  out.resize(len);
  return out;
}

// Parses and validates the peer's public value. X25519 takes exactly 32 bytes; the NIST curves
// need the right length, the leading form byte 4 and a point that passes OpenSSL's public key
// check.
Result<PkeyPtr> PeerKey(uint16_t group, ByteSpan peer) {
  if (group == group::kX25519) {
    if (peer.size() != 32) return Error(Code::kIllegalParameter, "x25519 share of wrong size");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    if (k == nullptr) return Error(Code::kIllegalParameter, "bad x25519 share");
    return PkeyPtr(k);
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return Error(Code::kUnsupported, "group " + std::to_string(group));
  // Only uncompressed points (RFC 8446 4.2.8.2).
  bytes::ByteReader point(peer);
  uint8_t form = 0;
  if (peer.size() != 1 + 2 * FieldSize(group) || !point.ReadU8(form) || form != 4) {
    return Error(Code::kIllegalParameter, "ec share is not an uncompressed point");
  }
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer.data(), peer.size()) != 1) {
    return Error(Code::kInternal, "param build");
  }
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                            OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                             EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Error(Code::kIllegalParameter, "bad ec share");
  }
  // Owned from here on, so a failed check below frees it.
  PkeyPtr key(k);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  // A point off the curve could lead the exchange into a weak group and leak bits of the private
  // key.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Error(Code::kIllegalParameter, "ec share is not on the curve");
  }
  return key;
}

}  // namespace

bool CanGenerateShare(uint16_t g) {
  return g == group::kX25519 || g == group::kSecp256r1 || g == group::kSecp384r1 ||
         g == group::kSecp521r1 || g == group::kX25519MlKem768 || g == group::kX25519Kyber768Draft00;
}

// The Kyber draft group can be offered, but Agree refuses it if the server picks it.
bool CanCompleteShare(uint16_t g) { return CanGenerateShare(g) && g != group::kX25519Kyber768Draft00; }

// own must be a key of the same group, since the peer's key is built on that group's curve.
Result<Bytes> EcdhAgree(uint16_t group, EVP_PKEY* own, ByteSpan peer) {
  auto pk = PeerKey(group, peer);
  if (!pk.ok()) return pk.err();
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
  // The first derive call, with a null buffer, asks for the size; the second writes the secret and
  // sets its actual length.
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Error(Code::kIllegalParameter, "key agreement failed");
  }
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return Error(Code::kIllegalParameter, "key agreement failed");
  out.resize(len);
  // ORs all bytes together, so acc is zero only if each byte is. X25519 yields such a secret for
  // low-order peer points, whatever the private key.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Error(Code::kIllegalParameter, "all-zero shared secret");
  return out;
}

// It has no result through which to report a failure, so it aborts rather than leave the buffer
// without random bytes.
void SystemRandom(std::span<uint8_t> out) {
  if (!crypto::RandomBytes(out)) std::abort();
}

// The order of draws matters to a deterministic source: first the classic key, then the ML-KEM
// seed. With x25519_from set, the X25519 draw is skipped and the key is shared, so a hybrid and a
// plain X25519 share can carry the same public value.
Result<KeyShare> KeyShare::Generate(uint16_t group, const RandomSource& source, const KeyShare* x25519_from) {
  static const RandomSource kSystem(SystemRandom);
  const RandomSource& random = source ? source : kSystem;  // not a copy: a stateful source must advance
  if (!CanGenerateShare(group)) return Error(Code::kConfig, "no key share for group " + std::to_string(group));
  KeyShare share;
  share.group_ = group;
  bool hybrid = group == group::kX25519MlKem768 || group == group::kX25519Kyber768Draft00;
  uint16_t classic = hybrid ? group::kX25519 : group;
  // Reuse makes sense only where the classic part is X25519 and the other share really holds such
  // a key.
  if (x25519_from != nullptr && (classic != group::kX25519 || !x25519_from->X25519PrivateKey())) {
    return Error(Code::kInternal, "no X25519 key to share with group " + std::to_string(group));
  }
  Bytes classic_public;
  if (classic == group::kX25519) {
    if (x25519_from != nullptr) {
      // The same key: its public value is already known, and a base-point
      // multiplication is a tenth of a handshake's work.
      share.x25519_ = x25519_from->x25519_;
      const ByteSpan pub = x25519_from->X25519Public();
      classic_public.assign(pub.begin(), pub.end());
    } else {
      share.x25519_ = std::shared_ptr<crypto::x25519::Key>(new crypto::x25519::Key, CleansedKey());
      random(*share.x25519_);
      const crypto::x25519::Key pub = crypto::x25519::PublicKey(*share.x25519_);
      classic_public.assign(pub.begin(), pub.end());
    }
  } else {
    auto key = GenerateClassic(classic, random);
    if (!key.ok()) return key.err();
    // Ownership moves from the unique pointer to a shared one, which needs the free function named
    // again.
    share.classic_ = std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free);
    auto pub = PublicBytes(classic, share.classic_.get());
    if (!pub.ok()) return pub.err();
    classic_public = std::move(*pub);
  }
  const Bytes* pub = &classic_public;
  if (!hybrid) {
    share.public_ = std::move(classic_public);
    return share;
  }
  std::array<uint8_t, mlkem::kSeedSize> seed;
  random(seed);
  auto kp = mlkem::KeyGenFromSeed(seed);
  // The whole ML-KEM key pair can be rebuilt from the seed, so it is wiped even when generation
  // failed.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!kp.ok()) return Error(Code::kInternal, "ml-kem key generation");
  share.mlkem_ = std::make_shared<mlkem::KeyPair>(kp.value());
  const auto& ek = share.mlkem_->encapsulation_key;
  // X25519MLKEM768 puts ML-KEM first; the Kyber draft put X25519 first.
  if (group == group::kX25519MlKem768) {
    // 1184 bytes of encapsulation key and 32 of X25519 give a 1216-byte share.
    share.public_.assign(ek.begin(), ek.end());
    share.public_.insert(share.public_.end(), pub->begin(), pub->end());
  } else {
    share.public_ = *pub;
    share.public_.insert(share.public_.end(), ek.begin(), ek.end());
  }
  return share;
}

// Returns a view into public_, valid only while this share lives and is unchanged. The group must
// contain X25519; Generate makes sure of that through X25519PrivateKey before calling.
ByteSpan KeyShare::X25519Public() const {
  const ByteSpan all(public_);
  // X25519MLKEM768 puts ML-KEM first; the Kyber draft put X25519 first.
  if (group_ == group::kX25519MlKem768) return all.last(crypto::x25519::kKeySize);
  return all.first(crypto::x25519::kKeySize);
}

Result<Bytes> KeyShare::Agree(ByteSpan server_share) const {
  if (group_ == group::kX25519Kyber768Draft00) {
    return Error(Code::kUnsupported, "the server chose X25519Kyber768Draft00");
  }
  if (group_ == group::kX25519) return X25519Agree(*x25519_, server_share);
  if (group_ != group::kX25519MlKem768) return EcdhAgree(group_, classic_.get(), server_share);
  // The exact size, 1088 + 32 = 1120 bytes, is checked first because first and subspan below do no
  // bounds checking of their own.
  if (server_share.size() != mlkem::kCiphertextSize + 32) {
    return Error(Code::kIllegalParameter, "X25519MLKEM768 share of wrong size");
  }
  auto ss = mlkem::Decapsulate(mlkem_->decapsulation_key, server_share.first(mlkem::kCiphertextSize));
  if (!ss.ok()) return Error(Code::kIllegalParameter, "ml-kem decapsulation failed");
  auto x = X25519Agree(*x25519_, server_share.subspan(mlkem::kCiphertextSize));
  if (!x.ok()) return x.err();
  // The secrets are joined in the order of the share, ML-KEM before X25519, giving 64 bytes; both
  // sides must use the same order to reach the same keys.
  Bytes out(ss.value().begin(), ss.value().end());
  out.insert(out.end(), x->begin(), x->end());
  OPENSSL_cleanse(x->data(), x->size());
  return out;
}

// Hands out a copy of the key. It is empty for the NIST groups and for a share without a key,
// which Generate uses as its test.
std::optional<std::array<uint8_t, 32>> KeyShare::X25519PrivateKey() const {
  if (group_ != group::kX25519 && group_ != group::kX25519MlKem768 && group_ != group::kX25519Kyber768Draft00) {
    return std::nullopt;
  }
  if (!x25519_) return std::nullopt;
  return *x25519_;
}

// The pointer is borrowed from the share's key pair; null means the group has no ML-KEM part.
const mlkem::DecapsulationKey* KeyShare::MlKemPrivateKey() const {
  return mlkem_ ? &mlkem_->decapsulation_key : nullptr;
}

// Gives the scalar big-endian at the full field width, with leading zeros kept: always 66 bytes
// for P-521, even for a small value. X25519 and hybrid groups give no value.
std::optional<Bytes> KeyShare::EcPrivateScalar() const {
  if (CurveName(group_) == nullptr) return std::nullopt;
  // Starting from null makes OpenSSL allocate the number, so it must be freed here, and cleared
  // first since it is the private key.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(classic_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return std::nullopt;
  Bytes out(FieldSize(group_));
  int r = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_clear_free(bn);
  if (r < 0) return std::nullopt;
  return out;
}

}  // namespace tivane::platform::tls

/*
 * Converts base64 strictly, builds the bytes a signature covers and checks P-256 signatures with
 * OpenSSL. Malformed input and a failed check are kept apart: decodeBase64() returns nothing for
 * bad text, while verifyP256() throws for a bad key or encoding and returns false for a signature
 * that does not match.
 */
#include "TivaneKit/signature.h"

#include <memory>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

namespace tivane::kit {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" lands here too, so padding outside its allowed place is refused like any foreign
  // character.
  return -1;
}

// These deleters let verifyP256() throw at any step without leaking OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding may stand only in the last two places of the final group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "TQ==" is 19 and 16, giving 0x4D0000 and the byte 0x4D;
    // "TR==" gives 0x4D1000, whose hidden bits are not zero, and is refused.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Bits that the padding hides must be zero, so each text has one form.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
  }
  return out;
}

std::string encodeBase64(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (size_t i = 0; i < b.size(); i += 3) {
    // Missing bytes count as zero bits and their places become "=", so the single byte 0x4D gives
    // "TQ==".
    uint32_t n = static_cast<uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::vector<uint8_t> signedMessage(std::string_view context, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(context.begin(), context.end());
  // The line feed marks where the context ends, so a context must not contain one itself.
  m.push_back('\n');
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

bool verifyP256(std::span<const uint8_t> spki, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  // The parser moves `p` past what it read; stopping before the end means trailing bytes.
  if (!key || p != spki.data() + spki.size()) throw CryptoError("public key is not DER SubjectPublicKeyInfo");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw CryptoError("public key is not an EC key");
  char curve[64] = {};
  size_t curveLen = 0;
  if (!EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curveLen) ||
      std::string_view(curve, curveLen) != "prime256v1")
    throw CryptoError("public key is not on P-256");
  // The DER must be canonical: parse, re-encode and compare.
  const unsigned char* s = signature.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &s, static_cast<long>(signature.size())));
  if (!sig || s != signature.data() + signature.size()) throw CryptoError("signature is not DER");
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  // The length is compared first, so `der` is not read when encoding failed or gave another size.
  bool canonical = derLen == static_cast<int>(signature.size()) &&
                   std::equal(signature.begin(), signature.end(), der);
  OPENSSL_free(der);
  if (!canonical) throw CryptoError("signature is not canonical DER");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // SHA-256 is applied here, so callers pass the message itself and not its digest.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    throw CryptoError("verification could not start");
  // Only 1 means a match; both 0 and negative error results become false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tivane::kit

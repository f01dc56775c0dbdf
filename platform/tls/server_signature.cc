#include "platform/tls/server_signature.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/tls/byte_writer.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

struct SchemeSpec {
  uint16_t scheme;
  int key_type;
  const char* curve;  // for ECDSA
  const EVP_MD* (*md)();
  bool pss;
};

const EVP_MD* NoDigest() { return nullptr; }

// In our order of preference within a key type.
constexpr SchemeSpec kSchemes[] = {
    {sig::kEd25519, EVP_PKEY_ED25519, nullptr, NoDigest, false},
    {sig::kEcdsaP256Sha256, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
    {sig::kEcdsaP384Sha384, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
    {sig::kRsaPssRsaeSha256, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
    {sig::kRsaPssRsaeSha384, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
    {sig::kRsaPssRsaeSha512, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
};

bool Fits(const SchemeSpec& s, EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != s.key_type) return false;
  if (s.curve == nullptr) return true;
  char name[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 && std::string(name) == s.curve;
}

const SchemeSpec* Find(uint16_t scheme) {
  for (const SchemeSpec& s : kSchemes) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

}  // namespace

Result<uint16_t> ChooseSignatureScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered) {
  for (uint16_t scheme : offered) {
    const SchemeSpec* s = Find(scheme);
    if (s != nullptr && Fits(*s, key)) return scheme;
  }
  for (const SchemeSpec& s : kSchemes) {
    if (Fits(s, key)) return s.scheme;
  }
  return Error(Code::kConfig, "the certificate key has no TLS 1.3 signature scheme");
}

Result<Bytes> SignCertificateVerify(EVP_PKEY* key, const std::vector<uint16_t>& offered, ByteSpan transcript_hash) {
  auto scheme = ChooseSignatureScheme(key, offered);
  if (!scheme.ok()) return scheme.error();
  const SchemeSpec& spec = *Find(*scheme);
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  content.append(reinterpret_cast<const char*>(transcript_hash.data()), transcript_hash.size());

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, spec.md(), nullptr, key) != 1 ||
      (spec.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSignInit");
  }
  const auto* msg = reinterpret_cast<const uint8_t*>(content.data());
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg, content.size()) != 1) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSign");
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, msg, content.size()) != 1) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSign");
  }
  signature.resize(len);
  Bytes out;
  ByteWriter w(out);
  w.U8(hs::kCertificateVerify);
  w.Prefixed(3, [&] {
    w.U16(*scheme);
    w.Prefixed(2, [&] { w.Bytes(signature); });
  });
  return out;
}

}  // namespace tivane::platform::tls

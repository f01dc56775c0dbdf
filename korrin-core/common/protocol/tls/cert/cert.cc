/*
 * Decodes PEM certificate and key pairs and issues short-lived X.509 certificates through
 * libcrypto, keeping both halves as DER bytes. Issuing makes a fresh P-256 key, loads the parent's
 * key and certificate if there is a parent, fills a template from the options, and passes
 * everything to one signing helper before encoding the results. Owning pointers release keys,
 * certificates and BIOs on early returns. libcrypto reports failures through a per-thread queue,
 * so helpers that expect failed parses empty it, or a later error could show an old reason.
 */
#include "common/protocol/tls/cert/cert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "common/errors/errors.h"

namespace korrin::common::protocol::tls::cert {
namespace {

namespace errors = common::errors;

// The free function is a template argument, so the deleter carries no state.
template <class T, void (*F)(T*)>
struct Deleter {
  // unique_ptr calls this only for a non-null pointer.
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// libcrypto's reason for the last failure, for an inner error.
error LibError(const char* fallback) {
  // ERR_get_error takes the oldest queued entry; the rest are dropped so that they cannot be
  // blamed for a later failure. Zero means the queue was empty, hence the fallback text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return MakeError(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return MakeError(buf);
}

// The bytes of the first PEM block, or nothing.
bool FirstBlock(std::string_view pem, std::vector<std::uint8_t>& out) {
  // The BIO reads the caller's bytes in place, so pem has to outlive it, as it does within this
  // call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  if (ok) out.assign(data, data + len);
  // OPENSSL_free accepts null, so these lines also serve a read that failed before filling the
  // pointers.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return ok;
}

// Answers the empty text when the BIO cannot be made or written.
std::string ToPem(const char* label, const std::vector<std::uint8_t>& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) <= 0) return {};
  char* p = nullptr;
  // p points into the BIO's own buffer, which dies with bio, so the text is copied out before
  // returning.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

X509Ptr ParseDer(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed; stopping short of the end means the input held more
  // than one certificate.
  if (x && p != der.data() + der.size()) x.reset();  // trailing bytes
  ERR_clear_error();
  return x;
}

// A time that cannot be read becomes 0, the Unix epoch. timegm takes the fields as UTC, whatever
// the local zone.
std::time_t TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

// The parent's signing key, probed as SEC 1, then PKCS#8, then PKCS#1. None
// of them: no signer (the signing step fails).
Result<PkeyPtr> SigningKey(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  const long n = static_cast<long>(der.size());
  if (PkeyPtr k{d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n)}) return k;
  // A d2i call may move p, so each probe starts again from the first byte.
  p = der.data();
  // Once the PKCS#8 wrapper decodes, the form is settled: a key that cannot be extracted is an
  // error, not a reason to try PKCS#1.
  if (P8Ptr info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n)}) {
    PkeyPtr k(EVP_PKCS82PKEY(info.get()));
    if (!k) return error(errors::New("failed to parse parent private key")->Base(LibError("unsupported key")));
    return k;
  }
  p = der.data();
  // k may be null here and is still returned as a success; Sign turns it into "no signing key".
  PkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
  ERR_clear_error();
  return k;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so ext is freed here either way.
bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext && X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddDnsNames(X509* x, const std::vector<std::string>& names) {
  // Without names the extension is left out instead of being added empty.
  if (names.empty()) return true;
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const std::string& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    // Ownership moves from s to g and then from g to gens, so freeing gens releases the whole
    // tree.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  // The list is encoded into x, not handed over. The 0 marks the extension as not critical.
  bool ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(gens);
  return ok;
}

// The signed certificate from the template's fields; an error names libcrypto's reason.
Result<X509Ptr> Sign(const Template& t, ASN1_INTEGER* serial, std::time_t not_before, std::time_t not_after,
                     EVP_PKEY* pub, X509* issuer, EVP_PKEY* signer) {
  if (!signer) return MakeError("no signing key");
  X509Ptr x(X509_new());
  X509_NAME* subject = X509_get_subject_name(x.get());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  bool ok = x && X509_set_version(x.get(), 2) == 1 && X509_set_serialNumber(x.get(), serial) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) != nullptr && X509_set_pubkey(x.get(), pub) == 1;
  // subject is x's own name object, so the entry goes straight into the certificate.
  if (ok && !t.CommonName.empty()) {
    ok = X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(t.CommonName.data()),
                                    static_cast<int>(t.CommonName.size()), -1, 0) == 1;
  }
  // The name is copied, so a self-signed certificate gets a matching issuer only if its subject is
  // already filled in.
  ok = ok && X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1;
  ok = ok && AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(x.get(), NID_ext_key_usage, "serverAuth") && AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddDnsNames(x.get(), t.DNSNames);
  // A signature by a key other than the issuer's would never verify against the parent, so the
  // mismatch is caught before signing.
  if (ok && issuer && X509_check_private_key(issuer, signer) != 1) {
    ERR_clear_error();
    return MakeError("the private key does not match the parent certificate");
  }
  // Ed25519 hashes internally and OpenSSL requires a null digest for it; other keys sign over
  // SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers every field set above. Success is the
  // signature's size, hence the test for more than zero.
  ok = ok && X509_sign(x.get(), signer, md) > 0;
  if (!ok) return LibError("signing failed");
  return x;
}

}  // namespace

std::pair<std::string, std::string> Certificate::ToPEM() const {
  return {ToPem("CERTIFICATE", Certificate), ToPem("RSA PRIVATE KEY", PrivateKey)};
}

// The option owns its text and copies it on each use, so it can outlive the caller's string and be
// applied repeatedly.
Option CommonName(std::string name) {
  return [name = std::move(name)](Template& t) { t.CommonName = name; };
}

// Replaces the whole list, so the last such option wins.
Option DNSNames(std::vector<std::string> names) {
  return [names = std::move(names)](Template& t) { t.DNSNames = names; };
}

// Only the PEM wrapping is decoded here; bytes that are not a valid certificate or key show up
// when Generate uses them as a parent.
Result<Certificate> ParseCertificate(std::string_view certPEM, std::string_view keyPEM) {
  Certificate c;
  if (!FirstBlock(certPEM, c.Certificate)) return error(errors::New("failed to decode certificate"));
  if (!FirstBlock(keyPEM, c.PrivateKey)) return error(errors::New("failed to decode key"));
  return c;
}

Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options, clock::Clock& clk) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return error(errors::New("failed to generate self private key")->Base(LibError("EC key generation failed")));

  PkeyPtr signer;
  if (parent) {
    auto k = SigningKey(parent->PrivateKey);
    if (!k.ok()) return k.err();
    signer = std::move(k).value();
  }

  // Read as an unsigned big-endian number, 16 bytes give a non-negative serial of at most 128
  // bits.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    ERR_clear_error();
    return error(errors::New("failed to generate serial number"));
  }
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(raw, sizeof raw, nullptr));
  std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> serial(
      bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) return error(errors::New("failed to generate serial number"));

  const std::time_t now = std::chrono::system_clock::to_time_t(clk.WallNow());
  std::time_t not_before = now - 3600, not_after = now + 3600;
  X509Ptr issuer;
  if (parent) {
    issuer = ParseDer(parent->Certificate);
    if (!issuer) return error(errors::New("failed to parse parent certificate"));
    // Never valid where the issuer is not.
    std::time_t end = TimeOf(X509_get0_notAfter(issuer.get()));
    // The window only ever shrinks: a parent ending in 600 seconds cuts not_after to now + 600,
    // while one that began two hours ago leaves not_before at now - 3600.
    std::time_t start = TimeOf(X509_get0_notBefore(issuer.get()));
    if (end < not_after) not_after = end;
    if (start > not_before) not_before = start;
  }
  Template t;
  for (const Option& o : options) o(t);

  // Self-signing passes a null issuer and the new key as signer; with a parent, the new key is
  // only the certified one.
  auto x = Sign(t, serial.get(), not_before, not_after, key.get(), issuer.get(), parent ? signer.get() : key.get());
  if (!x.ok()) return error(errors::New("failed to create certificate")->Base(x.err()));

  Certificate out;
  // A null output only measures the encoding. The second call writes it and advances p, so p must
  // be a scratch pointer.
  int len = i2d_X509(x->get(), nullptr);
  if (len <= 0) return error(errors::New("failed to create certificate")->Base(LibError("encoding failed")));
  out.Certificate.resize(static_cast<size_t>(len));
  unsigned char* p = out.Certificate.data();
  i2d_X509(x->get(), &p);

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (len <= 0) {
    ERR_clear_error();
    return error(errors::New("Unable to marshal private key"));
  }
  out.PrivateKey.resize(static_cast<size_t>(len));
  p = out.PrivateKey.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

}  // namespace korrin::common::protocol::tls::cert

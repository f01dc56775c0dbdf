/*
 * Fetches the raw OCSP response for a certificate chain. The DER chain is turned into PEM and read
 * back by the bundle parser, so a malformed certificate or an empty chain fails before any request
 * is sent. The leaf then names the responder, the issuer comes from the chain or a download, and a
 * request built from both is posted. Certificate parsing and request building clear OpenSSL's
 * per-thread error queue, so that old entries do not confuse later calls.
 */
#include "common/ocsp/ocsp.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/errors/errors.h"

namespace korrin::common::ocsp {
namespace {

namespace errors = common::errors;

X509Ptr ParseDer(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so bytes left over after the certificate make the
  // input malformed.
  if (x && p != der.data() + der.size()) x.reset();
  ERR_clear_error();
  return x;
}

// Only wraps the bytes without looking inside, so a malformed certificate is noticed when the text
// is parsed.
std::string PemOf(const std::vector<Bytes>& chain) {
  std::string out;
  for (const Bytes& der : chain) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio(bio, "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) > 0) {
      char* p = nullptr;
      long n = BIO_get_mem_data(bio, &p);
      // The text belongs to bio and must be copied before BIO_free.
      out.append(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  return out;
}

// The first issuing-certificate URL of the leaf's authority information access.
std::string IssuerURL(X509* leaf) {
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(leaf, NID_info_access, nullptr, nullptr));
  std::string url;
  // aia is null when the leaf lacks the extension; the loop is then skipped and the URL stays
  // empty.
  for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia) && url.empty(); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = ad->location->d.uniformResourceIdentifier;
    url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  ERR_clear_error();
  return url;
}

std::string OCSPServer(X509* leaf) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(leaf);
  // The string copies the first entry, so the list can be freed right after.
  std::string first = urls && sk_OPENSSL_STRING_num(urls) > 0 ? sk_OPENSSL_STRING_value(urls, 0) : "";
  X509_email_free(urls);
  return first;
}

Result<Bytes> Request(X509* leaf, X509* issuer) {
  // With a null digest OpenSSL identifies the issuer by SHA-1 hashes.
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
  OCSP_REQUEST* req = id ? OCSP_REQUEST_new() : nullptr;
  // On success req takes ownership of id, and OCSP_REQUEST_free releases both.
  if (!req || !OCSP_request_add0_id(req, id)) {
    if (!req) OCSP_CERTID_free(id);
    OCSP_REQUEST_free(req);
    ERR_clear_error();
    return error(errors::New("failed to build the OCSP request"));
  }
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  int len = i2d_OCSP_REQUEST(req, nullptr);
  Bytes out(len > 0 ? static_cast<size_t>(len) : 0);
  unsigned char* p = out.data();
  if (len > 0) i2d_OCSP_REQUEST(req, &p);
  OCSP_REQUEST_free(req);
  ERR_clear_error();
  if (len <= 0) return error(errors::New("failed to build the OCSP request"));
  return out;
}

}  // namespace

Result<std::vector<X509Ptr>> parsePEMBundle(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads pem in place, so the text must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  error failed;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      X509Ptr x = ParseDer(Bytes(data, data + len));
      if (!x) failed = errors::New("x509: malformed certificate");
      out.push_back(std::move(x));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Tested only after the three buffers are freed. One malformed certificate fails the whole
    // bundle.
    if (failed) break;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (failed) return failed;
  if (out.empty()) return error(errors::New("no certificates were found while parsing the bundle"));
  return out;
}

Result<Bytes> GetOCSPForCert(const std::vector<Bytes>& chain, HTTPClient& http) {
  auto certs = parsePEMBundle(PemOf(chain));
  if (!certs.ok()) return certs.err();
  // Index 0 exists because the parser reports an empty result as an error. leaf is borrowed from
  // certs.
  X509* leaf = (*certs)[0].get();
  std::string server = OCSPServer(leaf);
  if (server.empty()) return error(errors::New("no OCSP server specified in cert"));

  // Owns a downloaded issuer, so that the raw pointer stays valid while the request is built.
  X509Ptr fetched;
  X509* issuer = nullptr;
  if (certs->size() > 1) {
    issuer = (*certs)[1].get();
  } else {
    std::string url = IssuerURL(leaf);
    if (url.empty()) return error(errors::New("no issuing certificate URL"));
    auto body = http.Get(url);
    if (!body.ok()) return error(errors::New("no issuing certificate URL"));
    // The download must be DER; a PEM reply does not parse here.
    fetched = ParseDer(*body);
    if (!fetched) {
      return error(errors::New("failed to parse the issuing certificate")->Base(MakeError("x509: malformed certificate")));
    }
    issuer = fetched.get();
  }

  auto req = Request(leaf, issuer);
  if (!req.ok()) return req.err();
  auto resp = http.Post(server, "application/ocsp-request", *req);
  if (!resp.ok()) return error(errors::New("failed to post the OCSP request")->Base(resp.err()));
  return resp;
}

}  // namespace korrin::common::ocsp

/*
 * Prepares the client's answer to a server's certificate request. The request is copied for the
 * callback, the certificate it returns is checked against its key, a signature scheme is chosen,
 * and the Certificate and CertificateVerify messages are built. The functions share no state, so
 * the caller carries the results from one step to the next.
 */
#include "platform/tls/client_auth.h"

#include <openssl/err.h>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/cert_verifier.h"
#include "platform/tls/constants.h"
#include "platform/tls/server_signature.h"

namespace tivane::platform::tls {

CertificateRequestInfo RequestInfoOf(const CertificateRequest& request, uint16_t version) {
  CertificateRequestInfo info;
  info.version = version;
  info.signature_schemes = request.signature_schemes;
  // Copies each name, so the info does not depend on the request's buffers.
  for (ByteSpan name : request.certificate_authorities) info.acceptable_cas.emplace_back(name.begin(), name.end());
  return info;
}

Result<ClientCertificate> PickClientCertificate(const ClientCertificateCallback& callback,
                                                const CertificateRequestInfo& request) {
  if (!callback) return ClientCertificate{};
  Result<ClientCertificate> got = callback(request);
  // An empty chain means no certificate is offered. It must return here, since
  // CheckClientCertificate reads chain.front().
  if (!got.ok() || got->chain.empty()) return got;
  Status s = CheckClientCertificate(*got);
  if (!s.ok()) return s;
  return got;
}

Result<uint16_t> ChooseClientScheme(EVP_PKEY* key, const std::vector<uint16_t>& requested, bool tls13) {
  // The server's order decides: with an RSA key and a list of ecdsa_secp256r1_sha256, then
  // rsa_pss_rsae_sha256, the second is returned.
  for (uint16_t scheme : requested) {
    if (SchemeFitsKey(key, scheme, tls13)) return scheme;
  }
  return Error(Code::kConfig, "the client certificate's key fits none of the signature schemes the server accepts");
}

Status CheckClientCertificate(const ClientCertificate& cert) {
  if (!cert.key) return Error(Code::kConfig, "the client certificate has no private key");
  for (const Bytes& der : cert.chain) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so a p short of the end reveals trailing bytes.
    if (!x || p != der.data() + der.size()) {
      ERR_clear_error();
      return Error(Code::kConfig, "a client certificate does not parse");
    }
  }
  const unsigned char* p = cert.chain.front().data();
  // The loop has already parsed this same DER.
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(cert.chain.front().size())));
  bool match = X509_check_private_key(leaf.get(), cert.key.get()) == 1;
  // A mismatch leaves entries in the thread's OpenSSL error queue, which a later call could
  // mistake for its own.
  ERR_clear_error();
  if (!match) return Error(Code::kConfig, "the private key does not match the client certificate");
  return Ok();
}

Bytes ClientCertificateMessage(const std::vector<Bytes>& chain, ByteSpan context, bool tls13) {
  Bytes out;
  bytes::ByteWriter w(out);
  w.U8(hs::kCertificate);
  // For one 500-byte certificate and an empty context, the TLS 1.3 body is 1 + 3 + 3 + 500 + 2 =
  // 509 bytes; TLS 1.2 has 506. An empty chain still gives a well-formed message.
  w.Prefixed(3, [&] {
    if (tls13) w.Prefixed(1, [&] { w.Bytes(context); });
    w.Prefixed(3, [&] {
      for (const Bytes& der : chain) {
        w.Prefixed(3, [&] { w.Bytes(der); });
        if (tls13) w.U16(0);  // no entry extensions
      }
    });
  });
  return out;
}

Result<Bytes> ClientCertificateVerify13(EVP_PKEY* key, uint16_t scheme, ByteSpan transcript_hash) {
  auto signature = SignWithScheme(key, scheme, SignedContent13("TLS 1.3, client CertificateVerify", transcript_hash));
  if (!signature.ok()) return signature.err();
  return CertificateVerifyMessage(scheme, *signature);
}

Result<Bytes> ClientCertificateVerify12(EVP_PKEY* key, uint16_t scheme, ByteSpan messages) {
  // TLS 1.2 signs the handshake messages themselves, without a context string, so the caller needs
  // their bytes and not just a hash.
  auto signature = SignWithScheme(key, scheme, messages);
  if (!signature.ok()) return signature.err();
  return CertificateVerifyMessage(scheme, *signature);
}

}  // namespace tivane::platform::tls

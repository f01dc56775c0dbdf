#pragma once

// The client's side of certificate authentication: what the server's
// CertificateRequest asked, the certificate a caller answers with, and the
// Certificate and CertificateVerify messages built from it.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/messages.h"

namespace tivane::platform::tls {

struct CertificateRequestInfo {
  std::vector<Bytes> acceptable_cas;  // DER distinguished names; empty: any
  std::vector<uint16_t> signature_schemes;  // the server's, in its order
  uint16_t version = 0;
};
CertificateRequestInfo RequestInfoOf(const CertificateRequest& request, uint16_t version);

// The chain as DER, leaf first; an empty chain answers with no certificate.
// The leaf is optional. The key never goes into an error or a log line.
struct ClientCertificate {
  std::vector<Bytes> chain;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
};

// An error fails the handshake with it; the caller's text is kept.
using ClientCertificateCallback = std::function<Result<ClientCertificate>(const CertificateRequestInfo&)>;

// What the callback answers, checked; no callback answers with no certificate.
Result<ClientCertificate> PickClientCertificate(const ClientCertificateCallback& callback,
                                                const CertificateRequestInfo& request);

// The first scheme of the server's list that the key can sign with; a key
// that fits none is a configuration error.
Result<uint16_t> ChooseClientScheme(EVP_PKEY* key, const std::vector<uint16_t>& requested, bool tls13);

// The chain must parse and its leaf must belong to the key.
Status CheckClientCertificate(const ClientCertificate& cert);

// The Certificate message; TLS 1.3 carries the request's context and empty
// entry extensions.
Bytes ClientCertificateMessage(const std::vector<Bytes>& chain, ByteSpan context, bool tls13);

// TLS 1.3: the signature over the transcript hash through our Certificate.
Result<Bytes> ClientCertificateVerify13(EVP_PKEY* key, uint16_t scheme, ByteSpan transcript_hash);
// TLS 1.2: the signature over every handshake message so far.
Result<Bytes> ClientCertificateVerify12(EVP_PKEY* key, uint16_t scheme, ByteSpan messages);

}  // namespace tivane::platform::tls

// Every parser of a server's handshake messages, and the ClientHello parser.
// The first byte picks the parser. Invariants: a parsed ClientHello's
// extension bodies lie inside the input, a certificate decompresses to
// exactly its declared length or fails, and a parsed CertificateRequest has
// schemes and only non-empty CA names inside the input; a leaf's staples are
// no larger than the entry that carried them.

#include <cstdint>
#include <cstdlib>

#include "platform/tls/cert_compression.h"
#include "platform/tls/cert_verifier.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/messages.h"

using namespace tivane::platform::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteSpan body(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: {
      auto sh = ParseServerHello(body);
      if (sh.ok() && sh->random.size() != 32) std::abort();
      break;
    }
    case 1: (void)ParseEncryptedExtensions(body); break;
    case 2:
    case 3: {
      auto c = ParseCertificate(body, data[0] % 12 == 2);
      if (!c.ok()) break;
      (void)ParsePeerCertificates(*c);
      // The leaf's staples come from inside its entry.
      if (!c->entries.empty()) {
        Staples st = ParseEntryStaples(c->entries.front().extensions);
        size_t total = st.ocsp_response.size();
        for (const Bytes& sct : st.signed_certificate_timestamps) total += sct.size();
        if (total > c->entries.front().extensions.size()) std::abort();
      }
      break;
    }
    case 4: {
      auto cc = ParseCompressedCertificate(body);
      if (!cc.ok()) break;
      auto plain = DecompressCertificate(*cc, {1, 2});
      if (plain.ok() && plain->size() != cc->uncompressed_length) std::abort();
      if (plain.ok()) (void)ParseCertificate(*plain, true);
      break;
    }
    case 5: (void)ParseCertificateVerify(body); break;
    case 6: (void)ParseFinished(body, 32); break;
    case 7: (void)ParseNewSessionTicket(body); break;
    case 8: (void)ParseKeyUpdate(body); break;
    case 9:
      (void)ParseServerKeyExchange12(body);
      if (ParseCertificateStatus(body).size() > body.size()) std::abort();
      break;
    case 10: {
      // Both versions' CertificateRequest: the higher choice bytes pick TLS 1.2.
      auto cr = (data[0] / 12) % 2 ? ParseCertificateRequest12(body) : ParseCertificateRequest13(body);
      if (!cr.ok()) break;
      if (cr->signature_schemes.empty()) std::abort();
      for (ByteSpan name : cr->certificate_authorities) {
        if (name.empty() || name.data() < body.data() || name.data() + name.size() > body.data() + body.size()) std::abort();
      }
      break;
    }
    case 11: {
      auto h = ParseClientHello(body);
      if (!h.ok()) break;
      for (const auto& e : h->extensions) {
        if (e.body.data() < body.data() || e.body.data() + e.body.size() > body.data() + body.size()) std::abort();
      }
      break;
    }
  }
  return 0;
}

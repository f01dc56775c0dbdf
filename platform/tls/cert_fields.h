#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tivane::platform::tls {

using ByteSpan = std::span<const uint8_t>;

// The few fields of an X.509 certificate that a REALITY client checks, read
// from its DER without libcrypto: OpenSSL 3 builds a key decoder for every
// certificate it parses, which costs more than the rest of a handshake's
// certificate check. Views into the DER given; it must outlive them.
struct CertificateFields {
  ByteSpan spki_algorithm;  // the subject key's algorithm OID, contents only
  ByteSpan public_key;      // the subject key's BIT STRING, without its unused-bits byte
  ByteSpan signature;       // the signatureValue BIT STRING, without its unused-bits byte
  std::optional<ByteSpan> first_extension;  // the first extension's extnValue contents
};

// Reads the fields of one certificate: the whole of `der` must be one
// Certificate in DER (definite lengths, nothing after it); nullopt otherwise.
std::optional<CertificateFields> ReadCertificateFields(ByteSpan der);

// DER elements one at a time: a tag of one byte (X.509 has no others) and a
// definite length of at most four bytes, in its shortest form.
class DerReader {
 public:
  explicit DerReader(ByteSpan in);
  bool Done() const { return in_.empty(); }
  bool Peek(uint8_t tag) const { return !in_.empty() && in_[0] == tag; }
  // The contents of the next element, which must carry `tag`.
  bool Read(uint8_t tag, ByteSpan& out);
  bool Skip(uint8_t tag);
  // Any element: for fields whose tag does not matter to the reader.
  bool SkipAny() { return !in_.empty() && Skip(in_[0]); }

 private:
  ByteSpan in_;
};

// The contents of the OID 1.3.101.112 (Ed25519).
bool IsEd25519Algorithm(ByteSpan oid);

}  // namespace tivane::platform::tls

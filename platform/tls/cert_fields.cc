/*
 * Walks a certificate's DER by nesting readers: each element's contents become the input of a new
 * DerReader, and Done() at the end of a level shows that nothing is left over. The results are
 * slices of the input, with no copies. A structure that does not fit ends the walk with nullopt.
 */
#include "platform/tls/cert_fields.h"

#include <algorithm>
#include <array>

namespace tivane::platform::tls {

DerReader::DerReader(ByteSpan in) : in_(in) {}

// On failure neither out nor the position changes. For the header 30 82 01 0a, n is 2, len becomes
// 0x010a = 266 and head 4, so the contents start at the fifth byte.
bool DerReader::Read(uint8_t tag, ByteSpan& out) {
  if (in_.size() < 2 || in_[0] != tag) return false;
  size_t len = in_[1], head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in_.size() < 2 + n || in_[2] == 0)
      return false;  // indefinite, huge or padded
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in_[2 + i];
    if (len < 0x80) return false;  // the short form was due
    head += n;
  }
  // head is at most the input's size here, so the subtraction cannot wrap, whereas head + len
  // might where size_t is 32 bits.
  if (in_.size() - head < len) return false;
  out = in_.subspan(head, len);
  in_ = in_.subspan(head + len);
  return true;
}

bool DerReader::Skip(uint8_t tag) {
  ByteSpan unused;
  return Read(tag, unused);
}

namespace {

constexpr uint8_t kSequence = 0x30, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                  kBoolean = 0x01;
constexpr uint8_t kVersion = 0xa0, kIssuerUid = 0x81, kSubjectUid = 0x82, kExtensions = 0xa3;

// A BIT STRING's bits, whole bytes only (a key or a signature).
bool ReadBits(DerReader& d, ByteSpan& out) {
  ByteSpan bits;
  // The first content byte counts the unused bits at the end; zero means whole bytes.
  if (!d.Read(kBitString, bits) || bits.empty() || bits[0] != 0) return false;
  out = bits.subspan(1);
  return true;
}

}  // namespace

bool IsEd25519Algorithm(ByteSpan oid) {
  static constexpr std::array<uint8_t, 3> kEd25519{0x2b, 0x65, 0x70};
  return std::ranges::equal(oid, kEd25519);
}

std::optional<CertificateFields> ReadCertificateFields(ByteSpan der) {
  CertificateFields f;
  DerReader outer(der);
  ByteSpan cert, tbs, spki, alg;
  if (!outer.Read(kSequence, cert) || !outer.Done()) return std::nullopt;
  DerReader c(cert);
  // The element skipped between the body and the signature is the outer signature algorithm, which
  // is not compared with the inner one.
  if (!c.Read(kSequence, tbs) || !c.Skip(kSequence) || !ReadBits(c, f.signature) || !c.Done())
    return std::nullopt;

  DerReader t(tbs);
  // The version is left out of a v1 certificate, so its absence is no error.
  if (t.Peek(kVersion) && !t.Skip(kVersion)) return std::nullopt;
  // serialNumber, signature, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    if (!t.SkipAny()) return std::nullopt;
  }
  if (!t.Read(kSequence, spki)) return std::nullopt;
  DerReader s(spki);
  if (!s.Read(kSequence, alg) || !ReadBits(s, f.public_key) || !s.Done()) return std::nullopt;
  DerReader a(alg);
  // Parameters after the OID may follow and are not looked at.
  if (!a.Read(kOid, f.spki_algorithm)) return std::nullopt;

  if (t.Peek(kIssuerUid) && !t.Skip(kIssuerUid)) return std::nullopt;
  if (t.Peek(kSubjectUid) && !t.Skip(kSubjectUid)) return std::nullopt;
  if (t.Peek(kExtensions)) {
    ByteSpan wrapped, list, ext, value;
    if (!t.Read(kExtensions, wrapped)) return std::nullopt;
    DerReader w(wrapped);
    if (!w.Read(kSequence, list) || !w.Done()) return std::nullopt;
    DerReader l(list);
    // Only the first extension is read; an empty list leaves first_extension unset.
    if (!l.Done()) {
      if (!l.Read(kSequence, ext)) return std::nullopt;
      DerReader e(ext);
      if (!e.Skip(kOid)) return std::nullopt;
      // The critical flag is optional, since DER omits it when false.
      if (e.Peek(kBoolean) && !e.Skip(kBoolean)) return std::nullopt;
      if (!e.Read(kOctetString, value) || !e.Done()) return std::nullopt;
      f.first_extension = value;
    }
  }
  if (!t.Done()) return std::nullopt;
  return f;
}

}  // namespace tivane::platform::tls

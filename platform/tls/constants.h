#pragma once

// Wire numbers of TLS 1.2 and 1.3 (IANA registries).

#include <cstddef>
#include <cstdint>

namespace tivane::platform::tls {

inline constexpr uint16_t kTls10 = 0x0301;
inline constexpr uint16_t kTls11 = 0x0302;
inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

// Record sizes (RFC 8446 section 5).
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

namespace hs {
inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kEndOfEarlyData = 5;
inline constexpr uint8_t kEncryptedExtensions = 8;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kServerKeyExchange = 12;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kServerHelloDone = 14;
inline constexpr uint8_t kCertificateVerify = 15;
inline constexpr uint8_t kClientKeyExchange = 16;
inline constexpr uint8_t kFinished = 20;
inline constexpr uint8_t kCertificateStatus = 22;
inline constexpr uint8_t kKeyUpdate = 24;
inline constexpr uint8_t kCompressedCertificate = 25;
inline constexpr uint8_t kMessageHash = 254;
}  // namespace hs

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSct = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kQuicTransportParameters = 57;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kPostHandshakeAuth = 49;
inline constexpr uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kNextProtocolNegotiation = 13172;
inline constexpr uint16_t kApplicationSettingsOld = 17513;
inline constexpr uint16_t kApplicationSettings = 17613;
inline constexpr uint16_t kChannelId = 30032;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr uint16_t kSecp256r1 = 23;
inline constexpr uint16_t kSecp384r1 = 24;
inline constexpr uint16_t kSecp521r1 = 25;
inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kX448 = 30;
inline constexpr uint16_t kFfdhe2048 = 256;
inline constexpr uint16_t kFfdhe3072 = 257;
inline constexpr uint16_t kSecp256r1MlKem768 = 0x11eb;
inline constexpr uint16_t kX25519MlKem768 = 0x11ec;
inline constexpr uint16_t kX25519Kyber768Draft00 = 0x6399;
}  // namespace group

namespace sig {
inline constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
inline constexpr uint16_t kEcdsaSha1 = 0x0203;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaP521Sha512 = 0x0603;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kEd448 = 0x0808;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace sig

namespace suite {
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xc02b;
inline constexpr uint16_t kEcdheEcdsaAes256GcmSha384 = 0xc02c;
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xc02f;
inline constexpr uint16_t kEcdheRsaAes256GcmSha384 = 0xc030;
inline constexpr uint16_t kEcdheRsaChaCha20Poly1305 = 0xcca8;
inline constexpr uint16_t kEcdheEcdsaChaCha20Poly1305 = 0xcca9;
inline constexpr uint16_t kEcdheEcdsaAes128CbcSha = 0xc009;
inline constexpr uint16_t kEcdheEcdsaAes256CbcSha = 0xc00a;
inline constexpr uint16_t kEcdheRsaAes128CbcSha = 0xc013;
inline constexpr uint16_t kEcdheRsaAes256CbcSha = 0xc014;
inline constexpr uint16_t kEcdheEcdsaAes128CbcSha256 = 0xc023;
inline constexpr uint16_t kEcdheEcdsaAes256CbcSha384 = 0xc024;
inline constexpr uint16_t kEcdheRsaAes128CbcSha256 = 0xc027;
inline constexpr uint16_t kEcdheRsaAes256CbcSha384 = 0xc028;
inline constexpr uint16_t kEcdheEcdsa3DesEdeCbcSha = 0xc008;
inline constexpr uint16_t kEcdheRsa3DesEdeCbcSha = 0xc012;
inline constexpr uint16_t kRsaAes128GcmSha256 = 0x009c;
inline constexpr uint16_t kRsaAes256GcmSha384 = 0x009d;
inline constexpr uint16_t kRsaAes128CbcSha = 0x002f;
inline constexpr uint16_t kRsaAes256CbcSha = 0x0035;
inline constexpr uint16_t kRsaAes128CbcSha256 = 0x003c;
inline constexpr uint16_t kRsaAes256CbcSha256 = 0x003d;
inline constexpr uint16_t kRsa3DesEdeCbcSha = 0x000a;
}  // namespace suite

namespace cert_compression {
inline constexpr uint16_t kZlib = 1;
inline constexpr uint16_t kBrotli = 2;
inline constexpr uint16_t kZstd = 3;
}  // namespace cert_compression

// RFC 8701: every GREASE value is 0x?A?A with equal bytes.
inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Bounds on what a peer may make us hold.
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;
inline constexpr size_t kMaxCertificateChainLength = 16;
inline constexpr size_t kMaxPendingTickets = 8;
inline constexpr size_t kMaxEmptyRecordsInRow = 32;
inline constexpr size_t kMaxKeyUpdatesInRow = 32;

// RFC 8446 4.1.3: the random that marks a ServerHello as a HelloRetryRequest.
inline constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                             0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                             0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

}  // namespace tivane::platform::tls

#pragma once

// VLESS's own encryption under the VLESS header: a hybrid ML-KEM-768 and
// X25519 handshake, then AEAD records shaped like TLS 1.3 application data,
// with optional masking, resumption by ticket, and padding of the first
// flight. The client half; the record layer is shared with test servers.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"
#include "proxy/encryption_layer.h"

namespace korrin::proxy::vless::encryption {

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
// Record lengths a receiver takes (ciphertext and tag).
inline constexpr std::size_t kMinRecordLen = 17;
inline constexpr std::size_t kMaxRecordLen = 16640;
// Plaintext bytes this side puts in one record.
inline constexpr std::size_t kMaxRecordPlain = 8192;
// Key-exchange block of a full hello: the sealed length and the sealed
// forward-secret public key (ML-KEM-768 encapsulation key, X25519 key).
inline constexpr std::size_t kPfsPublicLen = 1184 + 32;
inline constexpr std::size_t kKeyExchangeLen = 18 + kPfsPublicLen + kTagLen;  // 1250
// The server's key-exchange reply: ML-KEM-768 ciphertext and X25519 key, sealed.
inline constexpr std::size_t kReplyPlainLen = 1088 + 32;
inline constexpr std::size_t kReplyLen = kReplyPlainLen + kTagLen;  // 1136
inline constexpr std::size_t kTicketLen = 16;
// Largest padding the settings may ask for in all.
inline constexpr std::int64_t kMaxPaddingTotal = 65553;

// Whether this processor runs AES-GCM in hardware.
bool HasAESGCMHardware();

// A record cipher with its own 96-bit counter.
class AEAD {
 public:
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // out receives plain.size() + 16 bytes; out may be plain itself (in place).
  // Without a nonce the counter is increased first and used.
  void Seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
            const std::uint8_t* nonce = nullptr);
  // out receives sealed.size() - 16 bytes; false when the tag does not match.
  bool Open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
            const std::uint8_t* nonce = nullptr);
  bool NonceAllOnes() const;
  std::size_t NonceSize() const { return kNonceLen; }
  std::size_t Overhead() const { return kTagLen; }

  std::array<std::uint8_t, kNonceLen> Nonce{};

 private:
  friend std::unique_ptr<AEAD> NewAEAD(std::span<const std::uint8_t>, std::span<const std::uint8_t>, bool);
  AEAD() = default;
  // EVP_CIPHER_CTX for each way, keyed once when first used: a record then
  // sets only its nonce.
  void* seal_ = nullptr;
  void* open_ = nullptr;
  bool aes_ = true;
  std::array<std::uint8_t, 32> key_{};
};

// A key of 32 bytes derived from keyMaterial under the context bytes as they
// are; AES-256-GCM or ChaCha20-Poly1305; counter at zero.
std::unique_ptr<AEAD> NewAEAD(std::span<const std::uint8_t> context, std::span<const std::uint8_t> keyMaterial,
                              bool useAES);

// AES-256 in counter mode under a key derived from keyMaterial; the stream
// goes on where its last use stopped.
class CTR {
 public:
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  void XORKeyStream(std::span<std::uint8_t> b);

 private:
  friend std::unique_ptr<CTR> NewCTR(std::span<const std::uint8_t>, std::span<const std::uint8_t, 16>);
  CTR() = default;
  void* ctx_ = nullptr;
};
std::unique_ptr<CTR> NewCTR(std::span<const std::uint8_t> keyMaterial, std::span<const std::uint8_t, 16> iv);

void IncreaseNonce(std::span<std::uint8_t, kNonceLen> nonce);
void EncodeLength(std::uint16_t l, std::uint8_t* out);
std::uint16_t DecodeLength(const std::uint8_t* b);
void EncodeHeader(std::uint8_t* h, std::size_t l);
// The record length; "invalid header: [a b c d e]" outside 17..16640.
struct HeaderLength {
  std::size_t length = 0;
  error err;
};
HeaderLength DecodeHeader(std::span<const std::uint8_t, kHeaderLen> h);

// (probability in percent, first bound, second bound)
struct PaddingEntry {
  std::int64_t probability = 0, from = 0, to = 0;
};
struct PaddingSettings {
  std::vector<PaddingEntry> lens, gaps;
};
Result<PaddingSettings> ParsePadding(std::string_view text);
struct Padding {
  std::vector<std::int64_t> lens;
  std::int64_t total = 0;
  std::vector<std::chrono::milliseconds> gaps;
};
Padding CreatPadding(const std::vector<PaddingEntry>& lens, const std::vector<PaddingEntry>& gaps);

// Masks record headers, and nothing else, in both directions.
class XorConn final : public common::net::Conn, public EncryptionLayer {
 public:
  XorConn(std::shared_ptr<common::net::Conn> conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR,
          std::size_t outSkip, std::size_t inSkip)
      : Conn(std::move(conn)), CTR_(std::move(ctr)), PeerCTR(std::move(peerCTR)), OutSkip(outSkip), InSkip(inSkip) {}
  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override { return Conn->Close(); }
  common::net::SocketAddr LocalAddr() const override { return Conn->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return Conn->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return Conn->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return Conn->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return Conn->SetWriteDeadline(t); }
  // The masking goes on after Vision's switch, on both ends.
  std::shared_ptr<common::net::Conn> BypassTo() const override { return nullptr; }

  std::shared_ptr<common::net::Conn> Conn;
  std::unique_ptr<CTR> CTR_;      // outgoing; the writer's only
  std::unique_ptr<CTR> PeerCTR;   // incoming; the reader's only, installed late on resumed clients
  std::size_t OutSkip, InSkip;

 private:
  std::vector<std::uint8_t> outHeader_, inHeader_;
};

class ClientInstance;

// The connection its user reads and writes in place of the transport's.
class CommonConn final : public common::net::Conn, public EncryptionLayer {
 public:
  CommonConn(std::shared_ptr<common::net::Conn> conn, bool useAES) : Conn(std::move(conn)), UseAES(useAES) {}
  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override { return Conn->Close(); }
  common::net::SocketAddr LocalAddr() const override { return Conn->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return Conn->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return Conn->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return Conn->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return Conn->SetWriteDeadline(t); }
  std::shared_ptr<common::net::Conn> BypassTo() const override { return Conn; }

  std::shared_ptr<common::net::Conn> Conn;  // the transport, or an XorConn round it
  bool UseAES;
  ClientInstance* Client = nullptr;  // a resumed connection not yet accepted; the instance outlives it
  std::vector<std::uint8_t> UnitedKey;
  std::vector<std::uint8_t> PreWrite;
  std::unique_ptr<AEAD> Aead, PeerAead;
  std::size_t PeerPadding = 0;  // server padding still to read and check

  // Plaintext of the last record not yet read, for Vision to drain; a
  // record is never held undecrypted. The reader's only.
  std::vector<std::uint8_t> TakePendingPlaintext();

 private:
  std::vector<std::uint8_t> rawInput_;
  std::vector<std::uint8_t> input_;  // plaintext not yet handed out
  std::size_t inputAt_ = 0;
  std::vector<std::uint8_t> writeRecord_;  // the writer's only
};

class ClientInstance {
 public:
  // keys: each 32 bytes (X25519 public key) or an ML-KEM-768 encapsulation key.
  error Init(const std::vector<std::vector<std::uint8_t>>& keys, std::uint32_t xorMode, std::uint32_t seconds,
             std::string_view padding);
  Result<std::shared_ptr<CommonConn>> Handshake(std::shared_ptr<common::net::Conn> conn);
  // Tests: the clock of tickets and whether AES-GCM is used.
  void SetClock(common::clock::Clock& clk) { clock_ = &clk; }
  void SetUseAES(bool v) { useAES_ = v; }
  common::clock::TimePoint Now() { return clock_->Now(); }

  std::vector<std::vector<std::uint8_t>> NfsPKeysBytes;
  std::vector<std::array<std::uint8_t, 32>> Hash32s;
  std::size_t RelaysLength = 0;
  std::uint32_t XorMode = 0;
  std::uint32_t Seconds = 0;
  std::vector<PaddingEntry> PaddingLens, PaddingGaps;

  tivane::platform::sync::SharedMutex RWLock;
  common::clock::TimePoint Expire GUARDED_BY(RWLock){};
  std::vector<std::uint8_t> PfsKey GUARDED_BY(RWLock);  // 64 bytes
  std::array<std::uint8_t, kTicketLen> Ticket GUARDED_BY(RWLock){};

 private:
  common::clock::Clock* clock_ = &common::clock::System();
  bool useAES_ = HasAESGCMHardware();
};

// The relay block's share of one key: a fresh X25519 public key or an
// ML-KEM-768 ciphertext, with the shared secret.
struct KeyShare {
  std::vector<std::uint8_t> share;
  std::vector<std::uint8_t> secret;
};
Result<KeyShare> ShareFor(std::span<const std::uint8_t> serverKey);
// X25519 of a private key and a peer's public key.
Result<std::array<std::uint8_t, 32>> X25519(std::span<const std::uint8_t, 32> priv,
                                            std::span<const std::uint8_t, 32> pub);
// A fresh X25519 pair: private, public.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> X25519Pair();

}  // namespace korrin::proxy::vless::encryption

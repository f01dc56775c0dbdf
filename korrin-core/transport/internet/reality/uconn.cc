/*
 * Dials the client side of a REALITY connection and carries its stream afterwards. UClient builds
 * a browser-like hello, SealSessionId hides an encrypted tag in its session id and returns the key
 * for it, and the handshake calls VerifyPeerCertificate, which uses that key to recognise the
 * gateway. A recognised gateway sets Verified and the connection is returned; a certificate that
 * merely passes the ordinary check leaves it false, and the connection goes to the spider while
 * the caller gets an error. AuthKey must therefore be set before the handshake starts. The stream
 * methods forward to client_, which is null until UClient creates it.
 */
#include "transport/internet/reality/uconn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "platform/crypto/mldsa65.h"
#include "platform/crypto/x25519.h"
#include "platform/sync/sync.h"
#include "platform/tls/aead.h"
#include "platform/tls/cert_fields.h"
#include "platform/tls/constants.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/presets.h"
#include "platform/tls/root_store.h"
#include "platform/tls/server_key_exchange.h"
#include "transport/internet/reality/config.h"
#include "transport/internet/reality/record_io.h"
#include "transport/internet/reality/spider.h"
#include "transport/internet/tls/fingerprint.h"

namespace korrin::transport::internet::reality {

namespace ptls = tivane::platform::tls;
namespace buf = common::buf;
using common::errors::New;

namespace {

// Text for people; SpiderTookOver goes by the error code, not by this wording.
constexpr std::string_view kSpiderTookOver = "REALITY: processed invalid connection";

// The core's version, sent in the session id.
constexpr uint8_t kVersion[3] = {26, 10, 31};

// Decimal values with spaces between, for the debug lines: the bytes 1 and 255 give "[1 255]".
std::string ByteList(ptls::ByteSpan b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

// The servers' static keys, each with its table: a client dials the same few
// servers again and again, and the table halves the cost of the agreement
// that opens every dial.
constexpr size_t kMaxServerKeyTables = 4;

// The key must be 32 bytes long, which SealSessionId checks before it calls. The shared pointer
// keeps a table alive for a dial that still uses it after the table was dropped from the list.
std::shared_ptr<const tivane::platform::crypto::x25519::FixedPoint> ServerKeyTable(ptls::ByteSpan key) {
  namespace x25519 = tivane::platform::crypto::x25519;
  // Never destroyed: a dial may still run while the process exits.
  static auto* const mu = new tivane::platform::sync::Mutex;
  static auto* const tables = new std::vector<std::shared_ptr<const x25519::FixedPoint>>;  // oldest first
  const auto same = [&](const auto& t) { return std::equal(key.begin(), key.end(), t->point().begin()); };
  {
    tivane::platform::sync::MutexLock lock(*mu);
    if (auto it = std::find_if(tables->begin(), tables->end(), same); it != tables->end()) return *it;
  }
  // Made outside the lock: a table takes about a millisecond.
  auto made = std::make_shared<const x25519::FixedPoint>(key.first<x25519::kKeySize>());
  tivane::platform::sync::MutexLock lock(*mu);
  // Looked up again because another dial may have added the same key while the lock was free;
  // without this the list could hold duplicates.
  if (auto it = std::find_if(tables->begin(), tables->end(), same); it != tables->end()) return *it;
  // A fifth key pushes out the table made first, however often that one is used.
  if (tables->size() == kMaxServerKeyTables) tables->erase(tables->begin());
  tables->push_back(made);
  return made;
}

uint32_t UnixNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace internal {

// The order of steps matters: the hello, with a zero session id in it, is authenticated by the
// seal, and only then is the sealed id written over the zeros. A receiver has to zero the id again
// to open it. Any change to the hello after this call would make the seal fail to open.
Result<std::array<uint8_t, 32>> SealSessionId(ptls::ClientHello& hello, const Config& config, uint32_t unix_time,
                                              std::string_view fingerprint_label, const std::string& local_addr) {
  if (hello.raw().size() < ptls::ClientHello::kSessionIdOffset) return New("REALITY: the built hello is too short");
  uint8_t id[32] = {};
  if (!hello.SetSessionId(id).ok()) return New("REALITY: the fingerprint's hello has no 32-byte session id");
  // Bytes 0 to 2 hold the version, byte 3 is zero, and bytes 4 to 7 hold the time, highest byte
  // first: 0x01020304 becomes 1, 2, 3, 4.
  uint8_t plain[32] = {kVersion[0], kVersion[1], kVersion[2], 0, static_cast<uint8_t>(unix_time >> 24),
                       static_cast<uint8_t>(unix_time >> 16), static_cast<uint8_t>(unix_time >> 8),
                       static_cast<uint8_t>(unix_time)};
  // Only the first 16 bytes of plain are sealed, so at most 8 bytes of the short id count. A
  // shorter one leaves zeros behind it.
  std::memcpy(plain + 8, config.short_id().data(), std::min<size_t>(config.short_id().size(), 24));
  if (config.show()) std::printf("REALITY localAddr: %s\thello.SessionId[:16]: %s\n", local_addr.c_str(), ByteList({plain, 16}).c_str());
  // Must come before the key agreement, which reads 32 bytes from this string whatever its length.
  if (config.public_key().size() != 32) {
    return New("REALITY: nil publicKey")->Base(New("X25519 public key of ", config.public_key().size(), " bytes"));
  }
  // A hello may carry its X25519 key on its own or as part of the hybrid share; either one serves,
  // and the separate one is preferred.
  auto priv = hello.X25519PrivateKey();
  if (!priv) priv = hello.HybridX25519PrivateKey();
  if (!priv) {
    return New("Current fingerprint ", std::string(fingerprint_label),
               " does not support TLS 1.3, REALITY handshake cannot establish.");
  }
  auto shared = ptls::X25519Agree(
      *priv, *ServerKeyTable({reinterpret_cast<const uint8_t*>(config.public_key().data()), 32}));
  if (!shared.ok()) return New("REALITY: nil sharedKey")->Base(FromTls(shared.err()));
  ptls::ByteSpan random = hello.random();
  // The 32-byte hello random is split: its first 20 bytes go into the key derivation here, the
  // last 12 are the nonce of the seal below. Both sides must split it the same way.
  ptls::Bytes key = ptls::HkdfExpand(EVP_sha256(), ptls::HkdfExtract(EVP_sha256(), random.first(20), *shared),
                                     ptls::ByteSpan(reinterpret_cast<const uint8_t*>("REALITY"), 7), 32);
  if (key.size() != 32) return New("REALITY: nil authKey")->Base(New("HKDF"));
  std::array<uint8_t, 32> auth{};
  std::copy(key.begin(), key.end(), auth.begin());
  auto aead = ptls::Aead::Create(ptls::AeadKind::kAes256Gcm, auth, ptls::Aead::Direction::kSeal);
  if (!aead.ok()) return New("REALITY: nil authKey")->Base(FromTls(aead.err()));
  if (config.show()) std::printf("REALITY localAddr: %s\tAEAD: AES-256-GCM\n", local_addr.c_str());
  // 16 bytes of plaintext and the 16-byte GCM tag fill the 32-byte session id exactly.
  uint8_t sealed[32];
  if (!aead->Seal(random.subspan(20, 12), hello.raw(), {plain, 16}, sealed).ok()) return New("REALITY: sealing failed");
  if (!hello.SetSessionId(sealed).ok()) return New("REALITY: patching the session id failed");
  return auth;
}

}  // namespace internal

error FromTls(const ptls::Error& e) { return tls::FromTLS(e, ""); }

// transport_ is built from the member raw_, since the parameter has been moved from by then; this
// relies on raw_ being declared before transport_.
UConn::UConn(std::shared_ptr<common::net::Conn> raw, Config cfg)
    : config(std::make_unique<const Config>(std::move(cfg))),
      raw_(std::move(raw)),
      transport_(raw_) {}

UConn::~UConn() = default;

io::IOResult UConn::Read(std::span<std::uint8_t> p) {
  auto r = client_->Read(p);
  if (r.ok()) return {*r, nullptr};
  return {0, FromTls(r.err())};
}

error UConn::WaitReadable() {
  ptls::Status s = client_->WaitReadable();
  return s.ok() ? nullptr : FromTls(s);
}

// Reports all bytes or none: a failure gives 0, not a partial count.
io::IOResult UConn::Write(std::span<const std::uint8_t> p) {
  ptls::Status s = client_->Write(p);
  if (s.ok()) return {p.size(), nullptr};
  return {0, FromTls(s)};
}

buf::ReadResult UConn::ReadMultiBuffer() { return ReadRecordsInto(*client_, FromTls); }

error UConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  return WriteRecordsFrom(*client_, std::move(mb), FromTls);
}

void UConn::SuppressCloseNotify() { suppress_close_notify_.store(true); }

// Without a TLS client, or once the alert is suppressed, only the raw connection is closed.
error UConn::Close() {
  if (suppress_close_notify_.load() || !client_) return raw_->Close();
  // A peer that does not take the alert cannot hold the close up for long.
  (void)raw_->SetWriteDeadline(common::clock::System().Now() + std::chrono::milliseconds(250));
  // The TLS close only shuts the socket down; it is closed here, once no
  // call of ours can still be inside it.
  ptls::Status s = client_->Close();
  // Runs even when the TLS close failed, so the socket is released either way; the TLS error is
  // then the one reported.
  error closed = raw_->Close();
  if (!s.ok()) return FromTls(s);
  return closed;
}

error UConn::CloseWrite() {
  if (!client_) return common::net::CloseWrite(raw_.get());
  // Sent even when Close is to send no alert: see Conn::CloseWrite.
  ptls::Status s = client_->CloseWrite();
  if (!s.ok()) return FromTls(s);
  return nullptr;
}

// The flag is set first, so that a later Close goes straight to the raw connection and sends no
// alert.
error UConn::Reset() {
  suppress_close_notify_.store(true);
  if (client_) client_->SuppressCloseNotify();
  return common::net::Reset(raw_.get());
}

std::optional<common::net::Address> UConn::HandshakeAddress() {
  if (!client_ || !client_->state().handshake_complete || ServerName.empty()) return std::nullopt;
  return common::net::ParseAddress(ServerName);
}

// A null result does not mean that the gateway was found: it is also returned when an ordinary
// certificate passes. The caller has to look at Verified to tell the two apart. The chain must
// hold at least one certificate.
error UConn::VerifyPeerCertificate(const ptls::PeerCertificates& chain) {
  if (config->show()) {
    std::printf("REALITY localAddr: %s\tis using X25519MLKEM768 for TLS' communication: %s\n", local_addr_.c_str(),
                client_->state().group == ptls::group::kX25519MlKem768 ? "true" : "false");
    std::printf("REALITY localAddr: %s\tis using ML-DSA-65 for cert's extra verification: %s\n",
                local_addr_.c_str(), config->mldsa65_verify().empty() ? "false" : "true");
  }
  // From the DER: parsing the certificate with libcrypto would cost more
  // than the rest of the check.
  auto leaf = ptls::ReadCertificateFields(chain.der[0]);
  if (leaf && ptls::IsEd25519Algorithm(leaf->spki_algorithm) && leaf->public_key.size() == 32) {
    // The gateway proves itself by putting an HMAC-SHA512 of the certificate's public key, keyed
    // with AuthKey, where the signature belongs. Both an Ed25519 signature and this digest take 64
    // bytes, so the field keeps its usual size.
    const ptls::Bytes digest = ptls::Hmac(EVP_sha512(), AuthKey, leaf->public_key);
    // The sizes are checked first because the comparison reads 64 bytes from both sides.
    if (leaf->signature.size() == 64 && digest.size() == 64 &&
        CRYPTO_memcmp(leaf->signature.data(), digest.data(), 64) == 0) {
      if (config->mldsa65_verify().empty()) {
        Verified = true;
        return nullptr;
      }
      // With an ML-DSA-65 key configured the HMAC alone is not enough. A missing extension or a
      // bad signature falls through to the ordinary check below and leaves Verified false.
      if (leaf->first_extension) {
        // The digest then also covers both hellos, as sent and as received.
        ptls::ByteSpan ch = client_->sent_client_hello(), sh = client_->server_hello();
        // The order is fixed, public key, then client hello, then server hello, as the signer must
        // have hashed the same bytes.
        ptls::Bytes signed_bytes(leaf->public_key.begin(), leaf->public_key.end());
        signed_bytes.insert(signed_bytes.end(), ch.begin(), ch.end());
        signed_bytes.insert(signed_bytes.end(), sh.begin(), sh.end());
        const ptls::Bytes full = ptls::Hmac(EVP_sha512(), AuthKey, signed_bytes);
        if (tivane::platform::crypto::MlDsa65Verify(
                {reinterpret_cast<const uint8_t*>(config->mldsa65_verify().data()),
                 config->mldsa65_verify().size()},
                full, *leaf->first_extension)) {
          Verified = true;
          return nullptr;
        }
      }
    }
  }
  auto roots = ptls::RootStore::System();  // read each time: this path is rare
  if (!roots.ok()) return FromTls(roots.err());
  // Passing here means a certificate the system's roots vouch for under this name. The handshake
  // then completes, and UClient treats the connection as a real site's.
  ptls::Status s = ptls::VerifyChain(chain, (*roots)->store(), ServerName, std::nullopt);
  if (!s.ok()) return FromTls(s);
  return nullptr;
}

// On failure a preconnect dial closes the connection itself, while any other dial leaves it open
// for the caller. The exception is the fallback error at the end, after which the connection
// belongs to the spider.
Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn, const Config& config,
                                       const Context& ctx, const common::net::Destination& destination) {
  const bool preconnect = common::session::IsPreconnect(ctx);
  auto fail = [&](error e) -> Result<std::shared_ptr<UConn>> {
    if (preconnect) (void)conn->Close();
    return e;
  };
  auto u = std::make_shared<UConn>(conn, config);
  u->local_addr_ = conn->LocalAddr().String();
  u->ServerName = config.server_name().empty() ? destination.Address.String() : config.server_name();
  // A TLS 1.2 answer cannot be the gateway, but it is a real site all the
  // same: it goes through the ordinary check and on to the spider.
  ptls::ClientConfig tls;
  // The gateway's certificate is recognised by its Ed25519 key, so that scheme has to be accepted
  // too.
  tls.extra_signature_schemes = {ptls::sig::kEd25519};
  // The gateway's certificate would not pass an ordinary chain check, so the callback decides, and
  // runs that check itself when the proof is absent.
  tls.verify.skip_chain_check = true;
  // A plain pointer, because the callback ends up inside client_, which this object owns; a shared
  // pointer would form a cycle and keep the connection alive for good.
  UConn* self = u.get();
  tls.verify.callback = [self](const ptls::PeerCertificates& chain) -> ptls::Status {
    error e = self->VerifyPeerCertificate(chain);
    if (e) return ptls::Error(ptls::Code::kUntrustedChain, e->Error());
    return ptls::Ok();
  };
  if (auto w = KeyLogWriterFromConfig(config)) tls.key_log = *w;
  const tls::Fingerprint* fp = tls::GetFingerprint(config.fingerprint());
  if (fp == nullptr) return fail(New("REALITY: failed to get fingerprint"));
  auto spec = tls::HelloSpecOf(*fp);
  if (!spec.ok()) return fail(spec.err());
  ptls::HelloOptions options;
  options.server_name = u->ServerName;
  auto hello = ptls::BuildClientHello(*spec, options);
  if (!hello.ok()) return fail(FromTls(hello.err()));
  // Comes after all other work on the hello, which is then moved into the client as it is.
  auto key = internal::SealSessionId(*hello, config, UnixNow(), fp->client + fp->version, u->local_addr_);
  if (!key.ok()) return fail(key.err());
  // Set before the handshake, whose certificate callback computes its HMACs with it.
  u->AuthKey = *key;
  u->client_ = std::make_unique<ptls::Client>(u->transport_, std::move(tls), std::move(*hello));
  ptls::Status s;
  {
    // The stop is tied to the context only within this block; once the handshake is over, the end
    // of ctx no longer reaches the connection through it.
    tls::ContextStop stop(ctx);
    ptls::HandshakeLimits limits;
    limits.stop = stop.token();
    if (auto d = ctx.Deadline()) limits.deadline = *d;
    s = u->client_->Handshake(limits);
  }
  if (!s.ok()) {
    // A cancelled or expired context also shows up as a TLS failure; its own error tells the
    // caller the real cause.
    if (ctx.Err()) return fail(ctx.Err());
    return fail(FromTls(s));
  }
  if (config.show()) {
    std::printf("REALITY localAddr: %s\tuConn.Verified: %s\n", u->local_addr_.c_str(), u->Verified ? "true" : "false");
  }
  if (u->Verified) {
    // The hellos and the settings served the certificate check; an idle
    // flow need not keep them.
    u->client_->ReleaseHellos();
    // From here on config is null, so nothing that runs on a verified connection may read it.
    u->config.reset();
    return u;
  }
  // A connection dialled in reserve gets no spider; it is closed at once.
  if (preconnect) return fail(New("REALITY: reserve authentication failed"));
  common::errors::LogError(ctx, "REALITY: received real certificate (potential MITM or redirection)");
  StartSpider(u);
  // Read from the caller's config, not the connection's. Settings 8 and 9 bound a wait in
  // milliseconds: 100 and 200 hold the error back by a time picked between them, and with fewer
  // than ten settings both bounds are 0.
  int64_t lo = config.spider_y_size() >= 10 ? config.spider_y(8) : 0;
  int64_t hi = config.spider_y_size() >= 10 ? config.spider_y(9) : 0;
  tivane::platform::sync::SleepFor(std::chrono::milliseconds(common::crypto::RandBetween(lo, hi)));
  return New(kSpiderTookOver)->WithCode(ErrorCode::kRealityFallback);
}

bool SpiderTookOver(const error& e) { return HasCode(e, ErrorCode::kRealityFallback); }

}  // namespace korrin::transport::internet::reality

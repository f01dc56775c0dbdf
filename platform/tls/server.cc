/*
 * Puts locking, state checks and key update handling around one ServerConnection, which does the
 * record work. The handshake holds both mutexes; afterwards a read holds read_mu and a write holds
 * write_mu, so one of each can run at once. The two sides meet in key_update_owed: a read that is
 * asked for new write keys sends the update itself when the write side is free, and otherwise
 * leaves the flag for the next write. Loading a certificate chain and key from PEM text stands
 * apart from the connection.
 */
#include "platform/tls/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_writer.h"
#include "platform/sync/sync.h"
#include "platform/tls/server_connection.h"

namespace tivane::platform::tls {

using internal::ServerConnection;

namespace internal {

// The line is the label, the client random and the secret, the last two in lower-case hex with one
// space between the parts. A byte 0xa7 becomes "a7". Each part adds a space after itself, so the
// last one is dropped before the line is handed on.
void ServerConnection::KeyLog(const char* label, ByteSpan secret) const {
  if (!config->key_log) return;
  static const char* d = "0123456789abcdef";
  std::string line = std::string(label) + " ";
  for (ByteSpan part : {ByteSpan(client_random), secret}) {
    for (uint8_t x : part) {
      line.push_back(d[x >> 4]);
      line.push_back(d[x & 15]);
    }
    line.push_back(' ');
  }
  line.pop_back();
  config->key_log(line);
}

// The KeyUpdate message goes out under the old key and only then is the next secret derived and
// installed; the other way round the client could not open it. The five bytes are the type, a
// three-byte length of 1 and a body of 0, which asks for no update in return, so the two ends do
// not answer each other forever.
Status ServerConnection::UpdateWriteKeyLocked() {
  static const uint8_t kUpdateNotRequested[5] = {hs::kKeyUpdate, 0, 0, 1, 0};
  Status s = records.WriteRecords(ContentType::kHandshake, kUpdateNotRequested);
  if (!s.ok()) return s;
  server_secret = NextTrafficSecret(suite->hash(), server_secret);
  return InstallWrite13(server_secret);
}

}  // namespace internal

Server::Server(Transport& transport, std::shared_ptr<const ServerConfig> config)
    : c_(std::make_unique<ServerConnection>(transport, std::move(config))) {}

Server::~Server() = default;

const ServerState& Server::state() const { return c_->state; }
ByteSpan Server::client_hello() const { return c_->client_hello; }
ByteSpan Server::server_hello() const { return c_->server_hello; }
RecordLayer& Server::records() { return c_->records; }

// A repeated call gives Ok after success and the stored error after a failure. Both mutexes are
// held for the whole run because the handshake reads and writes records and changes the keys of
// both directions.
Status Server::Handshake(const HandshakeLimits& limits) {
  if (c_->state.handshake_complete) return Ok();
  if (!c_->failed.ok()) return c_->failed;
  if (c_->handshake_started) return Error(Code::kInternal, "the handshake already ran");
  c_->handshake_started = true;
  sync::MutexLock read_lock(c_->read_mu);
  sync::MutexLock write_lock(c_->write_mu);
  Status s = internal::RunServerHandshake(*c_, limits);
  if (!s.ok()) c_->failed = s;
  return s;
}

namespace {

// After the handshake a client may only send KeyUpdate.
Status HandleClientHandshake(ServerConnection& c, const internal::HandshakeMessage& m)
    REQUIRES(c.read_mu) {
  if (m.type != hs::kKeyUpdate) {
    return Error(Code::kUnexpectedMessage, "post-handshake message of type " + std::to_string(m.type));
  }
  // Moves the read side to the client's next secret; the result says whether the client wants our
  // write key changed as well.
  auto requested = c.ApplyPeerKeyUpdate(m.body, c.client_secret);
  if (!requested.ok()) return requested.err();
  if (*requested) {
    // Must not wait here: a writer can hold write_mu while blocked in the transport, and if the
    // client reads nothing until we read, both ends would stall. When the lock is taken the flag
    // is set instead, and several requests before the next write then cost a single update.
    if (c.write_mu.try_lock()) {
      const bool open = !c.write_closed;
      Status s = open ? c.UpdateWriteKeyLocked() : Ok();
      c.write_mu.unlock();
      if (open) return s;
    }
    c.key_update_owed.store(true);
  }
  return Ok();
}

Status HandleClientAlert(ServerConnection& c, ByteSpan data) REQUIRES(c.read_mu) {
  return internal::PeerAlert(data, false, c.peer_closed);
}

}  // namespace

Result<size_t> Server::Read(std::span<uint8_t> out) {
  ServerConnection& c = *c_;
  sync::MutexLock lock(c.read_mu);
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Read before the handshake");
  return c.ReadApplication(
      out, c.failed,
      [&c](const internal::HandshakeMessage& m)
          REQUIRES(c.read_mu) { return HandleClientHandshake(c, m); },
      [&c](ByteSpan data) REQUIRES(c.read_mu) { return HandleClientAlert(c, data); });
}

Result<size_t> Server::ReadAvailable(PlaintextRoom& room) {
  ServerConnection& c = *c_;
  sync::MutexLock lock(c.read_mu);
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Read before the handshake");
  return c.ReadAvailable(
      room, c.failed,
      [&c](const internal::HandshakeMessage& m)
          REQUIRES(c.read_mu) { return HandleClientHandshake(c, m); },
      [&c](ByteSpan data) REQUIRES(c.read_mu) { return HandleClientAlert(c, data); });
}

namespace {

// What every application write checks first, under write_mu; an update the
// peer asked for goes out before the next record.
Status ReadyToWriteLocked(ServerConnection& c) REQUIRES(c.write_mu) {
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Write before the handshake");
  if (c.write_closed) return Error(Code::kClosed, "the connection is closed for writing");
  // The exchange tests and clears in one step, so a request that a reader stores at the same
  // moment is either taken now or kept for the next write.
  if (c.key_update_owed.exchange(false)) return c.UpdateWriteKeyLocked();
  return Ok();
}

}  // namespace

Status Server::Write(std::span<const uint8_t> data) {
  ServerConnection& c = *c_;
  sync::MutexLock lock(c.write_mu);
  if (Status s = ReadyToWriteLocked(c); !s.ok()) return s;
  return c.records.WriteRecords(ContentType::kApplicationData, data);
}

Status Server::WriteGathered(std::span<const ByteSpan> pieces) {
  ServerConnection& c = *c_;
  sync::MutexLock lock(c.write_mu);
  if (Status s = ReadyToWriteLocked(c); !s.ok()) return s;
  return c.records.WriteGathered(ContentType::kApplicationData, pieces, kMaxPlaintext);
}

// Does not go through ReadyToWriteLocked: an owed key update stays owed until the next application
// write, and this message goes out under the current key.
Status Server::WritePostHandshake(std::span<const uint8_t> message, size_t padding) {
  ServerConnection& c = *c_;
  sync::MutexLock lock(c.write_mu);
  if (!c.state.handshake_complete) return Error(Code::kInternal, "post-handshake message before the handshake");
  if (c.write_closed) return Error(Code::kClosed, "the connection is closed for writing");
  return c.records.WritePadded(ContentType::kHandshake, message, padding);
}

void Server::SuppressCloseNotify() { c_->suppress_close_notify.store(true); }

Status Server::Close() { return c_->Close(c_->state.handshake_complete); }

Status Server::CloseWrite() { return c_->CloseWrite(c_->state.handshake_complete); }

// Takes no mutex, so it can be called while a Read or Write is blocked holding its own.
void Server::Shutdown() { c_->transport.Shutdown(); }

std::vector<uint8_t> Server::TakePendingPlaintext() { return c_->TakePendingPlaintext(); }

std::vector<uint8_t> Server::TakeBufferedRecords() { return c_->TakeBufferedRecords(); }

Result<ServerCertificate> LoadServerCertificate(std::string_view chain_pem, std::string_view key_pem) {
  ServerCertificate out;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
  // Certificates are kept in text order, so the text must start with the leaf. The loop ends on
  // null, which leaves an entry in OpenSSL's error queue even at the plain end of the text; the
  // clear after it keeps later calls on this thread from picking it up.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(x);
    // The first call only measures the DER; the second writes it and advances the pointer it is
    // given, hence the separate p.
    int len = i2d_X509(x, nullptr);
    Bytes der(static_cast<size_t>(len));
    uint8_t* p = der.data();
    i2d_X509(x, &p);
    out.chain.push_back(std::move(der));
  }
  ERR_clear_error();
  if (out.chain.empty()) return Error(Code::kConfig, "no certificate in the chain text");
  std::unique_ptr<BIO, int (*)(BIO*)> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return Error(Code::kConfig, "the private key text does not parse");
  // Copies of the ServerCertificate share this key, and the last one to go frees it.
  out.key.reset(key, EVP_PKEY_free);
  return out;
}

}  // namespace tivane::platform::tls

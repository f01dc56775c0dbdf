/*
 * Runs a TLS client connection by forwarding to one shared Connection object, adding the locking
 * and state checks around it. Handshake must succeed before application data can flow; it holds
 * both mutexes, while afterwards reads take read_mu and writes take write_mu, so the two
 * directions run in parallel. Handshake messages that arrive during a read are handled there, and
 * a key update the peer requests is answered at once or left as a flag for the next write.
 */
#include "platform/tls/client.h"

#include <algorithm>
#include <cstring>

#include "platform/sync/sync.h"
#include "platform/tls/connection.h"

namespace tivane::platform::tls {

using internal::Connection;

Client::Client(Transport& transport, ClientConfig config, ClientHello hello)
    : c_(std::make_unique<Connection>(transport, std::move(config), std::move(hello))) {}

// Defined here because the header only forward-declares Connection, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

ClientHello& Client::hello() {
  if (!c_->hello) c_->hello = std::make_unique<ClientHello>();  // released: an empty one
  return *c_->hello;
}
const ConnectionState& Client::state() const { return c_->state; }
ByteSpan Client::server_hello() const { return c_->server_hello; }
ByteSpan Client::sent_client_hello() const { return c_->sent_hello; }
void Client::ReleaseHellos() {
  // Swapping with a temporary gives the memory back, where clear() would keep the capacity. Spans
  // and hello references handed out earlier dangle after this call.
  Bytes().swap(c_->sent_hello);
  Bytes().swap(c_->server_hello);
  c_->hello.reset();  // its template too: a dozen small vectors
  c_->config.reset();
}
size_t Client::tickets_received() const { return c_->tickets; }
RecordLayer& Client::records() { return c_->records; }

Status Client::Handshake(const HandshakeLimits& limits) {
  if (c_->state.handshake_complete) return Ok();
  if (!c_->failed.ok()) return c_->failed;
  // A connection runs one handshake. The null checks also catch a call after ReleaseHellos, even
  // if hello() has since created an empty replacement, because config stays null.
  if (!c_->sent_hello.empty() || !c_->hello || !c_->config)
    return Error(Code::kInternal, "the handshake already ran");
  // Both locks are held throughout, so no Read or Write can slip in between handshake records. The
  // order is read_mu, then write_mu.
  sync::MutexLock read_lock(c_->read_mu);
  sync::MutexLock write_lock(c_->write_mu);
  Status s = internal::RunHandshake(*c_, limits);
  // The error is kept: a later Handshake returns it again, and the reads are handed it too.
  if (!s.ok()) c_->failed = s;
  if (s.ok()) {
    c_->hello->DropSecrets();
    c_->records.EndFlight();
  }
  return s;
}

namespace {

// One post-handshake message: tickets are counted, key updates applied.
Status HandlePostHandshake(Connection& c, const internal::HandshakeMessage& m) REQUIRES(c.read_mu) {
  if (c.state.version != kTls13) {
    return Error(Code::kUnexpectedMessage, "renegotiation is not supported");
  }
  switch (m.type) {
    case hs::kNewSessionTicket: {
      // Parsed although it is dropped, so a malformed ticket still ends in an error.
      auto t = ParseNewSessionTicket(m.body);
      if (!t.ok()) return t.err();
      ++c.tickets;  // no resumption: counted, not kept
      c.key_updates_in_row = 0;
      return Ok();
    }
    case hs::kKeyUpdate: {
      auto requested = c.ApplyPeerKeyUpdate(m.body, c.server_secret);
      if (!requested.ok()) return requested.err();
      if (*requested) {
        // Answered before our next write; now if no write is in progress.
        if (c.write_mu.try_lock()) {
          // Only try_lock is used, since waiting for a writer blocked on the transport would stop
          // this side reading. The false argument asks for no update in return; otherwise two
          // peers could keep answering each other.
          const bool open = !c.write_closed;
          Status s = open ? c.UpdateWriteKeyLocked(false) : Ok();
          c.write_mu.unlock();
          if (open) return s;
        }
        // A flag rather than a count: several requests that arrive during one long write are met
        // by a single update.
        c.key_update_owed.store(true);
      }
      return Ok();
    }
    default:
      return Error(Code::kUnexpectedMessage, "post-handshake message of type " + std::to_string(m.type));
  }
}

// TLS 1.2 peers may send warnings (no_renegotiation) that do not end the connection.
Status HandleAlert(Connection& c, ByteSpan data) REQUIRES(c.read_mu) {
  return internal::PeerAlert(data, c.state.version == kTls12, c.peer_closed);
}

}  // namespace

Result<size_t> Client::Read(std::span<uint8_t> out) {
  Connection& c = *c_;
  sync::MutexLock lock(c.read_mu);
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Read before the handshake");
  return c.ReadApplication(
      out, c.failed,
      [&c](const internal::HandshakeMessage& m)
          REQUIRES(c.read_mu) { return HandlePostHandshake(c, m); },
      [&c](ByteSpan data) REQUIRES(c.read_mu) { return HandleAlert(c, data); });
}

Result<size_t> Client::ReadAvailable(PlaintextRoom& room) {
  Connection& c = *c_;
  sync::MutexLock lock(c.read_mu);
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Read before the handshake");
  return c.ReadAvailable(
      room, c.failed,
      [&c](const internal::HandshakeMessage& m)
          REQUIRES(c.read_mu) { return HandlePostHandshake(c, m); },
      [&c](ByteSpan data) REQUIRES(c.read_mu) { return HandleAlert(c, data); });
}

Status Client::WaitReadable() {
  Connection& c = *c_;
  {
    sync::MutexLock lock(c.read_mu);
    // Any of these means a Read has something to report without waiting. For example, pending_at
    // 10 with 16 bytes in pending leaves 6 to deliver.
    if (!c.state.handshake_complete || !c.failed.ok() || c.peer_closed ||
        c.pending_at < c.pending.size() || !c.records.buffered_input().empty())
      return Ok();
  }
  // The lock is released by now, so a long wait does not hold read_mu.
  return c.records.WaitReadable();
}

namespace {

// What every application write checks first, under write_mu.
Status WritableLocked(const Connection& c) REQUIRES(c.write_mu) {
  if (!c.state.handshake_complete) return Error(Code::kInternal, "Write before the handshake");
  if (c.write_closed) return Error(Code::kClosed, "the connection is closed for writing");
  return Ok();
}

}  // namespace

Status Client::Write(std::span<const uint8_t> data) {
  Connection& c = *c_;
  sync::MutexLock lock(c.write_mu);
  if (Status s = WritableLocked(c); !s.ok()) return s;
  // With a write_limit of 16384, 40000 bytes go out as 16384, 16384 and 7232. An error may
  // therefore come after earlier parts were sent, and empty data sends nothing.
  while (!data.empty()) {
    // An update the peer asked for goes out before our next record.
    if (c.key_update_owed.exchange(false)) {
      Status s = c.UpdateWriteKeyLocked(false);
      if (!s.ok()) return s;
    }
    size_t n = std::min(data.size(), c.write_limit);
    Status s = c.records.WriteRecords(ContentType::kApplicationData, data.first(n));
    if (!s.ok()) return s;
    data = data.subspan(n);
  }
  return Ok();
}

Status Client::WriteGathered(std::span<const ByteSpan> pieces) {
  Connection& c = *c_;
  sync::MutexLock lock(c.write_mu);
  if (Status s = WritableLocked(c); !s.ok()) return s;
  // Checked once, as all the pieces leave in one transport write. The exchange reads and clears
  // the flag in one step, so a request set at the same moment is not lost.
  if (c.key_update_owed.exchange(false)) {
    Status s = c.UpdateWriteKeyLocked(false);
    if (!s.ok()) return s;
  }
  return c.records.WriteGathered(ContentType::kApplicationData, pieces, c.write_limit);
}

Status Client::SendKeyUpdate(bool request_peer) {
  sync::MutexLock lock(c_->write_mu);
  if (!c_->state.handshake_complete || c_->state.version != kTls13) {
    return Error(Code::kInternal, "KeyUpdate needs a TLS 1.3 connection");
  }
  if (c_->write_closed) return Error(Code::kClosed, "the connection is closed for writing");
  // This update also answers any request still owed, so the flag is cleared to avoid a second one.
  c_->key_update_owed.store(false);
  return c_->UpdateWriteKeyLocked(request_peer);
}

void Client::SuppressCloseNotify() { c_->suppress_close_notify.store(true); }

Status Client::Close() { return c_->Close(c_->state.handshake_complete); }

Status Client::CloseWrite() { return c_->CloseWrite(c_->state.handshake_complete); }

// Takes no mutex, because the call it has to wake may be blocked while holding one.
void Client::Shutdown() { c_->transport.Shutdown(); }

std::vector<uint8_t> Client::TakePendingPlaintext() { return c_->TakePendingPlaintext(); }

std::vector<uint8_t> Client::TakeBufferedRecords() { return c_->TakeBufferedRecords(); }

}  // namespace tivane::platform::tls

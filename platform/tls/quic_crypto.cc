#include "platform/tls/quic_crypto.h"

#include "platform/tls/connection.h"
#include "platform/tls/handshake.h"
#include "platform/tls/server_connection.h"
#include "platform/tls/server_handshake.h"

namespace tivane::platform::tls {
namespace internal {
namespace {

// Under QUIC nothing reads or writes a byte stream; the record layer only
// needs something to point at.
class NoTransport final : public Transport {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Error(Code::kClosed, "no transport under QUIC"); }
  Status Write(std::span<const uint8_t>) override { return Error(Code::kClosed, "no transport under QUIC"); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }
};

// Queues CRYPTO bytes for the level they came at; bytes at a level the
// handshake has left are an error, and after the handshake (tickets, which
// we do not use) they are dropped.
Status Queue(RecordStream& s, bool done, QuicLevel level, ByteSpan data) {
  int l = static_cast<int>(level);
  if (l < 0 || l > 2) return Error(Code::kInternal, "unknown QUIC level");
  if (done) return Ok();
  if (l < s.quic_read) return Error(Code::kUnexpectedMessage, "CRYPTO data at a level already left");
  s.quic_in[l].insert(s.quic_in[l].end(), data.begin(), data.end());
  return Ok();
}

// A stall for more bytes is not a failure; anything else ends the handshake.
Status Settle(Status s, Status& failed) {
  if (s.code() == Code::kWouldBlock) return Ok();
  if (!s.ok()) failed = s;
  return s;
}

}  // namespace

struct QuicClientState {
  QuicClientState(ClientConfig config, ClientHello hello, QuicCrypto& sink)
      : c(transport, std::move(config), std::move(hello)), h(c) {
    c.quic = &sink;
    c.config->min_version = kTls13;
    c.config->max_version = kTls13;
  }
  NoTransport transport;
  Connection c;
  Handshaker h;
  Status failed;
  bool started = false;
};

struct QuicServerState {
  QuicServerState(std::shared_ptr<const ServerConfig> config, Bytes params, QuicCrypto& sink)
      : c(transport, std::move(config)), h(c) {
    c.quic = &sink;
    c.quic_own_parameters = std::move(params);
  }
  NoTransport transport;
  ServerConnection c;
  ServerHandshaker h;
  Status failed;
};

}  // namespace internal

QuicClientHandshake::QuicClientHandshake(ClientConfig config, ClientHello hello, QuicCrypto& sink)
    : s_(std::make_unique<internal::QuicClientState>(std::move(config), std::move(hello), sink)) {}
QuicClientHandshake::~QuicClientHandshake() = default;

Status QuicClientHandshake::Start() {
  if (s_->started) return Error(Code::kInternal, "the handshake has started already");
  if (!s_->c.hello->session_id().empty())
    return Error(Code::kConfig, "a QUIC hello carries no session id");
  s_->started = true;
  return internal::Settle(s_->h.Run({}), s_->failed);
}

Status QuicClientHandshake::Receive(QuicLevel level, ByteSpan data) {
  if (!s_->failed.ok()) return s_->failed;
  if (!s_->started) return Error(Code::kInternal, "CRYPTO data before the handshake started");
  Status q = internal::Queue(s_->c, complete(), level, data);
  if (!q.ok()) {
    (void)s_->c.SendAlert(q.alert());
    s_->failed = q;
    return q;
  }
  if (complete()) return Ok();
  return internal::Settle(s_->h.Run({}), s_->failed);
}

bool QuicClientHandshake::complete() const { return s_->c.state.handshake_complete; }
const ConnectionState& QuicClientHandshake::state() const { return s_->c.state; }
const Bytes& QuicClientHandshake::peer_transport_parameters() const { return s_->c.quic_peer_parameters; }

QuicServerHandshake::QuicServerHandshake(std::shared_ptr<const ServerConfig> config, Bytes params, QuicCrypto& sink)
    : s_(std::make_unique<internal::QuicServerState>(std::move(config), std::move(params), sink)) {}
QuicServerHandshake::~QuicServerHandshake() = default;

Status QuicServerHandshake::Receive(QuicLevel level, ByteSpan data) {
  if (!s_->failed.ok()) return s_->failed;
  Status q = internal::Queue(s_->c, complete(), level, data);
  if (!q.ok()) {
    (void)s_->c.SendAlert(q.alert());
    s_->failed = q;
    return q;
  }
  if (complete()) return Ok();
  return internal::Settle(s_->h.Run({}), s_->failed);
}

bool QuicServerHandshake::complete() const { return s_->c.state.handshake_complete; }
const ServerState& QuicServerHandshake::state() const { return s_->c.state; }
const Bytes& QuicServerHandshake::peer_transport_parameters() const { return s_->c.quic_peer_parameters; }
void QuicServerHandshake::SetOwnTransportParameters(Bytes parameters) { s_->c.quic_own_parameters = std::move(parameters); }

}  // namespace tivane::platform::tls

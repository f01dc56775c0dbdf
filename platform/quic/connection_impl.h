#pragma once

// Internals shared by the connection, the loop and HTTP/3 (not for callers).

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/quic/congestion_adapter.h"
#include "platform/quic/connection.h"
#include "platform/sync/condvar.h"
#include "platform/tls/quic_crypto.h"

namespace tivane::platform::quic {

uint64_t NowNs();

struct Stream {
  Bytes rx;
  size_t rx_at = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  std::deque<Bytes> tx;
  uint64_t tx_front = 0;  // stream offset of tx.front()[0]
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  bool fin_queued = false, fin_sent = false, blocked = false, closed = false;
  bool ended = false;       // ngtcp2 closed it: both directions are over
  bool released = false;    // its user is done with it (ReleaseStream)
  bool http3 = false;       // owned by nghttp3
  bool classified = false;  // a server's client stream: HTTP/3 or raw decided
  Bytes held;               // its first bytes until then
};

struct Exchange {  // one HTTP/3 request and its response
  HttpRequest request;
  HttpResponse response;
  size_t body_at = 0;
  bool done = false;
  Status failed;
  // The server's answer: its body in pieces, handed to nghttp3 from `handed`
  // on and kept until acknowledged.
  std::deque<Bytes> out;
  size_t handed = 0;
  uint64_t acked = 0;                                   // acknowledged bytes of out.front()
  uint64_t queued = 0;                                  // bytes in out
  bool answered = false, eof = false, waiting = false;  // waiting: nghttp3 was told to wait
};

struct Loop;

struct Connection::Impl final : tls::QuicCrypto {
  Loop* loop = nullptr;
  std::shared_ptr<Loop> loop_keep;  // Loop drops its connections when its thread ends
  std::weak_ptr<Connection> owner;
  std::weak_ptr<Impl> self;
  ngtcp2_conn* conn = nullptr;
  bool server = false;
  Settings settings;
  Address local_addr, remote_addr;
  ngtcp2_path_storage ps{};

  std::unique_ptr<tls::QuicClientHandshake> client_hs;
  std::unique_ptr<tls::QuicServerHandshake> server_hs;
  ClientOptions client_options;
  bool handshake_done = false;
  bool peer_params_set = false;
  Bytes sent_hello;
  std::string alpn;

  std::map<int64_t, Stream> streams;
  std::deque<int64_t> incoming;
  std::deque<Bytes> dgram_out, dgram_in;
  std::vector<ngtcp2_cid> cids;  // ours, registered with the loop

  nghttp3_conn* h3 = nullptr;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges;

  std::unique_ptr<CongestionAdapter> cc;
  std::unique_ptr<CongestionControl> pending_cc;

  bool closing = false;  // CONNECTION_CLOSE sent or received
  bool done = false;     // nothing more happens; the loop drops it
  uint64_t drain_until = 0;
  Status err;

  ~Impl() override;

  // tls::QuicCrypto
  Status WriteCrypto(tls::QuicLevel level, tls::ByteSpan data) override;
  Status SetReadSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) override;
  Status SetWriteSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) override;
  void Alert(uint8_t description) override;

  // Loop side (mutex held).
  void OnPacket(const Address& from, const uint8_t* data, size_t len);
  void OnExpiry();
  void WriteOut();
  uint64_t Expiry() const;
  void Fail(Status why);
  void CloseLocked(uint64_t code, const std::string& reason);
  Status SetupHttp3();
  void HandshakeFinished();
  int FeedHttp3(int64_t id, const uint8_t* data, size_t len, bool fin);
  void SendPacket(const uint8_t* data, size_t len);
  void ApplyPendingCc();
};

struct Loop : std::enable_shared_from_this<Loop> {
  std::recursive_mutex mu;
  sync::CondVar cv;  // a fiber waiting here leaves its worker to the others
  int fd = -1;
  int wake = -1;
  bool server = false;
  ServerOptions options;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Connection::Impl>> by_cid;
  std::vector<std::shared_ptr<Connection::Impl>> conns;
  std::deque<std::shared_ptr<Connection>> accepted;
  std::thread thread;
  // With a conduit in place of fd: its reader and what it brought.
  std::shared_ptr<PacketConduit> conduit;
  std::thread reader;
  bool conduit_closed = false;  // touched by Stop's callers only
  std::mutex inbox_mu;
  std::deque<std::pair<Address, Bytes>> inbox;  // guarded by inbox_mu
  uint64_t resets_window = 0;  // the second the count below belongs to
  int resets_sent = 0;

  ~Loop();
  void Wake();
  void Run();
  void Read();  // the conduit's reader
  void Stop();
  void Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len);
  void Deliver(const Address& from, const uint8_t* data, size_t len);
  void Register(const ngtcp2_cid& cid, const std::shared_ptr<Connection::Impl>& c);
  void Unregister(const ngtcp2_cid& cid);
  void Accept(const Address& local, const Address& from, const uint8_t* data, size_t len);
  void SendStatelessReset(const Address& to, const ngtcp2_cid& dcid, size_t received);
};

std::string CidKey(const ngtcp2_cid& cid);
// The reset token of one of our connection IDs: derived from the key, or
// random without one.
void ResetToken(const Bytes& key, const ngtcp2_cid& cid, uint8_t* token);
void FillCallbacks(ngtcp2_callbacks& cb, bool server);
void ApplySettings(const Settings& s, ngtcp2_settings& settings, ngtcp2_transport_params& params, bool server);

}  // namespace tivane::platform::quic

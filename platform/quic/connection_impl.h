#pragma once

// Internals shared by the connection, the loop and HTTP/3 (not for callers).

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <deque>
#include <thread>

#include "platform/quic/congestion_adapter.h"
#include "platform/quic/connection.h"
#include "platform/sync/condvar.h"
#include "platform/sync/mutex.h"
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

struct Loop : std::enable_shared_from_this<Loop> {
  // Over the loop's connections and all they hold; the loop thread keeps it
  // while it works and gives it up to poll and to run the server's handlers.
  sync::Mutex mu;
  sync::CondVar cv;  // a fiber waiting here leaves its worker to the others
  int fd = -1;
  int wake = -1;
  bool server = false;
  ServerOptions options;  // set before the thread starts
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<Connection::Impl>> by_cid GUARDED_BY(mu);
  std::vector<std::shared_ptr<Connection::Impl>> conns GUARDED_BY(mu);
  std::deque<std::shared_ptr<Connection>> accepted GUARDED_BY(mu);
  std::thread thread;
  // Set by the loop thread as it starts: Stop tells from it whether it is called there.
  std::atomic<std::thread::id> running_on{};
  // Stop's callers off the loop thread, one at a time: one joins, the others
  // find the threads joined.
  sync::ThreadMutex stop_mu;
  // With a conduit in place of fd: its reader and what it brought.
  std::shared_ptr<PacketConduit> conduit;
  std::thread reader;
  bool conduit_closed GUARDED_BY(stop_mu) = false;
  // Not mu, which the loop holds while it works: the reader only queues.
  sync::ThreadMutex inbox_mu;
  std::deque<std::pair<Address, Bytes>> inbox GUARDED_BY(inbox_mu);
  uint64_t resets_window GUARDED_BY(mu) = 0;  // the second the count below belongs to
  int resets_sent GUARDED_BY(mu) = 0;

  // Never on the loop thread: whoever lets go of the loop there (Stop) hands
  // a reference to the joiner, which lets go only once the thread has ended.
  ~Loop();
  void Wake();
  void Run() EXCLUDES(mu);
  void Read() EXCLUDES(inbox_mu);  // the conduit's reader
  // Ends the loop and joins its threads. Called on the loop thread (a
  // server's handler closing its listener), it leaves the join to the
  // joiner thread and returns at once.
  void Stop() EXCLUDES(mu, stop_mu);
  void Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len);
  void Deliver(const Address& from, const uint8_t* data, size_t len) REQUIRES(mu);
  void Register(const ngtcp2_cid& cid, const std::shared_ptr<Connection::Impl>& c) REQUIRES(mu);
  void Unregister(const ngtcp2_cid& cid) REQUIRES(mu);
  void Accept(const Address& local, const Address& from, const uint8_t* data, size_t len)
      REQUIRES(mu);
  void SendStatelessReset(const Address& to, const ngtcp2_cid& dcid, size_t received) REQUIRES(mu);
  // Hands the requests that arrived to the server's handler with mu given up,
  // so that the handler may call the connection and its responder.
  void ServeRequests() REQUIRES(mu);
};

struct Connection::Impl final : tls::QuicCrypto {
  Loop* loop = nullptr;
  std::shared_ptr<Loop> loop_keep;  // Loop drops its connections when its thread ends
  std::weak_ptr<Connection> owner GUARDED_BY(loop->mu);
  std::weak_ptr<Impl> self;
  ngtcp2_conn* conn = nullptr;  // made before the loop sees it; called under loop->mu only
  bool server = false;
  Settings settings;
  Address local_addr, remote_addr;
  ngtcp2_path_storage ps{};

  std::unique_ptr<tls::QuicClientHandshake> client_hs;
  std::unique_ptr<tls::QuicServerHandshake> server_hs;
  ClientOptions client_options;
  bool handshake_done GUARDED_BY(loop->mu) = false;
  bool peer_params_set = false;
  Bytes sent_hello GUARDED_BY(loop->mu);
  std::string alpn GUARDED_BY(loop->mu);

  std::map<int64_t, Stream> streams GUARDED_BY(loop->mu);
  std::deque<int64_t> incoming GUARDED_BY(loop->mu);
  std::deque<Bytes> dgram_out GUARDED_BY(loop->mu), dgram_in GUARDED_BY(loop->mu);
  std::vector<ngtcp2_cid> cids GUARDED_BY(loop->mu);  // ours, registered with the loop

  nghttp3_conn* h3 GUARDED_BY(loop->mu) = nullptr;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges GUARDED_BY(loop->mu);
  // A server's requests whose stream ended, for Loop::ServeRequests.
  std::vector<std::pair<int64_t, std::shared_ptr<Exchange>>> requests GUARDED_BY(loop->mu);

  std::unique_ptr<CongestionAdapter> cc GUARDED_BY(loop->mu);
  std::unique_ptr<CongestionControl> pending_cc GUARDED_BY(loop->mu);

  bool closing GUARDED_BY(loop->mu) = false;  // CONNECTION_CLOSE sent or received
  bool done GUARDED_BY(loop->mu) = false;     // nothing more happens; the loop drops it
  uint64_t drain_until GUARDED_BY(loop->mu) = 0;
  Status err GUARDED_BY(loop->mu);

  ~Impl() override;

  // tls::QuicCrypto, called from within ngtcp2 (loop->mu held)
  Status WriteCrypto(tls::QuicLevel level, tls::ByteSpan data) override;
  Status SetReadSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) override;
  Status SetWriteSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) override;
  void Alert(uint8_t description) override;

  // Loop side.
  void OnPacket(const Address& from, const uint8_t* data, size_t len) REQUIRES(loop->mu);
  void OnExpiry() REQUIRES(loop->mu);
  void WriteOut() REQUIRES(loop->mu);
  uint64_t Expiry() const REQUIRES(loop->mu);
  void Fail(Status why) REQUIRES(loop->mu);
  void CloseLocked(uint64_t code, const std::string& reason) REQUIRES(loop->mu);
  Status SetupHttp3() REQUIRES(loop->mu);
  void HandshakeFinished() REQUIRES(loop->mu);
  int FeedHttp3(int64_t id, const uint8_t* data, size_t len, bool fin) REQUIRES(loop->mu);
  void SendPacket(const uint8_t* data, size_t len);
  void ApplyPendingCc() REQUIRES(loop->mu);
  size_t MaxDatagramPayloadLocked() const REQUIRES(loop->mu);
  // The error a caller gets once the connection has ended.
  Status ClosedError() const REQUIRES(loop->mu);
};

// Every connection of a loop is held under the loop's mu: says so to the analysis.
inline void Ours([[maybe_unused]] const Loop& loop, [[maybe_unused]] const Connection::Impl& c)
    REQUIRES(loop.mu) ASSERT_CAPABILITY(c.loop->mu) {}

// A caller's wait on the loop's condition until its own condition holds,
// which it tests before each wait: while (!ready && wait.Again(lk, c)) {}
class ConnectionWait {
 public:
  explicit ConnectionWait(Deadline d) : deadline_(d) {}
  // False once the connection has ended or the deadline has passed; why() says which.
  bool Again(sync::MutexLock& lk, const Connection::Impl& c) REQUIRES(c.loop->mu);
  const Status& why() const { return why_; }

 private:
  Deadline deadline_;
  bool timed_out_ = false;
  Status why_;
};

// Random bytes from OpenSSL (zeros should it have none), and a random connection ID.
void Random(uint8_t* dest, size_t len);
ngtcp2_cid RandomCid(size_t len);
std::string CidKey(const ngtcp2_cid& cid);
// The reset token of one of our connection IDs: derived from the key, or
// random without one.
void ResetToken(const Bytes& key, const ngtcp2_cid& cid, uint8_t* token);
void FillCallbacks(ngtcp2_callbacks& cb, bool server);
void ApplySettings(const Settings& s, ngtcp2_settings& settings, ngtcp2_transport_params& params, bool server);

}  // namespace tivane::platform::quic

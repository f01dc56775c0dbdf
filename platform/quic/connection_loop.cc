// The loop's side of a connection: packets in and out, timers, the close,
// and the loop thread that drives every connection of one socket.

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "platform/quic/connection_impl.h"
#include "platform/quic/protection.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::quic {

namespace {

// Drives the connections of one socket or conduit from a single thread. Run lets each connection
// write, sleeps until a packet, a timer or a wake, hands arrivals through Deliver to OnPacket,
// then runs the timers and forgets connections that are done. TLS calls back into the connection
// to install keys and queue handshake bytes. Connection state is guarded by the loop's mu, which
// Run gives up only to poll, to serve requests and to let go of connections at its end. A
// connection ends in two steps: closing stops its writes, done lets the loop drop it.
constexpr size_t kMaxPacket = 1500;
// Short headers carry no length: every connection ID our server issues has this one.
constexpr size_t kServerCidLength = 16;

ngtcp2_crypto_level LevelOf(tls::QuicLevel l) {
  switch (l) {
    case tls::QuicLevel::kInitial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls::QuicLevel::kHandshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls::QuicLevel::kApplication:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  // Reached only by a value outside the enumeration.
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

}  // namespace

// nghttp3's state goes first, while the QUIC connection it was used with still exists.
Connection::Impl::~Impl() {
  if (h3 != nullptr) nghttp3_conn_del(h3);
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

// Only queues the bytes inside ngtcp2; they leave with a later packet, normally in the next
// WriteOut.
Status Connection::Impl::WriteCrypto(tls::QuicLevel level, tls::ByteSpan data) {
  int rv = ngtcp2_conn_submit_crypto_data(conn, LevelOf(level), data.data(), data.size());
  return rv == 0 ? tls::Ok()
                 : Error(tls::Code::kInternal,
                         std::string("submitting CRYPTO data: ") + ngtcp2_strerror(rv));
}

Status Connection::Impl::SetReadSecret(tls::QuicLevel level, const tls::CipherSuite& suite,
                                       tls::ByteSpan secret) {
  // The peer's transport parameters are known by the time its keys are:
  // the server's came in EncryptedExtensions, the client's in its hello.
  bool need_params =
      server ? level == tls::QuicLevel::kHandshake : level == tls::QuicLevel::kApplication;
  // The parameters are decoded once, by whichever of the two secret setters gets there first, and
  // before the keys of that level go in. A malformed set fails the handshake as an illegal
  // parameter.
  if (need_params && !peer_params_set) {
    const Bytes& p =
        server ? server_hs->peer_transport_parameters() : client_hs->peer_transport_parameters();
    int rv = ngtcp2_conn_decode_remote_transport_params(conn, p.data(), p.size());
    if (rv != 0)
      return Error(tls::Code::kIllegalParameter,
                   std::string("the peer's transport parameters: ") + ngtcp2_strerror(rv));
    peer_params_set = true;
  }
  int rv = InstallSecret(conn, LevelOf(level), true, suite, secret);
  return rv == 0 ? tls::Ok() : Error(tls::Code::kInternal, "installing keys failed");
}

Status Connection::Impl::SetWriteSecret(tls::QuicLevel level, const tls::CipherSuite& suite,
                                        tls::ByteSpan secret) {
  // A server's write secret for the handshake level may come before its read secret, so the
  // client's parameters are decoded here too. Our own are then encoded again and replace the ones
  // Accept gave the handshake object, in time for the message that carries them.
  if (server && level == tls::QuicLevel::kHandshake && !peer_params_set) {
    const Bytes& p = server_hs->peer_transport_parameters();
    int rv = ngtcp2_conn_decode_remote_transport_params(conn, p.data(), p.size());
    if (rv != 0)
      return Error(tls::Code::kIllegalParameter,
                   std::string("the peer's transport parameters: ") + ngtcp2_strerror(rv));
    peer_params_set = true;
    uint8_t tp[512];
    ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, tp, sizeof tp);
    if (n < 0) return Error(tls::Code::kInternal, "encoding our transport parameters failed");
    server_hs->SetOwnTransportParameters(Bytes(tp, tp + n));
  }
  int rv = InstallSecret(conn, LevelOf(level), false, suite, secret);
  return rv == 0 ? tls::Ok() : Error(tls::Code::kInternal, "installing keys failed");
}

// Only remembered by ngtcp2: when the handshake then fails, OnPacket reads the alert back and puts
// it into the close packet.
void Connection::Impl::Alert(uint8_t description) { ngtcp2_conn_set_tls_alert(conn, description); }

// Called from OnRecvCrypto, once. A server's connection becomes visible to its user only here,
// through accepted, and only if HTTP/3 setup did not fail.
void Connection::Impl::HandshakeFinished() {
  handshake_done = true;
  alpn = server ? server_hs->state().alpn : client_hs->state().alpn;
  ngtcp2_conn_handshake_completed(conn);
  if (alpn == "h3") {
    Status s = SetupHttp3();
    // Not reported from here: OnRecvCrypto tests err right after and fails the callback, which
    // closes the connection.
    if (!s.ok()) err = s;
  }
  if (server && err.ok()) {
    // The public object needs a shared pointer to this connection, which the map holds under our
    // first ID.
    auto self = loop->by_cid.find(CidKey(cids.front()));
    if (self != loop->by_cid.end()) {
      auto pub = std::make_shared<Connection>(self->second);
      // owner is a weak reference, so the connection does not keep its public object alive:
      // accepted does, until someone takes it from there.
      owner = pub;
      loop->accepted.push_back(std::move(pub));
    }
  }
  loop->cv.notify_all();
}

void Connection::Impl::SendPacket(const uint8_t* data, size_t len) {
  loop->Send(data, len, ps.path.remote.addr, ps.path.remote.addrlen);
}

void Connection::Impl::ApplyPendingCc() {
  if (pending_cc && conn != nullptr) {
    // The old adapter is destroyed before the new one is built on the same ngtcp2 connection, so
    // the two never exist side by side.
    cc.reset();
    cc = std::make_unique<CongestionAdapter>(conn, std::move(pending_cc));
  }
}

// Feeds one datagram to ngtcp2, which runs the callbacks from inside the read, and then turns its
// result into the connection's fate: carry on, drain after the peer's close, drop silently, or
// send a close packet and be done.
void Connection::Impl::OnPacket(const Address& from, const uint8_t* data, size_t len) {
  if (done) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_addr.get());
  path.local.addrlen = local_addr.length;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.length;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, NowNs());
  if (cc) cc->Flush(static_cast<Instant>(NowNs()));
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    // The peer's code and reason go into the error, so that callers see why it left. An empty
    // reason is omitted.
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    Fail(Error(tls::Code::kEof, "the peer closed the connection (code " +
                                    std::to_string(ce.error_code) +
                                    (reason.empty() ? "" : ", " + reason) + ")"));
    closing = true;
    // The connection lingers for three probe timeouts, as QUIC asks, so that late packets still
    // find it. With a probe timeout of 100 ms that is 300 ms; Expiry then reports drain_until and
    // OnExpiry sets done.
    drain_until = NowNs() + 3 * ngtcp2_conn_get_pto(conn);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Fail(Error(tls::Code::kIo, "the connection was dropped"));
    done = true;
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    // The callbacks leave the true cause in err; ngtcp2's own text is used only when they left
    // none.
    Status why = err.ok() ? Error(tls::Code::kHandshakeFailure, ngtcp2_strerror(rv)) : err;
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    // An alert set by TLS tells the peer more than the library's code, so it is preferred for the
    // close packet.
    if (alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    }
    uint8_t buf[kMaxPacket];
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
    if (n > 0) SendPacket(buf, static_cast<size_t>(n));
    // Fail keeps an error that is already set, so err is emptied to let why in.
    err = Status();
    Fail(why);
    closing = true;
    done = true;
    return;
  }
  Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(rv)));
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
  closing = true;
  done = true;
}

// Zero means no timer, and Run leaves it out of its minimum. A draining connection has only the
// end of its drain to wait for.
uint64_t Connection::Impl::Expiry() const {
  if (done) return 0;
  if (closing) return drain_until;
  return ngtcp2_conn_get_expiry(conn);
}

void Connection::Impl::OnExpiry() {
  if (done) return;
  uint64_t now = NowNs();
  if (closing) {
    if (now >= drain_until) done = true;
    return;
  }
  // Run calls this for each connection every round, whatever woke it, so a timer that is not yet
  // due must be left alone.
  if (ngtcp2_conn_get_expiry(conn) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (cc) cc->Flush(static_cast<Instant>(now));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Fail(Error(tls::Code::kTimeout, "the connection was idle too long"));
    closing = true;
    done = true;
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // ngtcp2's own handshake clock can run out just before the dialer's
    // wait does (a loaded machine): the same failure, in the same words.
    Fail(Error(tls::Code::kTimeout, "the QUIC handshake timed out"));
    closing = true;
    done = true;
  } else if (rv != 0) {
    Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(rv)));
    closing = true;
    done = true;
  }
}

// The first error wins: later calls change nothing in err, so callers get the original cause.
// Exchanges still open fail with that same error, and waiters are woken to see it. It sets neither
// closing nor done; that is left to the caller.
void Connection::Impl::Fail(Status why) {
  if (err.ok()) err = std::move(why);
  for (auto& [id, ex] : exchanges) {
    if (!ex->done) {
      ex->done = true;
      ex->failed = err;
    }
  }
  loop->cv.notify_all();
}

// Sends the close at once and marks the connection done without draining. A second call returns at
// the first line, so the peer gets one close packet from here.
void Connection::Impl::CloseLocked(uint64_t code, const std::string& reason) {
  if (closing || done || conn == nullptr) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
  Fail(Error(tls::Code::kClosed, "the connection is closed"));
  closing = true;
  done = true;
}

// Fills packets until ngtcp2 has nothing more to send or the budget is spent. Each pass picks one
// source: HTTP/3 first, then the raw streams in turn, then datagrams. With none of them the call
// still runs with stream -1, which lets acknowledgements and other control frames out and closes
// an open packet.
void Connection::Impl::WriteOut() {
  if (done || closing || conn == nullptr) return;
  ApplyPendingCc();
  uint8_t buf[kMaxPacket];
  uint64_t ts = NowNs();
  size_t budget = 256;  // packets per round; the loop comes back at once
  // Counts passes over raw streams in this burst. With three ready streams the turns 0, 1, 2, 3
  // pick the first, second, third and first again; the modulo keeps the index valid when the list
  // changes between passes.
  size_t raw_turn = 0;
  bool coalescing = false;  // a packet is open after NGTCP2_ERR_WRITE_MORE
  while (true) {
    if (budget-- == 0) {
      // The round is over, but an open packet must be closed before any packet
      // is read: ngtcp2 refuses input while one is pending.
      if (coalescing) {
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, nullptr, 0,
                                                   -1, nullptr, 0, ts);
        if (n > 0) SendPacket(buf, static_cast<size_t>(n));
      }
      break;
    }
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    ngtcp2_ssize veccnt = 0;
    bool h3_source = false, dgram = false;
    Stream* raw = nullptr;
    // nghttp3 is not asked for data while the connection has no flow-control credit, since none of
    // it could be sent.
    if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (veccnt < 0) {
        Fail(Error(tls::Code::kIo,
                   std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(veccnt))));
        CloseLocked(NGHTTP3_H3_INTERNAL_ERROR, "");
        return;
      }
      h3_source = sid >= 0;
    }
    if (!h3_source) {
      veccnt = 0;
      // Raw streams with bytes or a FIN to send, taking turns.
      std::vector<std::pair<const int64_t, Stream>*> ready;
      for (auto& e : streams) {
        Stream& s = e.second;
        // HTTP/3 streams are nghttp3's to schedule. A blocked one waits for OnExtendMaxStreamData,
        // and a closed one takes no more bytes.
        if (s.http3 || s.blocked || s.closed) continue;
        if (s.tx_sent < s.tx_end || (s.fin_queued && !s.fin_sent)) ready.push_back(&e);
      }
      if (!ready.empty()) {
        auto* e = ready[raw_turn++ % ready.size()];
        sid = e->first;
        raw = &e->second;
        // pos walks the stream offsets of the kept chunks, skipping what was sent but not yet
        // acknowledged. With tx_front 100, chunks of 50 and 30 and tx_sent 120, the first gives
        // its last 30 bytes, from index 20, and the second all 30; pos ends at 180.
        uint64_t pos = raw->tx_front;
        for (Bytes& chunk : raw->tx) {
          uint64_t end = pos + chunk.size();
          if (raw->tx_sent < end && veccnt < 16) {
            uint64_t from = std::max(raw->tx_sent, pos) - pos;
            vec[veccnt].base = chunk.data() + from;
            vec[veccnt].len = chunk.size() - from;
            ++veccnt;
          }
          pos = end;
        }
        // The FIN may go only with the last byte. A full vec may have left chunks out, so it
        // withholds the FIN; a later pass sends it, with no data if need be.
        fin = raw->fin_queued && pos == raw->tx_end && static_cast<size_t>(veccnt) < 16;
      } else if (!dgram_out.empty()) {
        dgram = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    if (dgram) {
      int accepted = 0;
      ngtcp2_vec dv{dgram_out.front().data(), dgram_out.front().size()};
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, sizeof buf, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT)
        dgram_out.pop_front();  // sent, or too large ever to be
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalescing = true;
        continue;
      }
    } else {
      // MORE lets ngtcp2 keep a packet open for further frames, so that small pieces share one
      // datagram.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid,
                                    reinterpret_cast<const ngtcp2_vec*>(vec),
                                    static_cast<size_t>(veccnt), ts);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Whoever owns the stream is told to leave it out, or the next pass would pick it again
        // and use up the budget.
        if (h3_source) nghttp3_conn_block_stream(h3, sid);
        if (raw) raw->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (h3_source) nghttp3_conn_shutdown_stream_write(h3, sid);
        if (raw) raw->closed = true;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalescing = true;
        // Although n is negative, ndatalen bytes were taken into the open packet. They must be
        // counted now, or the next pass would send them again.
        if (h3_source) nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen));
        if (raw) {
          raw->tx_sent += static_cast<uint64_t>(ndatalen);
          if (fin && raw->tx_sent == raw->tx_end) raw->fin_sent = true;
        }
        continue;
      }
      if (dgram) continue;
      // Fail goes first so that this error is the one kept; CloseLocked would otherwise record a
      // plain close.
      Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n))));
      CloseLocked(0, "");
      return;
    }
    coalescing = false;
    // ndatalen stays at -1 when no stream data was taken, which must not be added to an offset.
    if (ndatalen >= 0) {
      if (h3_source) nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen));
      if (raw) {
        raw->tx_sent += static_cast<uint64_t>(ndatalen);
        // With fin set but only part of the data taken, the FIN is still owed, and fin_sent stays
        // false until tx_sent reaches tx_end.
        if (fin && raw->tx_sent == raw->tx_end) raw->fin_sent = true;
      }
    }
    // Zero means nothing to send, or nothing that congestion control allows at the moment.
    if (n == 0) break;
    SendPacket(buf, static_cast<size_t>(n));
    loop->cv.notify_all();
  }
  // Once per burst, as ngtcp2 expects: the next burst waits for the pace.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// --- Loop ---

Loop::~Loop() {
  // Stop comes before the descriptors are closed, because the loop thread polls them until it has
  // been joined.
  Stop();
  if (fd >= 0) close(fd);
  if (wake >= 0) close(wake);
}

// The written value stays readable until Run reads it, so a wake that comes just before the poll
// is not lost.
void Loop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake, &one, sizeof one);
  (void)n;
}

namespace {

// Joins the loops let go of on their own threads, and lets go of them after:
// a loop is never destroyed while its thread runs in it. Joined at exit.
class Joiner {
 public:
  // Work returns only once waiting_ is empty, so loops already handed over are still stopped
  // before the join ends.
  ~Joiner() {
    {
      sync::ThreadMutexLock lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Take(std::shared_ptr<Loop> loop) {
    {
      sync::ThreadMutexLock lk(mu_);
      waiting_.push_back(std::move(loop));
      // The worker starts with the first loop handed over; a program that never stops a loop on
      // its own thread never has this one.
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    cv_.notify_all();
  }

 private:
  void Work() {
    sync::ThreadMutexLock lk(mu_);
    for (;;) {
      lk.Wait(cv_, [this]() REQUIRES(mu_) { return quit_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::shared_ptr<Loop> loop = std::move(waiting_.front());
      waiting_.pop_front();
      // Stop blocks on a join and the reset may destroy the loop, so neither happens under mu_:
      // other threads can go on handing loops over meanwhile.
      lk.unlock();
      loop->Stop();  // its thread is ending: it was told to stop
      loop.reset();
      lk.lock();
    }
  }

  sync::ThreadMutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Loop>> waiting_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

Joiner& TheJoiner() {
  static Joiner j;
  return j;
}

}  // namespace

void Loop::Stop() {
  {
    sync::MutexLock lk(mu);
    // Set before the wake, so that the loop thread finds it when poll returns.
    stopping = true;
  }
  Wake();
  if (running_on.load() == std::this_thread::get_id()) {
    // The owner let go on the loop thread, which cannot join itself. Someone
    // holds the loop while its owner calls (a destructor here would be on
    // the loop thread, which the joiner's reference rules out).
    TheJoiner().Take(shared_from_this());
    return;
  }
  sync::ThreadMutexLock sk(stop_mu);
  // A second caller waits on stop_mu and then finds nothing joinable, so calling Stop again, as
  // the destructor does, is harmless.
  if (thread.joinable()) thread.join();
  // Nothing sends any more: the conduit may close, which ends its reader.
  if (conduit && !conduit_closed) {
    conduit_closed = true;
    conduit->Close();
  }
  if (reader.joinable()) reader.join();
}

void Loop::Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len) {
  if (conduit) {
    Address a;
    // The copy is capped at the size of the storage, whatever length is given.
    std::memcpy(&a.storage, to, std::min<size_t>(to_len, sizeof a.storage));
    a.length = to_len;
    conduit->Send({data, len}, a);
    return;
  }
  ssize_t n;
  do {
    n = sendto(fd, data, len, 0, to, to_len);
  } while (n < 0 && errno == EINTR);
  // A full socket buffer drops the packet; QUIC's loss recovery resends.
}

// Runs on the reader thread and ends when Receive fails, which is how closing the conduit in Stop
// stops it. It takes only inbox_mu, so it never waits for the loop's work.
void Loop::Read() {
  constexpr size_t kMaxWaiting = 4096;  // datagrams the loop has not taken yet; more are dropped
  uint8_t buf[65536];
  for (;;) {
    Address from;
    auto n = conduit->Receive(buf, &from);
    if (!n.ok()) return;
    bool was_empty;
    {
      sync::ThreadMutexLock lk(inbox_mu);
      if (inbox.size() >= kMaxWaiting) continue;
      was_empty = inbox.empty();
      inbox.emplace_back(from, Bytes(buf, buf + *n));
    }
    // The loop takes the whole inbox once woken; it sees later arrivals itself.
    if (was_empty) Wake();
  }
}

void Loop::Register(const ngtcp2_cid& cid, const std::shared_ptr<Connection::Impl>& c) {
  by_cid[CidKey(cid)] = c;
}
void Loop::Unregister(const ngtcp2_cid& cid) { by_cid.erase(CidKey(cid)); }

// A client's loop has one connection and gives it whatever arrives. A server looks the destination
// ID up; an unknown one gets a stateless reset for a short header, or may open a connection with a
// long one.
void Loop::Deliver(const Address& from, const uint8_t* buf, size_t n) {
  if (!server) {
    if (!conns.empty()) {
      Ours(*this, *conns.front());
      conns.front()->OnPacket(from, buf, n);
    }
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, buf, n, kServerCidLength);
  if (rv != 0) return;
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  auto it = by_cid.find(CidKey(dcid));
  if (it != by_cid.end()) {
    // A reference of our own, because handling the packet can change by_cid through the connection
    // ID callbacks.
    auto keep = it->second;
    Ours(*this, *keep);
    keep->OnPacket(from, buf, n);
  } else if ((buf[0] & 0x80) == 0) {
    // A short header for no connection of ours: one we forgot.
    SendStatelessReset(from, dcid, n);
  } else {
    Accept(Address{}, from, buf, n);
  }
}

// Each round writes first, since sending moves the timers, then sleeps until the nearest one,
// delivers what came, runs the expired timers and serves requests. The sweep comes last, so that a
// connection ended by any of these steps is dropped in the same round.
void Loop::Run() {
  running_on.store(std::this_thread::get_id());
  sync::MutexLock lk(mu);
  uint8_t buf[65536];
  while (!stopping) {
    for (auto& c : conns) {
      Ours(*this, *c);
      c->WriteOut();
    }
    uint64_t next = UINT64_MAX;
    for (auto& c : conns) {
      Ours(*this, *c);
      uint64_t e = c->Expiry();
      if (e != 0) next = std::min(next, e);
    }
    uint64_t now = NowNs();
    int timeout = -1;
    // Rounded up so that poll does not return before the timer is due: 2,500,000 ns left gives 2 +
    // 1 = 3 ms. A time already past gives 0, and the wait is capped at one second.
    if (next != UINT64_MAX)
      timeout =
          next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now) / 1000000 + 1, 1000));
    std::deque<std::pair<Address, Bytes>> arrived;
    if (conduit) {
      sync::ThreadMutexLock ik(inbox_mu);
      arrived.swap(inbox);
    }
    // Packets are already in hand, so poll only looks at the descriptors and does not sleep.
    if (!arrived.empty()) timeout = 0;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    lk.unlock();
    int pr = poll(fds, fd >= 0 ? 2 : 1, timeout);
    lk.lock();
    if (stopping) break;
    if (pr > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = read(wake, &v, sizeof v);
      (void)n;
    }
    if (fd >= 0 && pr > 0 && (fds[1].revents & POLLIN)) {
      // At most 64 datagrams a round, so a busy socket cannot hold up writes and timers; the rest
      // stay in the socket and end the next poll at once.
      for (int i = 0; i < 64; ++i) {
        Address from;
        from.length = sizeof from.storage;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n <= 0) break;
        Deliver(from, buf, static_cast<size_t>(n));
      }
    }
    if (conduit) {
      sync::ThreadMutexLock ik(inbox_mu);
      // Appended after those taken before the poll, which keeps the order of arrival.
      for (auto& d : inbox) arrived.push_back(std::move(d));  // what came while we polled
      inbox.clear();
    }
    for (auto& [from, data] : arrived) Deliver(from, data.data(), data.size());
    for (auto& c : conns) {
      Ours(*this, *c);
      c->OnExpiry();
    }
    // Handlers run with mu given up and may end a connection, so done is read only after this.
    ServeRequests();
    // Forget connections that ended.
    for (auto it = conns.begin(); it != conns.end();) {
      Ours(*this, **it);
      if ((*it)->done) {
        for (const auto& cid : (*it)->cids) Unregister(cid);
        if (server) {
          // cids does not hold every key: Accept also registers the ID the client first chose.
          // Entries are therefore found by connection, or the map would keep it alive.
          for (auto b = by_cid.begin(); b != by_cid.end();)
            b = b->second == *it ? by_cid.erase(b) : std::next(b);
        }
        cv.notify_all();
        if (server) {
          it = conns.erase(it);
          continue;
        }
      }
      ++it;
    }
    // A client's loop serves its one connection: once that has ended the
    // thread ends too, however long its owner keeps the connection.
    if (!server && !conns.empty()) {
      Ours(*this, *conns.front());
      if (conns.front()->done) break;
    }
  }
  for (auto& c : conns) {
    Ours(*this, *c);
    c->CloseLocked(0, "");
    // For connections on which CloseLocked returned early: their open exchanges must fail too. An
    // error already recorded is kept.
    c->Fail(Error(tls::Code::kClosed, "the connection is closed"));
  }
  cv.notify_all();
  {
    // Moved into locals declared before the unlock, so that the connections are destroyed after
    // it, without mu. running_on is still set meanwhile, so a Stop called from there knows it is
    // on this thread.
    auto drop_conns = std::move(conns);
    auto drop_cids = std::move(by_cid);
    auto drop_accepted = std::move(accepted);
    lk.unlock();
  }
  // A thread made once this one is joined may be given its id.
  running_on.store(std::thread::id());
}

// The same key and ID give the same token, so a server that has forgotten a connection can still
// prove to the peer that it issued the ID. The MAC has 32 bytes, of which the first 16 are used.
void ResetToken(const Bytes& key, const ngtcp2_cid& cid, uint8_t* token) {
  if (key.empty()) {
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return;
  }
  Bytes mac = tls::Hmac(EVP_sha256(), key, tls::ByteSpan(cid.data, cid.datalen));
  std::memcpy(token, mac.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

void Loop::SendStatelessReset(const Address& to, const ngtcp2_cid& dcid, size_t received) {
  constexpr size_t kMinReceived = 43;  // what a real short-header packet at least carries
  constexpr int kPerSecond = 100;
  // Without a key the token would be random and the peer could not recognise it, so no reset is
  // sent.
  if (options.stateless_reset_key.empty() || received < kMinReceived) return;
  uint64_t second = NowNs() / 1000000000;
  // A new second starts the count afresh: 100 resets go out within one, and the 101st is dropped.
  if (second != resets_window) {
    resets_window = second;
    resets_sent = 0;
  }
  if (++resets_sent > kPerSecond) return;
  // Smaller than what came, so that two endpoints cannot loop on resets.
  size_t total = std::min<size_t>(received - 1, 64);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ResetToken(options.stateless_reset_key, dcid, token);
  uint8_t rand[64];
  // For 43 bytes received, total is 42 and 42 - 1 - 16 leaves 25 random bytes. Larger packets stop
  // at a total of 64, which gives 47 and fits both arrays; kMinReceived keeps the subtraction from
  // going below zero.
  size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  Random(rand, randlen);
  uint8_t out[64];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
  if (n > 0) Send(out, static_cast<size_t>(n), to.get(), to.length);
}

void Loop::Accept(const Address&, const Address& from, const uint8_t* data, size_t len) {
  ngtcp2_pkt_hd hd;
  // A packet that cannot open a connection is dropped without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (conns.size() >= 4096) return;  // refuse more than this many at once
  auto c = std::make_shared<Connection::Impl>();
  // The ngtcp2 connection made below keeps a raw pointer to this object as its user data, so the
  // object must stay where it is; it is held by shared pointer from the start.
  c->self = c;
  c->loop = this;
  c->loop_keep = shared_from_this();
  c->server = true;
  Ours(*this, *c);
  c->settings = options.settings;
  c->local_addr = options.local;
  c->remote_addr = from;
  ngtcp2_path_storage_init(&c->ps, c->local_addr.get(), c->local_addr.length, from.get(),
                           from.length, nullptr);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  ApplySettings(options.settings, st, params, true);
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid = RandomCid(kServerCidLength);
  // The first ID's token travels in the transport parameters; those of later IDs come from
  // OnNewCid.
  ResetToken(options.stateless_reset_key, scid, params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  params.initial_scid = scid;
  ngtcp2_callbacks cb;
  FillCallbacks(cb, true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &st, &params,
                             nullptr, c.get()) != 0) {
    // Nothing has been registered yet, so returning here or below frees the connection and leaves
    // no trace in the loop.
    return;
  }
  uint8_t tp[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, tp, sizeof tp);
  if (n < 0) return;
  c->server_hs = std::make_unique<tls::QuicServerHandshake>(options.tls, Bytes(tp, tp + n), *c);
  // First in cids, and it must stay so: the callbacks find the connection in by_cid through this
  // entry.
  c->cids.push_back(scid);
  Register(scid, c);
  // The client keeps using the ID it made up until it learns ours, so both lead to the connection.
  Register(hd.dcid, c);
  conns.push_back(c);
  // Last, once the connection is registered, because reading this packet may already run callbacks
  // that look it up in by_cid.
  c->OnPacket(from, data, len);
}

}  // namespace tivane::platform::quic

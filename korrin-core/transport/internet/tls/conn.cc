/*
 * Carries plaintext through libssl, which never touches the socket: it takes ciphertext from one
 * memory buffer and leaves its output in another. Handshake, read, write and shutdown go through
 * Drive, which moves bytes between those buffers and the socket until the call is settled. Locks
 * nest in the order handshake_mu_, read_mu_, mu_, wire_mu_, and mu_ is released before socket I/O,
 * so a reader waiting for the peer does not stop a writer. The handshake's outcome is kept for
 * later callers. A reader leaving TLS empties libssl with the two Take methods.
 */
#include "transport/internet/tls/conn.h"

#include <openssl/err.h>

#include <array>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"
#include "transport/internet/tls/close_notify.h"
#include "transport/internet/tls/context_stop.h"

namespace korrin::transport::internet::tls {

namespace errors = common::errors;

namespace {

// Socket reads of this size feed libssl; one record at most.
constexpr size_t kWireReadSize = 16 * 1024 + 256;

// Reports the oldest queued error and drops the rest, so that nothing stale is left for the next
// call on this thread.
std::string LibsslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Takes over ctx and ssl, which the destructor frees; the caller must not free them after this.
Conn::Conn(Side side, std::shared_ptr<common::net::Conn> conn, SSL_CTX* ctx, SSL* ssl,
           std::shared_ptr<const TLSConfig> config, common::clock::Clock& clk)
    : side_(side),
      wire_(std::make_shared<NetTransport>(std::move(conn))),
      ctx_(ctx),
      ssl_(ssl),
      rbio_(BIO_new(BIO_s_mem())),
      wbio_(BIO_new(BIO_s_mem())),
      config_(std::move(config)),
      clock_(clk) {
  BIO_set_mem_eof_return(rbio_, -1);  // empty means "wait", not end of stream
  SSL_set_bio(ssl_, rbio_, wbio_);    // ssl_ owns both from here
  if (side_ == Side::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

Conn::~Conn() {
  // A connection that ends without close_notify (suppressed, or the peer
  // went first) keeps its session resumable: libssl would otherwise mark the
  // session, which the shared cache holds too, as unusable.
  if (side_ == Side::kClient && SSL_is_init_finished(ssl_)) {
    // The flag is added to those already set, so a received close_notify stays recorded. No alert
    // is sent by this.
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
  }
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void Conn::SetVerifyError(std::string text) {
  mu_.AssertHeld();
  verify_error_ = std::move(text);
}

void Conn::SetCallbackError(error e) {
  mu_.AssertHeld();
  callback_err_ = std::move(e);
}

void Conn::SetSession(std::string key, SessionPtr offered) {
  session_key_ = std::move(key);
  offered_session_ = std::move(offered);
}

// A failed handshake counts as a refusal too, so a session that may have caused the failure is not
// offered again on the next dial. Without an offered session or a cache there is nothing to drop.
void Conn::ForgetRefusedSession(bool handshake_ok) {
  if (!offered_session_ || !config_->ClientSessionCache) return;
  bool reused;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    reused = SSL_session_reused(ssl_) == 1;
  }
  if (!handshake_ok || !reused) config_->ClientSessionCache->RemoveIf(session_key_, offered_session_.get());
}

// Empties wbio_ completely. The string grows by the pending count and is cut back to what was
// really read, so a short or failed read leaves no padding bytes that would go out on the wire.
std::string Conn::TakeOutputLocked() {
  // Read straight into the string: a record-sized buffer on the stack would
  // be larger than a fiber's guard page.
  std::string out;
  for (std::size_t pending; (pending = BIO_ctrl_pending(wbio_)) > 0;) {
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(wbio_, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
  }
  return out;
}

error Conn::FeedFromWire() {
  // Waiting for the socket happens under this lock alone; mu_ is taken only briefly before and
  // after, so a writer can use libssl meanwhile.
  tivane::platform::sync::MutexLock reading(read_mu_);
  {
    // Another thread may have fed libssl while this one waited.
    tivane::platform::sync::MutexLock lock(mu_);
    // Success without a read tells Drive to retry its call, which then consumes the bytes that are
    // already there. Reading here instead could block although data is at hand.
    if (BIO_ctrl_pending(rbio_) > 0) return nullptr;
  }
  if (wire_buf_.empty()) wire_buf_.resize(kWireReadSize);
  ptls::Result<size_t> n = wire_->Read(wire_buf_);
  if (!n.ok()) return FromTLS(n.err());
  // The socket ended without a close_notify, so this is reported as a cut and not as a clean end;
  // the clean end comes from SSL_ERROR_ZERO_RETURN in Drive.
  if (*n == 0) return io::ErrUnexpectedEOF();
  tivane::platform::sync::MutexLock lock(mu_);
  BIO_write(rbio_, wire_buf_.data(), static_cast<int>(*n));
  return nullptr;
}

// Each pass makes one libssl call, sends what it produced and either returns or fetches more input
// and repeats the same call. A client handshake, for example, first yields its hello and
// WANT_READ: the hello is sent, FeedFromWire waits for the answer, and the next pass continues
// from there.
Result<int> Conn::Drive(Op op, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  for (;;) {
    tivane::platform::sync::MutexLock lock(mu_);
    // SSL_get_error also looks at the thread's error queue, so an old entry would turn a plain
    // WANT_READ into a failure.
    ERR_clear_error();
    int r = 0;
    switch (op) {
      case Op::kHandshake: r = SSL_do_handshake(ssl_); break;
      case Op::kRead: r = SSL_read(ssl_, in.data(), static_cast<int>(in.size())); break;
      case Op::kWrite: r = SSL_write(ssl_, out.data(), static_cast<int>(out.size())); break;
      case Op::kShutdown: r = SSL_shutdown(ssl_); break;
    }
    // Must come before any other libssl call and under the same hold of mu_, as it judges the
    // state the last call left behind.
    int code = SSL_get_error(ssl_, r);
    std::string why = code == SSL_ERROR_SSL ? LibsslError() : std::string();
    // The verification callback's reason says more than libssl's general certificate error, so it
    // replaces that text.
    if (!verify_error_.empty()) why = verify_error_;
    error callback = callback_err_;
    // Sends what libssl has produced, the wire lock taken before mu_ goes
    // so that records leave in order.
    std::string produced = TakeOutputLocked();
    error sent;
    // With nothing to send, wire_mu_ is left alone, and a reader does not wait behind a writer
    // blocked on the socket.
    if (produced.empty()) {
      lock.unlock();
    } else {
      tivane::platform::sync::MutexLock wire(wire_mu_);
      lock.unlock();
      sent = FromTLS(
          wire_->Write({reinterpret_cast<const std::uint8_t*>(produced.data()), produced.size()}));
    }
    // SSL_shutdown returns 0 when its own alert is written but the peer's has not arrived, which
    // is enough here; the test below would treat 0 as unfinished.
    if (op == Op::kShutdown && r >= 0) {
      // The alert is out; the peer's is not awaited.
      if (sent) return sent;
      return r;
    }
    if (r > 0) {
      if (sent) return sent;
      return r;
    }
    switch (code) {
      case SSL_ERROR_WANT_READ: {
        // A failed send must end the loop before the wait: the peer would never answer a message
        // it did not get.
        if (sent) return sent;
        if (error e = FeedFromWire()) return e;
        continue;
      }
      case SSL_ERROR_WANT_WRITE:
        if (sent) return sent;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return io::ErrEOF();
      default:
        // The callback's error goes first and unchanged, because HandshakeContext compares against
        // it. A send error counts only when libssl gave no reason of its own.
        if (callback) return callback;
        if (sent && why.empty()) return sent;
        return errors::New(why.empty() ? std::string("the connection failed") : why);
    }
  }
}

error Conn::HandshakeContext(const Context& ctx) {
  tivane::platform::sync::MutexLock hs(handshake_mu_);
  if (handshake_done_) return handshake_err_;
  // Returns without setting handshake_done_, so a context that had already ended does not spoil
  // the connection: a later call with a live one still runs the handshake.
  if (error e = ctx.Err()) return e;
  // A deadline or a cancellation of the context wakes the socket.
  std::optional<common::clock::TimePoint> dl = ctx.Deadline();
  if (dl) (void)wire_->conn().SetDeadline(*dl);
  ContextStop stop(ctx);
  // The callback holds its own reference to the transport. Shutting the socket down makes a
  // blocked read or write return, which lets Drive finish with an error.
  std::stop_callback wake(stop.token(), [w = wire_] { w->Shutdown(); });
  Result<int> r = Drive(Op::kHandshake, {}, {});
  // The context's deadline was meant for the handshake only and would otherwise cut off later
  // traffic.
  if (dl) (void)wire_->conn().SetDeadline({});
  handshake_done_ = true;
  if (side_ == Side::kClient) ForgetRefusedSession(r.ok());
  if (r.ok()) return handshake_err_ = nullptr;
  error e = r.err();
  error callback;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    callback = callback_err_;
  }
  if (callback && e == callback) {
    handshake_err_ = errors::New(side_ == Side::kServer ? "tls handshake: no certificate to serve"
                                                        : "tls handshake: the client certificate callback failed")
                         ->Base(e);
  } else if (error c = ctx.Err()) {
    handshake_err_ = errors::New("tls handshake: ", e->Error())->Base(c);
  } else {
    handshake_err_ = errors::New("tls handshake: ", e->Error());
  }
  return handshake_err_;
}

std::string Conn::HandshakeContextServerName(const Context& ctx) {
  if (HandshakeContext(ctx)) return {};
  return ConnectionState().ServerName;
}

io::IOResult Conn::Read(std::span<std::uint8_t> p) {
  // An empty read returns before the handshake, whereas an empty Write below still runs it.
  if (p.empty()) return {};
  if (error e = Handshake()) return {0, e};
  Result<int> r = Drive(Op::kRead, p, {});
  if (!r.ok()) return {0, r.err()};
  return {static_cast<size_t>(*r), nullptr};
}

io::IOResult Conn::Write(std::span<const std::uint8_t> p) {
  if (error e = Handshake()) return {0, e};
  size_t done = 0;
  while (done < p.size()) {
    Result<int> r = Drive(Op::kWrite, {}, p.subspan(done));
    // Bytes that earlier passes handed over are reported along with the error.
    if (!r.ok()) return {done, r.err()};
    done += static_cast<size_t>(*r);
  }
  return {done, nullptr};
}

std::vector<std::uint8_t> Conn::TakePendingPlaintext() {
  tivane::platform::sync::MutexLock lock(mu_);
  std::vector<std::uint8_t> out;
  // libssl reads one record at a time off its input: what is pending is the
  // rest of the record it opened last, and reading it opens nothing new.
  for (int n; (n = SSL_pending(ssl_)) > 0;) {
    // If 100 bytes of a 300-byte record are still unread, out grows to 100, the read fills them,
    // and SSL_pending then gives 0 and ends the loop.
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    const int r = SSL_read(ssl_, out.data() + at, n);
    out.resize(at + static_cast<std::size_t>(r > 0 ? r : 0));
    if (r <= 0) break;
  }
  return out;
}

std::vector<std::uint8_t> Conn::TakeBufferedRecords() {
  tivane::platform::sync::MutexLock lock(mu_);
  std::vector<std::uint8_t> out(BIO_ctrl_pending(rbio_));
  if (!out.empty()) {
    // This takes the bytes away from libssl for good, so TLS reading cannot go on afterwards.
    const int n = BIO_read(rbio_, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  }
  return out;
}

error Conn::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  return WriteCompacted(*this, std::move(mb));
}

error Conn::Close() {
  // The exchange lets one caller through; a second Close gets ErrClosed and does not touch the
  // socket.
  if (closed_.exchange(true)) return common::net::ErrClosed();
  std::shared_ptr<NetTransport> w = wire_;
  bool established;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    established = SSL_is_init_finished(ssl_);
  }
  return CloseWithNotify(
      clock_, suppress_.load() || write_closed_.load() || !established, [w] { w->Shutdown(); },
      [this]() -> error {
        Result<int> r = Drive(Op::kShutdown, {}, {});
        // A socket that is already closed cannot take the alert, and that is not reported as a
        // failure of Close.
        if (!r.ok() && Is(r.err(), common::net::ErrClosed())) return nullptr;
        return r.ok() ? nullptr : r.err();
      },
      [w] { return w->conn().Close(); });
}

error Conn::CloseWrite() {
  bool established;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    established = SSL_is_init_finished(ssl_);
  }
  // Not held back by SuppressCloseNotify: Vision suppresses once either
  // direction left TLS, and a direction that left it half-closes the socket
  // itself. A direction ended here is still read through TLS by the peer,
  // which takes an end without the alert for a cut.
  if (established && !write_closed_.exchange(true)) {
    Result<int> r = Drive(Op::kShutdown, {}, {});
    if (!r.ok()) return r.err();
  }
  return common::net::CloseWrite(&wire_->conn());
}

error Conn::Reset() {
  // Set before the reset so that a later Close does not try to send an alert.
  suppress_.store(true);
  return common::net::Reset(&wire_->conn());
}

std::string Conn::NegotiatedProtocol() const {
  tivane::platform::sync::MutexLock lock(mu_);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), p ? len : 0);
}

namespace {

std::vector<std::uint8_t> Der(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and out keeps
  // its start. The first call, with null, only measures.
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

tls::ConnectionState Conn::ConnectionState() const {
  tivane::platform::sync::MutexLock lock(mu_);
  tls::ConnectionState s;
  s.HandshakeComplete = SSL_is_init_finished(ssl_);
  // Until the handshake is finished the other fields keep their defaults.
  if (!s.HandshakeComplete) return s;
  s.Version = static_cast<std::uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    s.CipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
  }
  s.DidResume = SSL_session_reused(ssl_) == 1;
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  if (p) s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(p), len);
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) s.ServerName = name;
  // On a server, libssl's peer chain leaves out the client's own certificate, so it is added
  // first; on a client the chain already begins with the leaf. Either way the leaf ends up at
  // index 0.
  if (side_ == Side::kServer) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) s.PeerCertificates.push_back(Der(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) s.PeerCertificates.push_back(Der(sk_X509_value(chain, i)));
  }
  const unsigned char* ocsp = nullptr;
  long ocsp_len = SSL_get_tlsext_status_ocsp_resp(ssl_, &ocsp);
  if (ocsp && ocsp_len > 0) s.OCSPResponse.emplace_back(ocsp, ocsp + ocsp_len);
  return s;
}

}  // namespace korrin::transport::internet::tls

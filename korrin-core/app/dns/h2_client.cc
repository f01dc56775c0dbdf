/*
 * Runs POST exchanges over one shared HTTP/2 connection: nghttp2 handles the protocol, this code
 * the I/O and locking. A request dials or reuses the pool's connection, submits a stream and
 * sleeps on changed_ while the reader thread feeds received bytes to the session, whose callbacks
 * fill in the result. mu_ guards the session and its streams. The session writes nothing by
 * itself, so whatever queues frames relies on a later FlushLocked. A failed connection is not
 * repaired: its waiters get the error and the pool dials anew.
 */
#include "app/dns/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns::h2 {

namespace errors = common::errors;

// Held by both streams_ and the waiting RoundTrip, because the session keeps a bare pointer that
// it may use after the waiter has given up. Once err is set, later errors do not replace it.
struct Conn::Stream {
  std::vector<std::uint8_t> request;
  std::size_t sent = 0;
  int status = 0;
  std::vector<std::uint8_t> body;
  bool done = false;
  error err;
};

namespace {

// Points into name and value, which must outlive the submission.
nghttp2_nv Header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

error NgError(const char* what, long code) {
  return errors::New("http2: ", what, ": ", nghttp2_strerror(static_cast<int>(code)));
}

}  // namespace

// The session's callbacks; they run inside mem_recv and mem_send, so under mu_.
struct Conn::Callbacks {
  static Stream* Of(nghttp2_session* s, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
    Stream* st = Of(s, f->hd.stream_id);
    if (!st || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
    int status = 0;
    for (std::size_t i = 0; i < valuelen; ++i) {
      // "200" builds up as 2, 20, 200. A non-digit or a fourth character makes mem_recv fail, and
      // with it the whole connection, not just this stream.
      if (value[i] < '0' || value[i] > '9' || i >= 3) return NGHTTP2_ERR_CALLBACK_FAILURE;
      status = status * 10 + (value[i] - '0');
    }
    st->status = status;
    return 0;
  }
  static int OnData(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void*) {
    Stream* st = Of(s, id);
    if (!st || st->err) return 0;
    // Tested before the insert: 65000 bytes held plus 600 new ones is 65600, over 65535, so the
    // stream is cancelled. The reset is merely queued here and leaves with ReadLoop's next
    // FlushLocked; chunks arriving until then are dropped by the err test above.
    if (st->body.size() + len > kMaxBodySize) {
      st->err = errors::New("http2: response body larger than ", kMaxBodySize, " bytes");
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->body.insert(st->body.end(), data, data + len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->mu_.AssertHeld();
    c->lastFrame_ = c->clk_.Now();
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) c->pingSent_.reset();
    return 0;
  }
  static int OnClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->mu_.AssertHeld();
    if (Stream* st = Of(s, id)) {
      st->done = true;
      // An earlier error, such as the size limit's, is kept over the reset code that it caused.
      if (!st->err && code != NGHTTP2_NO_ERROR) {
        st->err = errors::New("http2: stream reset: ", nghttp2_http2_strerror(code));
      }
      if (!st->err && st->status == 0) st->err = errors::New("http2: stream ended without a response");
    }
    // This may free the stream, so st must not be used below. Cancelled requests count against
    // kMaxStreams until they get here.
    c->streams_.erase(id);
    if (c->streams_.empty()) c->lastIdle_ = c->clk_.Now();
    c->changed_.notify_all();
    return 0;
  }
  // Called from mem_send for the next piece of the body. With a 16384-byte buffer, a 20000-byte
  // body goes as 16384 bytes, then 3616 with the EOF flag that ends the client's half of the
  // stream.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    std::size_t n = std::min(length, st->request.size() - st->sent);
    std::memcpy(buf, st->request.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Conn::Conn(std::shared_ptr<common::net::Conn> conn, common::clock::Clock& clk) : conn_(std::move(conn)), clk_(clk) {
  lastFrame_ = lastIdle_ = clk_.Now();
}

Result<std::shared_ptr<Conn>> Conn::Start(std::shared_ptr<common::net::Conn> conn, common::clock::Clock& clk) {
  std::shared_ptr<Conn> c(new Conn(std::move(conn), clk));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return error(errors::New("http2: out of memory"));
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnClose);
  {
    // Nobody else has c yet: the lock is for the analysis.
    tivane::platform::sync::MutexLock lock(c->mu_);
    int rv = nghttp2_session_client_new(&c->session_, cbs, c.get());
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return NgError("session", rv);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, settings, 2);
    if (error e = c->FlushLocked()) {
      // With closed_ set the destructor's Close returns at once, so conn_ has to be closed here,
      // after mu_ is let go.
      c->closed_ = true;
      lock.unlock();
      (void)c->conn_->Close();
      return error(errors::New("http2: sending the preface")->Base(e));
    }
  }
  // The thread takes a bare pointer: a shared_ptr would keep the Conn alive from within its own
  // reader, and the destructor that stops the reader could not run.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

// The join comes before the session is deleted, because the reader uses it. Must not run on the
// reader thread, which cannot join itself.
Conn::~Conn() {
  Close();
  if (reader_.joinable()) reader_.join();
  nghttp2_session_del(session_);
}

// mu_ is held again on return, but other threads may have run meanwhile, so callers must not
// assume that closed_, failed_ or streams_ are unchanged.
error Conn::FlushLocked() {
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return NgError("send", n);
    if (n == 0) break;
    // Copied because nghttp2 keeps these bytes valid just until the next mem_send.
    out.insert(out.end(), data, data + n);
  }
  if (out.empty()) return nullptr;
  // Taken before mu_ is let go, so that bytes leave in the session's order.
  tivane::platform::sync::MutexLock w(write_mu_);
  mu_.unlock();
  io::IOResult r = conn_->Write(out);
  // Released before mu_ is taken back: another flusher may hold mu_ while it waits for write_mu_,
  // and the opposite order would leave both stuck.
  w.unlock();
  mu_.lock();
  return r.err;
}

// The first failure is kept, so a later Close does not hide the real cause. Does not close conn_.
void Conn::FailLocked(error e) {
  if (!failed_) failed_ = std::move(e);
  for (auto& [id, st] : streams_) {
    if (!st->done) {
      st->done = true;
      if (!st->err) st->err = failed_;
    }
  }
  changed_.notify_all();
}

// Reads without the lock, then feeds the session under it. Bytes are handled before r.err, so data
// that comes together with the final error still counts.
void Conn::ReadLoop() {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    io::IOResult r = conn_->Read(buf);
    tivane::platform::sync::MutexLock lock(mu_);
    if (closed_) return;
    if (r.n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), r.n);
      if (rv < 0) {
        FailLocked(NgError("receive", rv));
        break;
      }
      if (error e = FlushLocked()) {
        FailLocked(e);
        break;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        FailLocked(errors::New("http2: connection closed by the server"));
        break;
      }
    }
    if (r.err) {
      FailLocked(errors::New("http2: connection lost")->Base(r.err));
      break;
    }
  }
  (void)conn_->Close();
}

Result<Response> Conn::RoundTrip(const Context& ctx, const Request& req) {
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_) return error(errors::New("http2: connection closed"));
  if (failed_) return failed_;
  if (streams_.size() >= kMaxStreams) return error(errors::New("http2: too many requests in flight"));
  auto st = std::make_shared<Stream>();
  // Copied, since ReadBody may still read it after a cancelled call has returned.
  st->request = req.body;
  // Header stores bare pointers, so even the constants need named strings. HTTP/2 wants the names
  // that start with a colon ahead of the ordinary ones.
  const std::string method = ":method", post = "POST", scheme = ":scheme", https = "https",
                    authority = ":authority", path = ":path", length = "content-length",
                    len = std::to_string(req.body.size()),
                    target = req.path.empty() ? std::string("/") : req.path;
  std::vector<nghttp2_nv> nva = {Header(method, post), Header(scheme, https), Header(authority, req.authority),
                                 Header(path, target)};
  for (const auto& [k, v] : req.headers) nva.push_back(Header(k, v));
  nva.push_back(Header(length, len));
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = &Callbacks::ReadBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, st.get());
  if (id < 0) return NgError("request", id);
  // Registered before the flush, which lets go of mu_: the whole answer could arrive meanwhile,
  // and an entry added after OnClose would never be erased.
  streams_[id] = st;
  if (error e = FlushLocked()) {
    FailLocked(e);
    return e;
  }
  const auto deadline = ctx.Deadline();
  while (!st->done) {
    if (error e = ctx.Err()) {
      // The stream stays registered until the session closes it.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      (void)FlushLocked();
      return e;
    }
    // Cancellation has no wake-up of its own here; a short slice bounds the delay.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (deadline) until = std::min(until, *deadline);
    changed_.wait_until(lock, until);
  }
  if (st->err) return st->err;
  return Response{st->status, std::move(st->body)};
}

// Does not look at kMaxStreams: with 256 streams open the pool still picks this connection, and
// RoundTrip refuses the request.
bool Conn::Usable() {
  tivane::platform::sync::MutexLock lock(mu_);
  return !closed_ && !failed_ && nghttp2_session_check_request_allowed(session_) != 0;
}

std::size_t Conn::Streams() {
  tivane::platform::sync::MutexLock lock(mu_);
  return streams_.size();
}

// The idle test comes first, so a connection without streams for 300 s is closed, not pinged.
// Otherwise 45 s without a frame sends a PING, and 15 s more without its ACK fails the connection,
// roughly 60 s after the last frame.
bool Conn::Check() {
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_ || failed_) return false;
  const auto now = clk_.Now();
  if (streams_.empty() && now - lastIdle_ >= kIdleTimeout) {
    lock.unlock();
    Close();
    return false;
  }
  if (pingSent_ && now - *pingSent_ >= kPingTimeout) {
    FailLocked(errors::New("http2: PING unanswered"));
    lock.unlock();
    (void)conn_->Close();
    return false;
  }
  if (!pingSent_ && now - lastFrame_ >= kReadIdleTimeout) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    pingSent_ = now;
    if (error e = FlushLocked()) {
      FailLocked(e);
      return false;
    }
  }
  return true;
}

// Later calls do nothing. closed_ is set before conn_ is closed, so the woken reader simply
// returns.
void Conn::Close() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    FailLocked(errors::New("http2: connection closed"));
  }
  (void)conn_->Close();  // wakes the reader
}

Pool::Pool(DialFunc dial, common::clock::Clock& clk) : dial_(std::move(dial)), clk_(clk) {
  check_ = std::make_unique<common::clock::Periodic>(
      kCheckInterval, [this] { return CheckOnce(); }, clk_);
}

Pool::~Pool() {
  (void)check_->Close();
  CloseIdle();
}

Result<std::shared_ptr<Conn>> Pool::Get(const Context& ctx) {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (conn_ && conn_->Usable()) return conn_;
  }
  tivane::platform::sync::MutexLock dial(dial_mu_);
  std::shared_ptr<Conn> old;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // Looked at again, because another caller may have dialled while this one waited for dial_mu_.
    if (conn_ && conn_->Usable()) return conn_;
    old = std::move(conn_);
  }
  old.reset();  // closes and joins outside the locks' reach of its reader
  auto raw = dial_(ctx);
  if (!raw.ok()) return raw.err();
  auto c = Conn::Start(*raw, clk_);
  if (!c.ok()) return c.err();
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // CheckOnce returns an error to stop the checks when there is no connection, so they are
    // started again after each dial.
    conn_ = *c;
  }
  (void)check_->Start();
  return *c;
}

Result<Response> Pool::RoundTrip(const Context& ctx, const Request& req) {
  auto c = Get(ctx);
  if (!c.ok()) return c.err();
  return (*c)->RoundTrip(ctx, req);
}

// Does not ask whether streams are open: requests in flight fail with "connection closed".
void Pool::CloseIdle() {
  std::shared_ptr<Conn> c;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    c = std::move(conn_);
  }
  if (c) c->Close();
}

bool Pool::HasConn() {
  tivane::platform::sync::MutexLock lock(mu_);
  return conn_ != nullptr;
}

error Pool::CheckOnce() {
  std::shared_ptr<Conn> c;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    c = conn_;
  }
  if (!c) return errors::New("http2: no connection. stopping...");
  if (!c->Check()) {
    tivane::platform::sync::MutexLock lock(mu_);
    // Get may have stored a new connection while Check ran without mu_, and that one must stay. c
    // still holds a reference, so the destructor and its join do not run under mu_.
    if (conn_ == c) conn_.reset();
  }
  return nullptr;
}

}  // namespace korrin::app::dns::h2

// HTTP/3 on a connection through nghttp3: the client's requests under the
// loop's lock like everything else, and the server's handler, which the loop
// calls with its lock given up.

#include <cstring>

#include "platform/quic/connection_impl.h"

namespace tivane::platform::quic {

// The references are weak, so a handler that holds on to its responder keeps neither the
// connection nor the exchange alive. The flags only go from false to true: begun once an answer is
// started, ended once nothing more may be added to it. Respond sets both at once; Begin sets the
// first and End the second.
struct Http3Responder::State {
  std::weak_ptr<Connection::Impl> conn;
  std::weak_ptr<Exchange> exchange;
  int64_t id = -1;
  bool begun = false, ended = false;
};

namespace {

constexpr uint64_t kMaxAnswerQueued = 1 << 20;  // a writer of an answer waits past this

// nghttp3 calls back only from inside our calls on the connection, all of
// which hold loop->mu.
Connection::Impl& Self(void* user_data) { return *static_cast<Connection::Impl*>(user_data); }

// Gives null for an id with no entry. The callbacks take that as a stream nobody is interested in
// any more and return 0, so a late event on one does not fail the connection.
std::shared_ptr<Exchange> ExchangeOf(Connection::Impl& c, int64_t id) REQUIRES(c.loop->mu) {
  auto it = c.exchanges.find(id);
  return it == c.exchanges.end() ? nullptr : it->second;
}

// Gives the peer fresh flow-control credit for n received bytes. QUIC counts stream data against
// both the stream's window and the connection's, so both must be extended or one of them runs dry.
void Consume(Connection::Impl& c, int64_t id, size_t n) {
  ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

// A server's answer keeps its pieces until the peer has them.
int OnAcked(nghttp3_conn*, int64_t id, uint64_t len, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto ex = c.server ? ExchangeOf(c, id) : nullptr;
  if (!ex) return 0;
  // acked holds the acknowledged bytes not yet matched to a whole piece. With pieces of 100 and 50
  // bytes, an ack of 120 drops the first and leaves acked at 20; a further ack of 30 makes it 50
  // and drops the second. handed counts pieces from the front of out, so it has to go down with
  // each one removed.
  ex->acked += len;
  while (ex->handed > 0 && !ex->out.empty() && ex->acked >= ex->out.front().size()) {
    ex->acked -= ex->out.front().size();
    ex->queued -= ex->out.front().size();
    ex->out.pop_front();
    --ex->handed;
  }
  // Writers held up in Write look at queued again after this.
  c.loop->cv.notify_all();
  return 0;
}

// Finishes an exchange that is still open when its stream closes; one already done keeps its
// result. Only the server drops the entry here, because on the client Http3Request is waiting on
// it and erases it itself.
int OnClose(nghttp3_conn*, int64_t id, uint64_t code, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  if (auto ex = ExchangeOf(c, id); ex && !ex->done) {
    ex->done = true;
    if (code != NGHTTP3_H3_NO_ERROR) ex->failed = Error(tls::Code::kIo, "the stream closed with code " + std::to_string(code));
  }
  if (c.server) c.exchanges.erase(id);
  c.loop->cv.notify_all();
  return 0;
}

int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  // nghttp3 leaves body bytes out of the count it returns to FeedHttp3, so they are credited here.
  // This comes before the lookup because bytes for a forgotten stream have used up the
  // connection's window too.
  Consume(c, id, len);
  auto ex = ExchangeOf(c, id);
  if (!ex) return 0;
  Bytes& body = c.server ? ex->request.body : ex->response.body;
  // A body of exactly 16 MiB (16777216 bytes) passes and one byte more does not. The failure comes
  // back out of nghttp3_conn_read_stream, so FeedHttp3 fails the whole connection and not just
  // this stream.
  if (body.size() + len > (16u << 20)) return NGHTTP3_ERR_CALLBACK_FAILURE;  // bodies here are small
  body.insert(body.end(), data, data + len);
  return 0;
}

// Bytes nghttp3 held back while a stream was blocked, and so did not count when they came in, get
// their credit here once it has used them.
int OnDeferred(nghttp3_conn*, int64_t id, size_t consumed, void* user_data, void*) {
  Consume(Self(user_data), id, consumed);
  return 0;
}

int OnBeginHeaders(nghttp3_conn*, int64_t id, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  // The client's exchange was already entered by Http3Request. On the server the first headers of
  // a request create it, and the callbacks that follow find it by id.
  if (c.server && !ExchangeOf(c, id)) c.exchanges[id] = std::make_shared<Exchange>();
  return 0;
}

int OnHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* user_data,
             void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto ex = ExchangeOf(c, id);
  if (!ex) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
  std::string key(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
  // Names with a colon that are known here fill their own fields; the others are appended in order
  // of arrival, so a repeated header stays as separate entries.
  if (c.server) {
    HttpRequest& r = ex->request;
    if (key == ":method") r.method = val;
    else if (key == ":scheme") r.scheme = val;
    else if (key == ":authority") r.authority = val;
    else if (key == ":path") r.path = val;
    else r.headers.push_back({key, val});
  } else if (key == ":status") {
    ex->response.status = std::atoi(val.c_str());
  } else {
    ex->response.headers.push_back({key, val});
  }
  return 0;
}

// Hands nghttp3 the next stretch of an outgoing body and returns how many entries of vec it
// filled. The end-of-body flag is set first and taken back on the server's path when more is to
// come.
nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void* user_data,
                       void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto ex = ExchangeOf(c, id);
  *pflags = NGHTTP3_DATA_FLAG_EOF;
  if (!ex) return 0;
  if (c.server) {
    size_t k = 0;
    for (; k < veccnt && ex->handed < ex->out.size(); ++k, ++ex->handed) {
      // The entry points into the piece itself and nothing is copied, so the piece has to stay
      // unchanged in out until OnAcked removes it.
      vec[k].base = ex->out[ex->handed].data();
      vec[k].len = ex->out[ex->handed].size();
    }
    // With three pieces and room for two, the first call returns 2 without the end flag; the next
    // returns 1, with the flag if eof is set. Once eof is set and all is handed over, the result
    // is 0 with the flag, which ends the stream.
    if (ex->handed < ex->out.size() || !ex->eof) {
      *pflags = NGHTTP3_DATA_FLAG_NONE;
      if (k == 0) {
        // nghttp3 does not ask again for a blocked stream until it is resumed. This mark tells
        // Write and End that they must do so.
        ex->waiting = true;
        return NGHTTP3_ERR_WOULDBLOCK;
      }
    }
    return static_cast<nghttp3_ssize>(k);
  }
  if (veccnt == 0) return 0;
  const Bytes& body = ex->request.body;
  if (ex->body_at >= body.size()) return 0;
  // A client's body is in memory in full, so one entry covers all of it and body_at moves straight
  // to the end.
  vec[0].base = const_cast<uint8_t*>(body.data() + ex->body_at);
  vec[0].len = body.size() - ex->body_at;
  ex->body_at = body.size();
  return 1;
}

// The result only points at the strings, which must live until the submit call returns. With no
// flags set, nghttp3 makes its own copies there. The casts are needed because its struct takes
// non-const pointers.
nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

// Status and headers of a server's answer; with_body: a body follows.
int Submit(Connection::Impl& c, int64_t id, Exchange& ex, int status,
           const std::vector<HttpHeader>& headers, bool with_body) REQUIRES(c.loop->mu) {
  // All fields are added before the first Nv is made: a growing vector moves its strings, and
  // pointers taken earlier would dangle. The status goes first because HTTP/3 wants pseudo-headers
  // ahead of ordinary ones.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& h : headers) fields.emplace_back(h.name, h.value);
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));
  nghttp3_data_reader dr{ReadBody};
  ex.answered = true;
  return nghttp3_conn_submit_response(c.h3, id, nva.data(), nva.size(), with_body ? &dr : nullptr);
}

int SubmitWhole(Connection::Impl& c, int64_t id, Exchange& ex, HttpResponse r)
    REQUIRES(c.loop->mu) {
  // The size must be read before the body is moved into out below; afterwards it would no longer
  // be the answer's length.
  r.headers.push_back({"content-length", std::to_string(r.body.size())});
  bool with_body = !r.body.empty();
  if (with_body) {
    ex.queued += r.body.size();
    ex.out.push_back(std::move(r.body));
  }
  // Set before submitting, so that ReadBody can raise the end flag along with the last piece. An
  // empty body gets no reader at all, and the stream ends with the headers.
  ex.eof = true;
  return Submit(c, id, ex, r.status, r.headers, with_body);
}

int OnEndStream(nghttp3_conn*, int64_t id, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto ex = ExchangeOf(c, id);
  if (!ex) return 0;
  // A handler cannot run here: the lock is held and nghttp3 is in the middle of a call. The
  // exchange is only put in line.
  if (c.server) {
    // The handler runs once this round of packets is over (Loop::ServeRequests).
    c.requests.emplace_back(id, std::move(ex));
    return 0;
  }
  ex->done = true;
  c.loop->cv.notify_all();
  return 0;
}

int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  // nghttp3 decides that a stream should stop, but only ngtcp2 can tell the peer. This asks the
  // peer to stop sending; OnResetStream does the same for our own sending side.
  return ngtcp2_conn_shutdown_stream_read(c.conn, id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
}

int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  return ngtcp2_conn_shutdown_stream_write(c.conn, id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
}

}  // namespace

// Creates the nghttp3 connection for our role, then opens and binds the three unidirectional
// streams each side needs: control, QPACK encoder and QPACK decoder. Passing this as user data is
// what lets Self find the connection in every callback.
Status Connection::Impl::SetupHttp3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = OnAcked;
  cb.stream_close = OnClose;
  cb.recv_data = OnData;
  cb.deferred_consume = OnDeferred;
  cb.begin_headers = OnBeginHeaders;
  cb.recv_header = OnHeader;
  cb.end_stream = OnEndStream;
  cb.stop_sending = OnStopSending;
  cb.reset_stream = OnResetStream;
  nghttp3_settings st;
  nghttp3_settings_default(&st);
  st.qpack_max_dtable_capacity = 4096;
  st.qpack_blocked_streams = 100;
  int rv = server ? nghttp3_conn_server_new(&h3, &cb, &st, nghttp3_mem_default(), this)
                  : nghttp3_conn_client_new(&h3, &cb, &st, nghttp3_mem_default(), this);
  if (rv != 0) return Error(tls::Code::kInternal, std::string("HTTP/3: ") + nghttp3_strerror(rv));
  if (server) {
    // nghttp3 has to know how many request streams the client may open, so it gets the same limit
    // that our transport parameters announced.
    const ngtcp2_transport_params* p = ngtcp2_conn_get_local_transport_params(conn);
    nghttp3_conn_set_max_client_streams_bidi(h3, p->initial_max_streams_bidi);
  }
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0) {
    return Error(tls::Code::kIo, "HTTP/3: the peer allows too few unidirectional streams");
  }
  for (int64_t id : {ctrl, enc, dec}) {
    streams[id].http3 = true;
    streams[id].classified = true;
  }
  if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0) {
    return Error(tls::Code::kInternal, "HTTP/3: binding its streams failed");
  }
  return tls::Ok();
}

int Connection::Impl::FeedHttp3(int64_t id, const uint8_t* data, size_t len, bool fin) {
  if (h3 == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  streams[id].http3 = true;
  nghttp3_ssize n = nghttp3_conn_read_stream(h3, id, data, len, fin ? 1 : 0);
  if (n < 0) {
    Fail(Error(tls::Code::kIo, std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(n))));
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)),
                                                        nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n leaves out the body bytes that OnData has credited. For a DATA frame with a 3-byte header
  // and 1000 bytes of body, OnData credits 1000 and this adds 3, so each byte is counted once.
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

Result<HttpResponse> Connection::Http3Request(const HttpRequest& request, Deadline deadline) {
  sync::MutexLock lk(impl_->loop->mu);
  Loop& loop = *impl_->loop;
  if (impl_->h3 == nullptr) return Error(tls::Code::kUnsupported, "the connection does not speak HTTP/3");
  if (impl_->done || impl_->closing) return impl_->ClosedError();
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return Error(tls::Code::kIo, std::string("opening a stream: ") + ngtcp2_strerror(rv));
  impl_->streams[id].http3 = true;
  impl_->streams[id].classified = true;
  auto ex = std::make_shared<Exchange>();
  ex->request = request;
  // Entered before the request is submitted, since ReadBody and the callbacks for the answer find
  // the exchange by id.
  impl_->exchanges[id] = ex;
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", request.method}, {":scheme", request.scheme}, {":authority", request.authority}, {":path", request.path}};
  for (const auto& h : request.headers) fields.emplace_back(h.name, h.value);
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));
  nghttp3_data_reader dr{ReadBody};
  rv = nghttp3_conn_submit_request(impl_->h3, id, nva.data(), nva.size(), request.body.empty() ? nullptr : &dr, nullptr);
  if (rv != 0) {
    impl_->exchanges.erase(id);
    return Error(tls::Code::kInternal, std::string("HTTP/3: ") + nghttp3_strerror(rv));
  }
  loop.Wake();
  Status s;
  // The condition variable serves the whole loop, so a wakeup may concern another stream and both
  // conditions are tested again. Waiting gives up the lock, which lets the loop make progress
  // meanwhile.
  while (!ex->done) {
    if (impl_->done) break;
    if (deadline) {
      // An answer that completed just as the deadline passed still counts as success.
      if (loop.cv.wait_until(lk, *deadline) == std::cv_status::timeout && !ex->done) {
        s = Error(tls::Code::kTimeout, "the HTTP/3 request timed out");
        break;
      }
    } else {
      loop.cv.wait(lk);
    }
  }
  impl_->exchanges.erase(id);
  if (!s.ok()) return s;
  // Reached without done only when the connection ended first. A stream that closed with an error
  // code has done set and is reported through failed.
  if (!ex->done) return impl_->ClosedError();
  if (!ex->failed.ok()) return ex->failed;
  return std::move(ex->response);
}

// --- answers given later ---

namespace {

// The exchange a responder answers, with the loop's lock held; null when the
// connection or the request stream is gone.
std::shared_ptr<Exchange> LiveExchange(Connection::Impl& c, const Http3Responder::State& st,
                                       Status* why) REQUIRES(c.loop->mu) {
  if (c.done || c.closing || c.h3 == nullptr) {
    *why = c.ClosedError();
    return nullptr;
  }
  auto ex = st.exchange.lock();
  // The weak pointer alone is not enough: while Write waits, its own reference keeps the exchange
  // alive even after OnClose has erased it. Only the entry in the map shows that the stream is
  // still open.
  if (!ex || ExchangeOf(c, st.id) != ex) {
    *why = Error(tls::Code::kClosed, "the request stream is gone");
    return nullptr;
  }
  return ex;
}

// Resumes the stream only if ReadBody reported that it had nothing to send, and clears the mark so
// that one pause leads to one resume.
void ResumeIfWaiting(Connection::Impl& c, int64_t id, Exchange& ex) REQUIRES(c.loop->mu) {
  if (!ex.waiting) return;
  ex.waiting = false;
  nghttp3_conn_resume_stream(c.h3, id);
}

// Starts an answer not yet begun: the whole of it, or its status and headers
// with the body to follow.
Status StartAnswer(Http3Responder::State& st, bool whole, HttpResponse r) {
  auto c = st.conn.lock();
  if (!c) return Error(tls::Code::kClosed, "the connection is closed");
  sync::MutexLock lk(c->loop->mu);
  if (st.begun) return Error(tls::Code::kInternal, "the answer was already given");
  Status why;
  auto ex = LiveExchange(*c, st, &why);
  if (!ex) return why;
  // Marked before submitting, so a failed attempt counts as the one answer too and a second try
  // gets an error.
  st.begun = true;
  st.ended = whole;
  int rv = whole ? SubmitWhole(*c, st.id, *ex, std::move(r))
                 : Submit(*c, st.id, *ex, r.status, r.headers, true);
  if (rv != 0) return Error(tls::Code::kInternal, std::string("HTTP/3: ") + nghttp3_strerror(rv));
  c->loop->Wake();
  return tls::Ok();
}

}  // namespace

// Entered and left with mu held, but gives it up while the handlers run. Requests are first moved
// to a local list, since conns and requests may change as soon as the lock is free.
void Loop::ServeRequests() {
  if (!server) return;
  // The strong references keep the connection and its owner alive for the handler while the lock
  // is given up.
  struct Request {
    std::shared_ptr<Connection::Impl> conn;
    std::shared_ptr<Connection> owner;
    std::shared_ptr<Http3Responder::State> state;
    HttpRequest request;
  };
  std::vector<Request> ready;
  for (auto& c : conns) {
    Ours(*this, *c);
    for (auto& [id, ex] : c->requests) {
      auto state = std::make_shared<Http3Responder::State>();
      state->conn = c;
      state->exchange = ex;
      state->id = id;
      ready.push_back({c, c->owner.lock(), std::move(state), std::move(ex->request)});
    }
    c->requests.clear();
  }
  if (ready.empty()) return;
  // The handlers call the connection (its peer, its congestion control) and
  // answer at once, both of which take mu.
  mu.unlock();
  for (auto& r : ready) {
    auto responder = std::make_shared<Http3Responder>(std::move(r.state));
    // The later handler takes precedence and may keep the responder after it returns. Without an
    // owner, or with neither handler set, the answer is an immediate 404.
    if (r.owner && options.http3_later) {
      options.http3_later(*r.owner, r.request, std::move(responder));
      continue;
    }
    HttpResponse answer =
        r.owner && options.http3 ? options.http3(*r.owner, r.request) : HttpResponse{404, {}, {}};
    (void)responder->Respond(std::move(answer));
  }
  ready.clear();  // what the handlers let go of goes with mu given up
  mu.lock();
}

Http3Responder::Http3Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A responder dropped before its answer is complete resets the stream, so the peer gets an error
// instead of waiting on. This also covers Begin without End, where a body cut short could
// otherwise pass for a whole one.
Http3Responder::~Http3Responder() {
  if (state_->ended) return;
  auto c = state_->conn.lock();
  if (!c) return;
  sync::MutexLock lk(c->loop->mu);
  Status why;
  if (!LiveExchange(*c, *state_, &why)) return;
  nghttp3_conn_shutdown_stream_write(c->h3, state_->id);
  ngtcp2_conn_shutdown_stream(c->conn, state_->id, NGHTTP3_H3_INTERNAL_ERROR);
  c->loop->Wake();
}

Status Http3Responder::Respond(HttpResponse response) {
  return StartAnswer(*state_, true, std::move(response));
}

Status Http3Responder::Begin(int status, std::vector<HttpHeader> headers) {
  return StartAnswer(*state_, false, HttpResponse{status, std::move(headers), {}});
}

Status Http3Responder::Write(std::span<const uint8_t> data, Deadline deadline) {
  auto c = state_->conn.lock();
  if (!c) return Error(tls::Code::kClosed, "the connection is closed");
  sync::MutexLock lk(c->loop->mu);
  if (!state_->begun || state_->ended) return Error(tls::Code::kInternal, "no answer body is open");
  Status why;
  std::shared_ptr<Exchange> ex;
  // The test comes before the new piece is added, so one Write can go past the limit by its full
  // size. With exactly 1 MiB queued, a 3 MiB piece is accepted and makes 4 MiB; the next Write
  // then waits until acknowledgements bring queued back to 1 MiB or less.
  while ((ex = LiveExchange(*c, *state_, &why)) && ex->queued > kMaxAnswerQueued) {
    if (!deadline) {
      c->loop->cv.wait(lk);
    } else if (c->loop->cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
      // None of data has been queued at this point, so the caller may offer the same piece again.
      return Error(tls::Code::kTimeout, "timed out");
    }
  }
  if (!ex) return why;
  if (data.empty()) return tls::Ok();
  ex->out.emplace_back(data.begin(), data.end());
  ex->queued += data.size();
  ResumeIfWaiting(*c, state_->id, *ex);
  c->loop->Wake();
  return tls::Ok();
}

// Closes the body without waiting for delivery. Pieces still in out are sent first, and the end
// flag goes with the last of them, or alone if ReadBody was already waiting.
Status Http3Responder::End() {
  auto c = state_->conn.lock();
  if (!c) return Error(tls::Code::kClosed, "the connection is closed");
  sync::MutexLock lk(c->loop->mu);
  if (!state_->begun || state_->ended) return Error(tls::Code::kInternal, "no answer body is open");
  Status why;
  auto ex = LiveExchange(*c, *state_, &why);
  if (!ex) return why;
  state_->ended = true;
  ex->eof = true;
  ResumeIfWaiting(*c, state_->id, *ex);
  c->loop->Wake();
  return tls::Ok();
}

}  // namespace tivane::platform::quic

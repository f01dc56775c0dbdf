/*
 * Lets any thread use a QUIC connection that a loop thread drives, and sets up that loop for a
 * client (Dial) or a server (Listener). Callers take the loop's mutex, change the queues and flags
 * in Connection::Impl or call ngtcp2 directly, and wake the loop to act on it. Calls that must
 * wait sleep on the loop's condition variable, mostly through ConnectionWait, which gives up the
 * mutex meanwhile, so they look up streams and state afresh afterwards. Sockets, options and the
 * wake descriptor are set before the loop's thread starts.
 */
#include "platform/quic/connection.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/quic/connection_impl.h"
#include "platform/tls/constants.h"

namespace tivane::platform::quic {

// Nanoseconds of the steady clock, the unit of ngtcp2's timestamps. The same clock serves
// Deadline, so a change of the wall clock disturbs neither.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

constexpr uint64_t kMaxQueued = 4 << 20;  // a writer waits past this many unacknowledged bytes

}  // namespace

// Tries IPv4 first and then IPv6 on the same storage. Host names are not resolved but refused with
// kConfig. The length is set to that of the family found, since bind and connect are given it.
Result<Address> Address::Parse(const std::string& ip, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    return Error(tls::Code::kConfig, "not an IP address: " + ip);
  }
  return a;
}

// Whatever is not AF_INET is printed as IPv6, in brackets so that the port stays apart:
// "[::1]:443". An Address left empty therefore reads "[::]:0".
std::string Address::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The comparison is exact, so "Content-Type" does not find "content-type". A missing header and
// one with an empty value look the same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

tls::HelloSpec QuicHelloSpec(const tls::HelloSpec& browser) {
  tls::HelloSpec s = browser;
  s.session_id_length = 0;
  s.alpn = {"h3"};
  std::erase(s.extensions, tls::ext::kPadding);
  // TLS 1.2 leftovers have no place under QUIC, which is TLS 1.3 only.
  std::erase(s.supported_versions, tls::kTls12);
  // A hello that already has the extension keeps it where it stands, since the order of extensions
  // is part of the shape being imitated.
  if (std::find(s.extensions.begin(), s.extensions.end(), tls::ext::kQuicTransportParameters) == s.extensions.end()) {
    // Before pre_shared_key, which must stay last.
    auto psk = std::find(s.extensions.begin(), s.extensions.end(), tls::ext::kPreSharedKey);
    // Without a pre_shared_key, psk is the end of the list and the extension is appended.
    s.extensions.insert(psk, tls::ext::kQuicTransportParameters);
  }
  return s;
}

// One round of a wait loop: true means test the condition again, false means give up with the
// reason in why(). The caller must hold lk and test its condition before each call, because a
// wake-up may be meant for someone else, and data that is already there should win over a timeout
// or a close.
bool ConnectionWait::Again(sync::MutexLock& lk, const Connection::Impl& c) {
  if (timed_out_) {
    why_ = Error(tls::Code::kTimeout, "timed out");
    return false;
  }
  if (c.done || c.closing) {
    why_ = c.ClosedError();
    return false;
  }
  if (!deadline_) {
    c.loop->cv.wait(lk);
  } else if (c.loop->cv.wait_until(lk, *deadline_) == std::cv_status::timeout) {
    timed_out_ = true;  // the caller's condition is tested once more
  }
  return true;
}

// A connection can end with no error recorded. Returning that Ok would make a failed call look
// successful, so it becomes kClosed.
Status Connection::Impl::ClosedError() const {
  return err.ok() ? Error(tls::Code::kClosed, "the connection is closed") : err;
}

// --- Connection ---

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() {
  // A client's loop serves this connection alone.
  if (impl_ && !impl_->server && impl_->loop != nullptr) impl_->loop->Stop();
}

Result<int64_t> Connection::OpenStream() {
  sync::MutexLock lk(impl_->loop->mu);
  if (impl_->done || impl_->closing) return impl_->ClosedError();
  int64_t id;
  // This does not wait for the peer to allow more streams: when its limit is used up, ngtcp2
  // returns an error and the caller gets kIo.
  int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return Error(tls::Code::kIo, std::string("opening a stream: ") + ngtcp2_strerror(rv));
  Stream& s = impl_->streams[id];
  s.classified = true;
  return id;
}

Status Connection::Write(int64_t id, std::span<const uint8_t> data, bool fin, Deadline deadline) {
  sync::MutexLock lk(impl_->loop->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error(tls::Code::kClosed, "no such stream");
  Stream* s = &it->second;
  // A FIN alone adds nothing to the queue: it never waits, so closing a
  // stream whose peer stopped reading cannot hang.
  if (!data.empty()) {
    ConnectionWait wait(deadline);
    for (;;) {
      // Looked up on each round because the mutex was free during the wait and ReleaseStream may
      // have erased the entry. A stream that is gone or closed ends the wait too, and the checks
      // after the loop report it. The limit is tested before appending, so one write may pass it:
      // with 4194303 bytes outstanding, a further 1 MiB is still taken whole.
      auto i = impl_->streams.find(id);
      if (i == impl_->streams.end() || i->second.closed ||
          i->second.tx_end - i->second.tx_front < kMaxQueued)
        break;
      if (!wait.Again(lk, *impl_)) return wait.why();
    }
  }
  it = impl_->streams.find(id);
  if (it == impl_->streams.end() || it->second.closed) return Error(tls::Code::kClosed, "the stream is closed");
  s = &it->second;
  if (s->fin_queued) return Error(tls::Code::kClosed, "the stream was ended");
  if (!data.empty()) {
    // The bytes are copied, so the caller may reuse its buffer as soon as Write returns. Ok means
    // queued, not delivered.
    s->tx.emplace_back(data.begin(), data.end());
    s->tx_end += data.size();
  }
  // Set after the bytes are queued, so that data and end passed in one call belong together. From
  // here on further writes to the stream are refused.
  if (fin) s->fin_queued = true;
  impl_->loop->Wake();
  return tls::Ok();
}

// Answers in a fixed order: buffered bytes, then the peer's end as 0, then a reset, then the
// reason the wait failed. Bytes that arrived before the connection ended can thus still be read.
// The out span should not be empty, since 0 would then be returned for waiting bytes as well.
Result<size_t> Connection::Read(int64_t id, std::span<uint8_t> out, Deadline deadline) {
  sync::MutexLock lk(impl_->loop->mu);
  if (impl_->streams.find(id) == impl_->streams.end()) return Error(tls::Code::kClosed, "no such stream");
  ConnectionWait wait(deadline);
  for (;;) {
    auto i = impl_->streams.find(id);
    if (i == impl_->streams.end() || i->second.rx_at < i->second.rx.size() || i->second.rx_fin ||
        i->second.rx_reset)
      break;
    // Leaves the loop instead of returning, so that the code below picks the error; w is still Ok
    // if the wait did not fail.
    if (!wait.Again(lk, *impl_)) break;
  }
  const Status& w = wait.why();
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error(tls::Code::kClosed, "the stream is closed");
  Stream& s = it->second;
  if (s.rx_at < s.rx.size()) {
    // With 10 bytes buffered and room for 4, successive calls return 4, 4 and 2. The buffer is
    // emptied once rx_at reaches its end, not shifted on each read.
    size_t n = std::min(out.size(), s.rx.size() - s.rx_at);
    std::memcpy(out.data(), s.rx.data() + s.rx_at, n);
    s.rx_at += n;
    if (s.rx_at == s.rx.size()) {
      s.rx.clear();
      s.rx_at = 0;
    }
    if (!impl_->done && !impl_->closing) {
      // Flow-control credit goes back as the caller takes bytes, so a slow reader holds the peer
      // back. Both the stream's and the connection's window need it, and the loop is woken to send
      // the update.
      ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
      ngtcp2_conn_extend_max_offset(impl_->conn, n);
      impl_->loop->Wake();
    }
    return n;
  }
  if (s.rx_fin) return size_t{0};
  if (s.rx_reset) return Error(tls::Code::kIo, "the peer reset the stream");
  return w.ok() ? Error(tls::Code::kClosed, "the stream is closed") : w;
}

void Connection::ResetStream(int64_t id, uint64_t code) {
  sync::MutexLock lk(impl_->loop->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || impl_->done) return;
  ngtcp2_conn_shutdown_stream(impl_->conn, id, code);
  // Marks the stream for Writes blocked on a full queue: the notify below wakes them and they fail
  // with kClosed.
  it->second.closed = true;
  impl_->loop->cv.notify_all();
  impl_->loop->Wake();
}

void Connection::ReleaseStream(int64_t id) {
  sync::MutexLock lk(impl_->loop->mu);
  auto it = impl_->streams.find(id);
  // Streams of the HTTP/3 layer are left alone, as they are not the application's to release.
  if (it == impl_->streams.end() || it->second.http3) return;
  Stream& s = it->second;
  if (s.ended || impl_->done || impl_->closing) {
    // Nothing more is to come for this stream, so the entry can go at once. Otherwise it stays,
    // marked released, while either side may still be in use.
    impl_->streams.erase(it);
  } else {
    s.released = true;
    // Unread bytes would never be taken; the peer is asked to stop instead.
    if (!s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, 0);
    s.rx.clear();
    s.rx_at = 0;
    impl_->loop->Wake();
  }
  // Threads waiting on this stream wake and look it up again, which ends their wait if the entry
  // was erased.
  impl_->loop->cv.notify_all();
}

size_t Connection::stream_count() const {
  sync::MutexLock lk(impl_->loop->mu);
  return impl_->streams.size();
}

Result<int64_t> Connection::AcceptStream(Deadline deadline) {
  sync::MutexLock lk(impl_->loop->mu);
  ConnectionWait wait(deadline);
  // The queue is tested before the connection's state, so streams that already arrived are handed
  // out even after a close.
  while (impl_->incoming.empty()) {
    if (!wait.Again(lk, *impl_)) return wait.why();
  }
  int64_t id = impl_->incoming.front();
  impl_->incoming.pop_front();
  return id;
}

// Ok means accepted for sending, not that the datagram arrived: with 1024 already queued a new one
// is dropped silently. A payload over the limit is an error instead, because a datagram is not
// split.
Status Connection::SendDatagram(std::span<const uint8_t> data) {
  sync::MutexLock lk(impl_->loop->mu);
  if (impl_->done || impl_->closing) return impl_->ClosedError();
  size_t max = impl_->MaxDatagramPayloadLocked();
  if (max == 0) return Error(tls::Code::kUnsupported, "the peer accepts no datagrams");
  if (data.size() > max) return Error(tls::Code::kRecordOverflow, "datagram too large: at most " + std::to_string(max));
  if (impl_->dgram_out.size() >= 1024) return tls::Ok();  // dropped, as the network may
  impl_->dgram_out.emplace_back(data.begin(), data.end());
  impl_->loop->Wake();
  return tls::Ok();
}

Result<Bytes> Connection::ReceiveDatagram(Deadline deadline) {
  sync::MutexLock lk(impl_->loop->mu);
  ConnectionWait wait(deadline);
  while (impl_->dgram_in.empty()) {
    if (!wait.Again(lk, *impl_)) return wait.why();
  }
  Bytes b = std::move(impl_->dgram_in.front());
  impl_->dgram_in.pop_front();
  return b;
}

size_t Connection::max_datagram_payload() const {
  sync::MutexLock lk(impl_->loop->mu);
  return impl_->MaxDatagramPayloadLocked();
}

// The caller must hold the loop's mutex. The peer's frame limit is capped at 1200, then 9 bytes
// come off for type and length: 65535 gives 1191, 100 gives 91, and 9 or less gives 0. Zero also
// means that the handshake is not done or that the peer takes no datagrams.
size_t Connection::Impl::MaxDatagramPayloadLocked() const {
  if (!handshake_done || conn == nullptr) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
  if (p == nullptr || p->max_datagram_frame_size == 0) return 0;
  // The frame's type and length, and the short header with its tag, fit beside it.
  uint64_t frame = std::min<uint64_t>(p->max_datagram_frame_size, 1200);
  return frame > 1 + 8 ? static_cast<size_t>(frame - 1 - 8) : 0;
}

void Connection::InstallCongestionControl(std::unique_ptr<CongestionControl> control) {
  sync::MutexLock lk(impl_->loop->mu);
  // A controller still pending from an earlier call is replaced and destroyed unused.
  impl_->pending_cc = std::move(control);
  impl_->ApplyPendingCc();
}

std::string Connection::congestion_control() const {
  sync::MutexLock lk(impl_->loop->mu);
  // A controller waiting to be applied is named ahead of the one it will replace.
  if (impl_->pending_cc) return impl_->pending_cc->Name();
  if (impl_->cc) return impl_->cc->control().Name();
  return "cubic";
}

void Connection::Close(uint64_t code, const std::string& reason) {
  {
    sync::MutexLock lk(impl_->loop->mu);
    // The lock ends with this block, so the loop thread can take the mutex as soon as it is woken.
    impl_->CloseLocked(code, reason);
  }
  impl_->loop->Wake();
}

bool Connection::closed() const {
  sync::MutexLock lk(impl_->loop->mu);
  // True as soon as closing begins, which can be before the connection is done.
  return impl_->done || impl_->closing;
}

Status Connection::error() const {
  sync::MutexLock lk(impl_->loop->mu);
  // The stored status as it is: unlike ClosedError, an Ok is not turned into kClosed.
  return impl_->err;
}

std::string Connection::alpn() const {
  sync::MutexLock lk(impl_->loop->mu);
  return impl_->alpn;
}

Address Connection::peer() const {
  sync::MutexLock lk(impl_->loop->mu);
  Address a;
  // Asked of ngtcp2 and not taken from the address dialled, because a connection's path can
  // change.
  const ngtcp2_path* p = ngtcp2_conn_get_path(impl_->conn);
  std::memcpy(&a.storage, p->remote.addr, p->remote.addrlen);
  a.length = p->remote.addrlen;
  return a;
}

Address Connection::local() const {
  sync::MutexLock lk(impl_->loop->mu);
  return impl_->local_addr;
}

Bytes Connection::sent_client_hello() const {
  sync::MutexLock lk(impl_->loop->mu);
  return impl_->sent_hello;
}

uint64_t Connection::congestion_window() const {
  sync::MutexLock lk(impl_->loop->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  // With a CongestionAdapter installed, this is the window its Publish last wrote, floor included.
  return st.cwnd;
}

uint64_t Connection::bytes_in_flight() const {
  sync::MutexLock lk(impl_->loop->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  return st.bytes_in_flight;
}

namespace {

Result<int> UdpSocket(const Address& bind_to, const Address* connect_to) {
  // Non-blocking, so that a socket with nothing to read or no room to send does not hold up the
  // loop thread.
  int fd = socket(bind_to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(tls::Code::kIo, std::string("socket: ") + strerror(errno));
  int big = 4 << 20;
  // Asks for 4 MiB each way. The results are ignored because the system may grant less and the
  // socket works all the same.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (bind(fd, bind_to.get(), bind_to.length) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    close(fd);
    return Error(tls::Code::kIo, std::string("bind: ") + strerror(e));
  }
  // Connecting a UDP socket sends nothing; it makes the kernel pass on datagrams from that peer
  // alone and settles the local address that LocalOf reads.
  if (connect_to != nullptr && connect(fd, connect_to->get(), connect_to->length) != 0) {
    int e = errno;
    close(fd);
    return Error(tls::Code::kIo, std::string("connect: ") + strerror(e));
  }
  return fd;
}

Address LocalOf(int fd) {
  Address a;
  a.length = sizeof a.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

}  // namespace

Result<std::shared_ptr<Connection>> Dial(const ClientOptions& options) {
  auto loop = std::make_shared<Loop>();
  if (options.conduit) {
    loop->conduit = options.conduit;
  } else {
    // An all-zero address of the remote's family: the system picks the interface and a free port.
    Address any;
    any.storage.ss_family = options.remote.storage.ss_family;
    any.length = options.remote.length;
    auto fd = UdpSocket(any, &options.remote);
    if (!fd.ok()) return fd.err();
    loop->fd = *fd;
  }
  loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto impl = std::make_shared<Connection::Impl>();
  impl->self = impl;
  impl->loop = loop.get();
  impl->loop_keep = loop;
  impl->client_options = options;
  impl->settings = options.settings;
  impl->local_addr = loop->conduit ? loop->conduit->local() : LocalOf(loop->fd);
  impl->remote_addr = options.remote;
  ngtcp2_path_storage_init(&impl->ps, impl->local_addr.get(), impl->local_addr.length, options.remote.get(),
                           options.remote.length, nullptr);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  ApplySettings(options.settings, st, params, false);
  // The first destination ID is random and must have at least 8 bytes under QUIC version 1; our
  // own ID may be empty.
  ngtcp2_cid dcid = RandomCid(8), scid = RandomCid(options.zero_length_source_cid ? 0 : 8);
  // The peer compares this parameter with the source ID in our packet headers and ends the
  // handshake if they differ.
  params.initial_scid = scid;
  ngtcp2_callbacks cb;
  FillCallbacks(cb, false);
  int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->ps.path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                  nullptr, impl.get());
  if (rv != 0) return Error(tls::Code::kInternal, std::string("QUIC: ") + ngtcp2_strerror(rv));
  // Zero leaves keep-alive off; 15 seconds are passed as 15000000000 nanoseconds.
  if (options.settings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(impl->conn, static_cast<uint64_t>(options.settings.keep_alive.count()) * NGTCP2_SECONDS);
  }
  auto conn = std::make_shared<Connection>(impl);
  // Called before the mutex is taken and the threads start, so the callback may use the
  // connection's locking methods, Close among them, without deadlock.
  if (options.dialing) options.dialing(conn);
  sync::MutexLock lk(impl->loop->mu);
  impl->owner = conn;
  // Registered before the loop's thread starts, so its first round already finds the connection.
  impl->loop->conns.push_back(impl);
  Loop* lp = loop.get();
  loop->thread = std::thread([lp] { lp->Run(); });
  // A conduit's Receive blocks, so it gets a thread of its own while Run goes on serving timers
  // and sends.
  if (loop->conduit) loop->reader = std::thread([lp] { lp->Read(); });
  ConnectionWait wait(Clock::now() + options.handshake_timeout);
  while (!impl->handshake_done) {
    if (wait.Again(lk, *impl)) continue;
    const Status& w = wait.why();
    // The connection's own error says more than the wait's, but a timeout overrides both with a
    // message that names the handshake.
    Status why = impl->err.ok() ? w : impl->err;
    if (w.code() == tls::Code::kTimeout) why = Error(tls::Code::kTimeout, "the QUIC handshake timed out");
    impl->CloseLocked(0, "");
    // lk was declared after conn and is therefore released first, so a Stop from the connection's
    // destructor does not run under this lock.
    return why;
  }
  return conn;
}

// --- Listener ---

struct Listener::Impl {
  std::shared_ptr<Loop> loop;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(ServerOptions options) {
  if (!options.tls) return Error(tls::Code::kConfig, "a QUIC server needs a TLS configuration");
  auto impl = std::make_unique<Impl>();
  impl->loop = std::make_shared<Loop>();
  Loop& loop = *impl->loop;
  if (options.conduit) {
    loop.conduit = options.conduit;
  } else {
    auto fd = UdpSocket(options.local, nullptr);
    if (!fd.ok()) return fd.err();
    loop.fd = *fd;
  }
  loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop.server = true;
  loop.options = std::move(options);
  // The address really bound replaces the one asked for, so a request for port 0 shows the port
  // chosen. This follows the move above, which would overwrite it.
  loop.options.local = loop.conduit ? loop.conduit->local() : LocalOf(loop.fd);
  Loop* lp = &loop;
  loop.thread = std::thread([lp] { lp->Run(); });
  if (loop.conduit) loop.reader = std::thread([lp] { lp->Read(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<std::shared_ptr<Connection>> Listener::Accept(Deadline deadline) {
  Loop& loop = *impl_->loop;
  sync::MutexLock lk(loop.mu);
  // stopping is looked at only while the queue is empty, so a connection already waiting is handed
  // out first.
  while (loop.accepted.empty()) {
    if (loop.stopping) return Error(tls::Code::kClosed, "the listener is closed");
    if (deadline) {
      // The queue is tested again after a timeout, so a connection that arrives just at the
      // deadline is not lost to the caller.
      if (loop.cv.wait_until(lk, *deadline) == std::cv_status::timeout && loop.accepted.empty()) {
        return Error(tls::Code::kTimeout, "timed out");
      }
    } else {
      loop.cv.wait(lk);
    }
  }
  auto c = std::move(loop.accepted.front());
  loop.accepted.pop_front();
  return c;
}

// Read without the mutex: Listen fills it in before the loop's thread starts.
Address Listener::local() const { return impl_->loop->options.local; }

void Listener::Close() {
  // The destructor calls this again after an explicit Close, so Stop has to tolerate being called
  // twice.
  if (impl_ && impl_->loop) impl_->loop->Stop();
}

}  // namespace tivane::platform::quic

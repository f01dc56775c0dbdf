/*
 * Presents a QUIC connection as ordinary connections: StreamConn wraps one stream, and UdpSession
 * carries messages in QUIC datagrams. A SessionManager runs a receiver thread that reads the
 * session id from each datagram and queues it with the matching session, where Read picks it up.
 * When it has an add_conn_ callback, it also creates sessions for unknown ids and runs a second
 * thread that closes idle ones. Locks are taken in the order stop_mu_, the manager's mu_, then a
 * session's mu_.
 */
#include "transport/internet/hysteria/conn.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/errors/errors.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
using korrin::Result;

namespace {

// Zero stands for no deadline. Other counts are carried over unchanged, so both clocks must share
// their tick and epoch.
quic::Deadline DeadlineOf(clock::TimePoint::rep r) {
  if (r == 0) return std::nullopt;
  return quic::Clock::time_point(quic::Clock::duration(r));
}

// Only timeouts and closes keep an identity that callers can compare; other errors survive as
// message text.
error FromQuic(const tivane::platform::tls::Error& e) {
  if (e.code() == tivane::platform::tls::Code::kTimeout) return net::ErrDeadline();
  if (e.code() == tivane::platform::tls::Code::kClosed) return net::ErrClosed();
  return errors::New(e.message());
}

}  // namespace

size_t DatagramTooLargeLimit(const error& e) {
  // Follows the chain of wrapped errors, so the limit is found even after a caller has added
  // context. Zero means there is no such error in it.
  for (const ErrorValue* v = e.get(); v != nullptr; v = v->Unwrap().get()) {
    if (const auto* t = dynamic_cast<const DatagramTooLargeError*>(v)) return t->max_payload();
  }
  return 0;
}

net::SocketAddr ToSocketAddr(const quic::Address& a) {
  return net::SocketAddrFromSys(net::SocketAddr::Kind::UDP, a.get(), a.length);
}

quic::Address FromSocketAddr(const net::SocketAddr& a) {
  quic::Address out;
  out.length = std::min<socklen_t>(a.sockaddr_len(), sizeof out.storage);
  if (out.length > 0) std::memcpy(&out.storage, a.sockaddr_ptr(), out.length);
  return out;
}

void PacketConnConduit::Send(std::span<const uint8_t> datagram, const quic::Address& to) {
  (void)conn_->WriteTo(datagram, ToSocketAddr(to));  // a datagram lost here is one QUIC resends
}

// When peer_ is set it is reported as the source of every datagram, whatever address the socket
// gave.
quic::Result<size_t> PacketConnConduit::Receive(std::span<uint8_t> out, quic::Address* from) {
  for (;;) {
    net::ReadFromResult r = conn_->ReadFrom(out);
    // Any read error is reported as closed, a deadline included.
    if (r.err)
      return tivane::platform::tls::Error(tivane::platform::tls::Code::kClosed, r.err->Error());
    if (r.n == 0) continue;  // nothing QUIC could read
    *from = peer_ ? *peer_ : FromSocketAddr(r.addr);
    return r.n;
  }
}

// The addresses are read through the member conn_, as the parameter has already been moved from,
// so conn_ must stay declared before them. They are a snapshot and do not follow later address
// changes.
StreamConn::StreamConn(std::shared_ptr<quic::Connection> conn, int64_t stream, bool client, User user)
    : conn_(std::move(conn)),
      stream_(stream),
      local_(ToSocketAddr(conn_->local())),
      remote_(ToSocketAddr(conn_->peer())),
      client_(client),
      user_(std::move(user)) {}

StreamConn::~StreamConn() { (void)Close(); }

io::IOResult StreamConn::Read(std::span<uint8_t> p) {
  if (closed_) return {0, net::ErrClosed()};
  auto n = conn_->Read(stream_, p, DeadlineOf(read_deadline_));
  if (!n.ok()) return {0, FromQuic(n.err())};
  // A successful read of zero bytes is taken as the end of the peer's stream.
  if (*n == 0) return {0, io::ErrEOF()};
  return {*n, nullptr};
}

io::IOResult StreamConn::Write(std::span<const uint8_t> p) {
  // Keeps writes whole and in order, and lets Close find out whether one is in progress.
  tivane::platform::sync::MutexLock lk(write_mu_);
  if (closed_) return {0, net::ErrClosed()};
  quic::Deadline d = DeadlineOf(write_deadline_);
  if (client_) {
    client_ = false;  // sent once, even when this write fails
    // The frame type goes out in the same write as the first payload, but the returned count
    // leaves it out, so callers see only their own bytes.
    quic::Bytes first(kStreamFrameType, kStreamFrameType + 2);
    first.insert(first.end(), p.begin(), p.end());
    auto s = conn_->Write(stream_, first, false, d);
    if (!s.ok()) return {0, FromQuic(s)};
    return {p.size(), nullptr};
  }
  auto s = conn_->Write(stream_, p, false, d);
  if (!s.ok()) return {0, FromQuic(s)};
  return {p.size(), nullptr};
}

error StreamConn::Close() {
  tivane::platform::sync::MutexLock lk(close_mu_);
  // Later calls do nothing, so the destructor can close again after an explicit Close.
  if (closed_.exchange(true)) return nullptr;
  // Only tries the lock: waiting for a blocked writer could hold Close up for as long as that
  // write lasts. If the lock is taken elsewhere, the stream is reset instead of ended in order.
  std::unique_lock w(write_mu_, std::try_to_lock);
  if (w.owns_lock()) {
    // Nothing being written: end the stream so that the peer reads to its end.
    auto s = conn_->Write(stream_, {}, true);
    conn_->ReleaseStream(stream_);
    return s.ok() ? nullptr : FromQuic(s);
  }
  conn_->ResetStream(stream_, 0);
  conn_->ReleaseStream(stream_);
  return nullptr;
}

error StreamConn::SetDeadline(clock::TimePoint t) {
  // Takes effect for calls that start afterwards; a Read or Write already waiting keeps the
  // deadline it was given.
  read_deadline_ = t.time_since_epoch().count();
  write_deadline_ = t.time_since_epoch().count();
  return nullptr;
}
error StreamConn::SetReadDeadline(clock::TimePoint t) {
  read_deadline_ = t.time_since_epoch().count();
  return nullptr;
}
error StreamConn::SetWriteDeadline(clock::TimePoint t) {
  write_deadline_ = t.time_since_epoch().count();
  return nullptr;
}

// The session refers back to its manager weakly, because the manager's map owns the sessions and a
// strong reference would form a cycle.
UdpSession::UdpSession(std::shared_ptr<SessionManager> manager, uint32_t id, User user)
    : manager_(manager), id_(id), user_(std::move(user)), time_(std::chrono::steady_clock::now()) {
  local_ = ToSocketAddr(manager->conn_->local());
  remote_ = ToSocketAddr(manager->conn_->peer());
}

io::IOResult UdpSession::Read(std::span<uint8_t> p) {
  tivane::platform::sync::MutexLock lk(mu_);
  cv_.wait(lk, [&]() REQUIRES(mu_) { return !queue_.empty() || queue_closed_; });
  // Closing does not discard the queue: messages already there are still delivered before the end
  // is reported.
  if (queue_.empty()) return {0, io::ErrEOF()};
  quic::Bytes d = std::move(queue_.front());
  queue_.pop_front();
  // Reading counts as activity for Sweep, while the mere arrival of a datagram does not.
  time_ = std::chrono::steady_clock::now();
  // One call consumes one message, id bytes included. A 50-byte message read into 10 bytes returns
  // 10 and loses the other 40.
  size_t n = std::min(p.size(), d.size());
  std::memcpy(p.data(), d.data(), n);
  return {n, nullptr};
}

io::IOResult UdpSession::Write(std::span<const uint8_t> p) {
  if (closed_) return {0, io::ErrClosedPipe()};
  if (p.size() < 4) return {0, errors::New("a UDP message shorter than its session id")};
  auto m = manager_.lock();
  if (!m) return {0, io::ErrClosedPipe()};
  quic::Bytes d(p.begin(), p.end());
  // The caller's first four bytes are only room for the id, written high byte first: id 258
  // becomes 0, 0, 1, 2.
  d[0] = static_cast<uint8_t>(id_ >> 24);
  d[1] = static_cast<uint8_t>(id_ >> 16);
  d[2] = static_cast<uint8_t>(id_ >> 8);
  d[3] = static_cast<uint8_t>(id_);
  auto s = m->conn_->SendDatagram(d);
  // An oversized datagram becomes a typed error carrying the current limit, which
  // DatagramTooLargeLimit can later extract.
  if (!s.ok() && s.code() == tivane::platform::tls::Code::kRecordOverflow) {
    return {0, std::make_shared<DatagramTooLargeError>(m->conn_->max_datagram_payload())};
  }
  if (!s.ok()) return {0, errors::New(s.message())};
  Update();
  return {p.size(), nullptr};
}

error UdpSession::Close() {
  if (auto m = manager_.lock()) m->CloseSession(*this);
  return nullptr;
}

std::chrono::steady_clock::time_point UdpSession::Time() const {
  tivane::platform::sync::MutexLock lk(mu_);
  return time_;
}

void UdpSession::Update() {
  tivane::platform::sync::MutexLock lk(mu_);
  time_ = std::chrono::steady_clock::now();
}

std::shared_ptr<SessionManager> SessionManager::Start(std::shared_ptr<quic::Connection> conn, AddConn add_conn,
                                                      std::chrono::seconds idle, User user, size_t max_sessions) {
  auto m = std::shared_ptr<SessionManager>(new SessionManager());
  m->conn_ = std::move(conn);
  m->add_conn_ = std::move(add_conn);
  m->idle_ = idle;
  m->user_ = std::move(user);
  m->max_sessions_ = max_sessions;
  // The threads get a raw pointer, since a shared one would keep the manager alive and its
  // destructor from ever stopping them. All fields are set before either thread starts.
  SessionManager* raw = m.get();
  m->receiver_ = std::thread([raw] { raw->Run(); });
  if (m->add_conn_) m->sweeper_ = std::thread([raw] { raw->Sweep(); });
  return m;
}

SessionManager::~SessionManager() { Stop(); }

void SessionManager::Stop() {
  {
    tivane::platform::sync::MutexLock lk(stop_mu_);
    // Set under the lock so that Sweep cannot miss the change between its test and its wait. Run
    // has no such wakeup and notices at its next poll.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (std::thread* t : {&receiver_, &sweeper_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

size_t SessionManager::size() const {
  tivane::platform::sync::ReaderLock lk(mu_);
  return sessions_.size();
}

Result<std::shared_ptr<UdpSession>> SessionManager::NewSession() {
  tivane::platform::sync::WriterLock lk(mu_);
  // Checked under the lock that Run holds when it sets closed_, so no session can slip in after
  // the final round of closing.
  if (closed_) return errors::New("closed");
  auto s = std::make_shared<UdpSession>(shared_from_this(), next_, User{});
  sessions_[next_] = s;
  ++next_;  // wraps after 4294967295
  return s;
}

void SessionManager::CloseSession(UdpSession& s) {
  tivane::platform::sync::WriterLock lk(mu_);
  if (s.closed_.exchange(true)) return;
  {
    tivane::platform::sync::MutexLock q(s.mu_);
    // Changed under the session's lock so that a Read about to wait cannot miss the notification.
    s.queue_closed_ = true;
  }
  s.cv_.notify_all();
  auto it = sessions_.find(s.id_);
  // After the id counter wraps, a newer session may hold this id, so the entry goes only if it is
  // still this one. Erasing comes last because it may release the final reference.
  if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
}

void SessionManager::Feed(uint32_t id, quic::Bytes datagram) {
  std::shared_ptr<UdpSession> s;
  {
    tivane::platform::sync::ReaderLock lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s) {
    if (!add_conn_) return;  // the client opens its sessions itself
    tivane::platform::sync::WriterLock lk(mu_);
    // Looked up again because the map may have changed between releasing the reader lock and
    // getting the writer lock.
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      s = it->second;
    } else {
      // At the limit only datagrams with new ids are dropped; existing sessions are still served.
      if (closed_ || sessions_.size() >= max_sessions_) return;
      s = std::make_shared<UdpSession>(shared_from_this(), id, user_);
      sessions_[id] = s;
      // Runs with mu_ held for writing, so the callback must not create or close sessions of this
      // manager, or ask for its size, on this thread.
      add_conn_(s);
    }
  }
  {
    tivane::platform::sync::MutexLock q(s->mu_);
    // A full queue drops the newest datagram, so that one slow reader cannot stall the receiver
    // for all sessions.
    if (s->queue_closed_ || s->queue_.size() >= kSessionQueue) return;
    s->queue_.push_back(std::move(datagram));
  }
  s->cv_.notify_one();
}

void SessionManager::Run() {
  for (;;) {
    {
      tivane::platform::sync::MutexLock lk(stop_mu_);
      if (stopping_) break;
    }
    // The short timeout is what lets the loop look at stopping_ again while no datagrams arrive.
    auto d = conn_->ReceiveDatagram(quic::Clock::now() + std::chrono::milliseconds(200));
    if (!d.ok()) {
      if (d.err().code() == tivane::platform::tls::Code::kTimeout) continue;
      break;  // the connection ended
    }
    if (d->size() < 4) continue;
    uint32_t id = (uint32_t{(*d)[0]} << 24) | (uint32_t{(*d)[1]} << 16) | (uint32_t{(*d)[2]} << 8) | (*d)[3];
    Feed(id, std::move(*d));
  }
  // Collected first and closed after mu_ is released, because CloseSession takes that lock itself.
  std::vector<std::shared_ptr<UdpSession>> all;
  {
    tivane::platform::sync::WriterLock lk(mu_);
    closed_ = true;
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) CloseSession(*s);
}

void SessionManager::Sweep() {
  tivane::platform::sync::MutexLock stop(stop_mu_);
  for (;;) {
    // The wait releases stop_mu_, but a sweep in progress holds it, so Stop waits for that pass to
    // finish.
    if (stop_cv_.wait_for(stop, std::chrono::seconds(1),
                          [&]() REQUIRES(stop_mu_) { return stopping_; }))
      return;
    std::vector<std::shared_ptr<UdpSession>> idle;
    {
      tivane::platform::sync::ReaderLock lk(mu_);
      if (closed_) return;
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, s] : sessions_) {
        // Measured from the last Read or successful Write. With a pass about once a second, a
        // session can outlive its idle limit slightly.
        if (now - s->Time() > idle_) idle.push_back(s);
      }
    }
    for (auto& s : idle) CloseSession(*s);
  }
}

}  // namespace korrin::transport::internet::hysteria

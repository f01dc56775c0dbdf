/*
 * Runs the listening side: Listen checks the options, builds the QUIC listener and starts an
 * accept thread, which gives each connection a thread in Serve. HTTP requests reach Handle through
 * a callback and raw streams reach Serve; the two meet in the PerConn state, where a successful
 * Authenticate records the user and may start the datagram sessions. A stream that finds no
 * authentication there is reset. mu_ guards the two containers, each PerConn has its own lock, and
 * closing_ ends the loops, whose accept calls wait 500 ms at a time so that they notice it.
 */
#include "transport/internet/hysteria/hub.h"

#include <openssl/rand.h>

#include "common/errors/errors.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
using namespace std::chrono_literals;

// A window left at zero becomes 8 MiB per stream or 20 MiB per connection (8388608 and 20971520
// bytes), and an idle timeout not above zero becomes 30 seconds. Keep-alive is set for a client
// alone.
quic::Settings QuicSettings(const QuicParams& p, bool server) {
  quic::Settings s;
  s.initial_stream_window = p.init_stream_receive_window() ? p.init_stream_receive_window() : 8388608;
  s.max_stream_window = p.max_stream_receive_window() ? p.max_stream_receive_window() : 8388608;
  s.initial_connection_window = p.init_conn_receive_window() ? p.init_conn_receive_window() : 20971520;
  s.max_connection_window = p.max_conn_receive_window() ? p.max_conn_receive_window() : 20971520;
  s.idle_timeout = std::chrono::seconds(p.max_idle_timeout() > 0 ? p.max_idle_timeout() : 30);
  if (!server && p.keep_alive_period() > 0) s.keep_alive = std::chrono::seconds(p.keep_alive_period());
  s.path_mtu_discovery = !p.disable_path_mtu_discovery();
  s.datagrams = true;
  s.max_datagram_frame = 1200;
  if (server) s.max_incoming_bidi_streams = p.max_incoming_streams() > 0 ? static_cast<uint64_t>(p.max_incoming_streams()) : 1024;
  return s;
}

Result<std::unique_ptr<Hub>> Hub::Listen(HubOptions options) {
  if (!options.tls) return errors::New("tls config is nil");
  if (!options.validator && options.config.auth().empty()) return errors::New("validator is nil");
  auto masq = Masquerade::Make(options.config);
  if (!masq.ok()) return masq.err();
  if (error e = CheckCongestion(options.params)) return e;
  std::unique_ptr<Hub> hub(new Hub());
  hub->masquerade_ = *masq;
  hub->options_ = std::move(options);
  // A copy, so that filling in the ALPN does not touch the config the caller shares.
  auto tls = std::make_shared<tivane::platform::tls::ServerConfig>(*hub->options_.tls);
  if (tls->alpn.empty()) tls->alpn = {"h3"};
  quic::ServerOptions so;
  so.local = hub->options_.local;
  so.tls = tls;
  so.settings = QuicSettings(hub->options_.params, true);
  // 0x44 0x01 is a two-byte varint: the top bits 01 give the length, and 0x4401 & 0x3fff leaves
  // 0x401.
  so.raw_stream_prefix.assign(kStreamFrameType, kStreamFrameType + 2);
  if (!hub->options_.params.disable_stateless_reset()) {
    so.stateless_reset_key.resize(32);
    if (RAND_bytes(so.stateless_reset_key.data(), 32) != 1)
      return errors::New("no random source for the reset key");
  }
  if (hub->options_.final_mask) {
    auto pc = hub->options_.final_mask->ListenPacket(common::context::Background(),
                                                     ToSocketAddr(so.local));
    if (!pc.ok()) return pc.err();
    so.conduit = std::make_shared<PacketConnConduit>(*pc);
  }
  // The hub stays at this heap address when the unique_ptr is moved, so the callback and the
  // thread can hold the raw pointer.
  Hub* raw = hub.get();
  so.http3_later = [raw](quic::Connection& c, const quic::HttpRequest& r,
                         std::shared_ptr<quic::Http3Responder> w) {
    raw->Handle(c, r, std::move(w));
  };
  std::shared_ptr<quic::PacketConduit> conduit = so.conduit;
  auto l = quic::Listener::Listen(std::move(so));
  if (!l.ok()) {
    if (conduit) conduit->Close();  // the loop that would have closed it never ran
    return errors::New(l.err().message());
  }
  hub->listener_ = std::move(*l);
  hub->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return hub;
}

Hub::~Hub() { Close(); }

quic::Address Hub::local() const { return listener_->local(); }

void Hub::Close() {
  if (closing_.exchange(true)) return;
  if (listener_) listener_->Close();  // none when Listen failed
  if (masquerade_) masquerade_->Stop();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is joined first because it is what adds to servers_. The threads are then joined
  // without mu_, which Serve takes on its way out; holding it here would deadlock.
  std::vector<std::thread> servers;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    servers = std::move(servers_);
  }
  for (auto& t : servers) t.join();
  std::map<const quic::Connection*, std::shared_ptr<PerConn>> conns;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    conns = std::move(conns_);
  }
  for (auto& [c, st] : conns) {
    std::shared_ptr<SessionManager> udp;
    {
      tivane::platform::sync::MutexLock lk(st->mu);
      udp = st->udp;
    }
    if (udp) udp->Stop();
  }
}

std::shared_ptr<Hub::PerConn> Hub::StateOf(quic::Connection& conn) {
  tivane::platform::sync::MutexLock lk(mu_);
  // Handle or Serve may come first for a connection; whichever does creates the entry.
  auto& st = conns_[&conn];
  if (!st) st = std::make_shared<PerConn>();
  return st;
}

void Hub::Handle(quic::Connection& conn, const quic::HttpRequest& request,
                 std::shared_ptr<quic::Http3Responder> responder) {
  if (auto reply = Authenticate(conn, request)) {
    (void)responder->Respond(std::move(*reply));
    return;
  }
  std::string peer = conn.peer().ToString();
  peer = peer.substr(0, peer.rfind(':'));
  // "[::1]:443" has lost its port by now and is "[::1]"; this leaves "::1".
  if (!peer.empty() && peer.front() == '[') peer = peer.substr(1, peer.size() - 2);
  masquerade_->Answer(request, peer, std::move(responder));
}

std::optional<quic::HttpResponse> Hub::Authenticate(quic::Connection& conn,
                                                    const quic::HttpRequest& request) {
  auto attempt = ParseAuthRequest(request);
  if (!attempt) return std::nullopt;
  auto st = StateOf(conn);
  // Held to the end, so two requests on one connection cannot both start a session manager.
  tivane::platform::sync::MutexLock lk(st->mu);
  const Config& cfg = options_.config;
  bool udp = options_.validator != nullptr;
  // A repeated request is answered again without a new lookup or a second manager.
  if (st->auth) return MakeAuthReply(udp, options_.params.brutal_down());
  std::string peer = conn.peer().ToString();
  peer = peer.substr(0, peer.rfind(':'));  // per address, whatever the port
  if (!options_.limiter->Allow(peer)) return std::nullopt;
  bool ok = false;
  // A validator with accounts decides alone; the shared secret counts when there is no validator
  // or it has no accounts, and an empty secret matches nothing.
  if (options_.validator && options_.validator->Count() > 0) {
    if (auto user = options_.validator->Lookup(attempt->auth)) {
      ok = true;
      st->user = user;
    }
  } else {
    ok = !cfg.auth().empty() && cfg.auth() == attempt->auth;
  }
  if (!ok) return std::nullopt;
  options_.limiter->Succeeded(peer);
  st->auth = true;
  InstallCongestion(conn, ChooseCongestion(options_.params, attempt->rx));
  if (udp) {
    auto self = conn.shared_from_this();
    auto add = options_.add_conn;
    int64_t idle = cfg.udp_idle_timeout() > 0 ? cfg.udp_idle_timeout() : 60;
    // The lambda is non-empty even when add_conn is not set, which is what makes this a
    // server-side manager. It copies the handler and so does not refer to the hub.
    st->udp = SessionManager::Start(
        self, [add](std::shared_ptr<UdpSession> s) { if (add) add(std::move(s)); }, std::chrono::seconds(idle), st->user);
  }
  return MakeAuthReply(udp, options_.params.brutal_down());
}

void Hub::AcceptLoop() {
  while (!closing_) {
    auto c = listener_->Accept(quic::Clock::now() + 500ms);
    if (!c.ok()) {
      if (c.err().code() == tivane::platform::tls::Code::kTimeout) continue;
      if (!closing_)
        errors::LogErrorInner(common::context::Background(), errors::New(c.err().message()),
                              "failed to serve hysteria");
      return;
    }
    std::shared_ptr<quic::Connection> conn = *c;
    tivane::platform::sync::MutexLock lk(mu_);
    servers_.emplace_back([this, conn] { Serve(conn); });
  }
}

void Hub::Serve(std::shared_ptr<quic::Connection> conn) {
  auto st = StateOf(*conn);
  while (!closing_) {
    auto id = conn->AcceptStream(quic::Clock::now() + 500ms);
    if (!id.ok()) {
      if (id.err().code() == tivane::platform::tls::Code::kTimeout) continue;
      break;
    }
    User user;
    bool auth;
    {
      tivane::platform::sync::MutexLock lk(st->mu);
      auth = st->auth;
      user = st->user;
    }
    uint8_t type[2];
    size_t got = 0;
    // The type may arrive a byte at a time: with got at 1 the next read asks for one byte more.
    // StreamConn thus starts behind it.
    while (auth && got < 2) {
      auto n = conn->Read(*id, std::span<uint8_t>(type + got, 2 - got), quic::Clock::now() + 10s);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    if (!auth || got < 2) {
      conn->ResetStream(*id, 0x10d);
      continue;
    }
    if (options_.add_conn) options_.add_conn(std::make_shared<StreamConn>(conn, *id, false, user));
  }
  if (!closing_) conn->Close(0x100, "");
  std::shared_ptr<SessionManager> udp;
  {
    tivane::platform::sync::MutexLock lk(st->mu);
    udp = st->udp;
  }
  if (udp) udp->Stop();
  // The key is an address, so the entry goes while conn still holds the connection: a later one at
  // the same address would otherwise find auth already set.
  tivane::platform::sync::MutexLock lk(mu_);
  conns_.erase(conn.get());
}

}  // namespace korrin::transport::internet::hysteria

/*
 * Resolves names over QUIC, with one stream for each query on a connection that the queries share.
 * The factory opens nothing: the first query that needs a stream makes getConnection dial, and
 * later ones reuse that connection until it has closed. exchange then writes one framed message,
 * reads one framed reply and passes the record to the cache controller. mu_ guards the shared
 * connection pointer.
 */
#include "app/dns/nameserver_quic.h"

#include <thread>

#include "app/dns/nameserver_tcp.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;
namespace quic = tivane::platform::quic;
using features::dns::IPOption;

namespace {

error FromQUIC(const tivane::platform::tls::Error& e) { return errors::New(e.message()); }

// The core's deadline (on its clock) as one of the QUIC layer's.
quic::Deadline QUICDeadline(const Context& ctx, common::clock::Clock& clk) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  // The two clocks may have different origins, so only the remaining time is carried over. With 3
  // seconds left the result is 3 seconds from now on the QUIC clock; a deadline already past is
  // clamped to now.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - clk.Now());
  return quic::Clock::now() + std::max(left, std::chrono::nanoseconds(0));
}

// A stream's receiving side as a byte reader; reads end at the deadline.
class StreamReader final : public io::Reader {
 public:
  StreamReader(QUICNameServer::Stream s, quic::Deadline deadline) : s_(std::move(s)), deadline_(deadline) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    auto n = s_.conn->Read(s_.id, p, deadline_);
    if (!n.ok()) return {0, FromQUIC(n.err())};
    // A read of zero bytes means the peer has ended its side, which an io::Reader reports as EOF.
    if (*n == 0) return {0, io::ErrEOF()};
    return {*n, nullptr};
  }

 private:
  QUICNameServer::Stream s_;
  quic::Deadline deadline_;
};

}  // namespace

QUICNameServer::QUICNameServer(net::Destination destination, std::string name, bool disableCache,
                               bool serveStale, std::uint32_t serveExpiredTTL, std::vector<std::uint8_t> clientIP,
                               QUICOptions options)
    : destination_(std::move(destination)), clientIP_(std::move(clientIP)), options_(std::move(options)),
      clk_(*options_.clock) {
  cacheController_ = std::make_unique<CacheController>(std::move(name), disableCache, serveStale, serveExpiredTTL, clk_);
}

QUICNameServer::~QUICNameServer() {
  // The order matters: running exchanges still use the connection and the cache controller, so
  // they are waited for before the connection is closed.
  cacheController_->closeRefreshes();
  tasks_.WaitIdle();
  tivane::platform::sync::WriterLock lock(mu_);
  if (connection_) connection_->Close(0, "");
}

Result<std::shared_ptr<QUICNameServer>> QUICNameServer::NewQUICNameServer(
    const ServerURL& url, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
    std::vector<std::uint8_t> clientIP, QUICOptions options) {
  net::Port port(kQUICDefaultPort);
  // Without a port in the URL the default stays. A port that can't be parsed fails the creation
  // here, before any query is made.
  if (!url.port.empty()) {
    auto p = net::PortFromString(url.port);
    if (!p.ok()) return p.err();
    port = *p;
  }
  net::Destination dest{net::ParseAddress(url.hostname), port, net::UDP};
  const std::string text = url.scheme + "://" + url.host + url.rest;
  std::shared_ptr<QUICNameServer> s(new QUICNameServer(dest, text, disableCache, serveStale, serveExpiredTTL,
                                                       std::move(clientIP), std::move(options)));
  errors::LogInfo(Context(), "DNS: created Local DNS-over-QUIC client for ", text);
  return s;
}

features::dns::LookupResult QUICNameServer::QueryIP(const Context& ctx, const std::string& domain,
                                                    const IPOption& option) {
  return queryIP(ctx, *this, domain, option);
}

Result<std::shared_ptr<QUICNameServer::Connection>> QUICNameServer::openConnection() {
  auto dial = [this]() -> Result<std::shared_ptr<Connection>> {
    // The same text serves as the address to dial, the server name sent in the handshake and the
    // name the certificate is checked against.
    const std::string host = destination_.Address.String();
    auto remote = quic::Address::Parse(host, destination_.Port.Value());
    if (!remote.ok()) return FromQUIC(remote.err());
    quic::ClientOptions o;
    o.remote = *remote;
    o.server_name = host;
    o.alpn = {"http/1.1", "h2", "doq"};
    o.verify.name = host;
    o.verify.roots = options_.roots;
    if (!o.verify.roots) {
      auto system = tivane::platform::tls::RootStore::System();
      if (system.ok()) o.verify.roots = *system;
    }
    o.handshake_timeout = kQUICHandshakeTimeout;
    auto c = quic::Dial(o);
    if (!c.ok()) return FromQUIC(c.err());
    return *c;
  };
  // The dial is a lambda so that its early returns end up here and the access record below is
  // still written. getConnection may call this method twice, which then leaves two records.
  auto out = dial();
  // Recorded whether or not the dial worked.
  auto access = std::make_shared<common::log::AccessMessage>();
  access->from = std::string("DNS");
  access->to = destination_.String();
  access->status = common::log::kAccessAccepted;
  access->detour = "local";
  common::log::Record(access);
  return out;
}

Result<std::shared_ptr<QUICNameServer::Connection>> QUICNameServer::getConnection() {
  {
    tivane::platform::sync::ReaderLock lock(mu_);
    if (connection_ && !connection_->closed()) return connection_;
    // An ended connection is closed with code 0 before another is opened.
    if (connection_) connection_->Close(0, "");
  }
  tivane::platform::sync::WriterLock lock(mu_);
  // Another query may have opened one meanwhile: share it.
  if (connection_ && !connection_->closed()) return connection_;
  // The dial runs under the writer lock, so other queries wait for it and then share its result
  // instead of dialing too. A failed dial is tried once more at once; after a second failure
  // connection_ is left as it was and the next query starts over.
  auto c = openConnection();
  if (!c.ok()) c = openConnection();
  if (!c.ok()) return c.err();
  connection_ = *c;
  return connection_;
}

Result<QUICNameServer::Stream> QUICNameServer::openStream(const Context& ctx) {
  auto conn = getConnection();
  if (!conn.ok()) return conn.err();
  // The peer may allow no more streams for now: wait while ctx allows.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto id = (*conn)->OpenStream();
    if (id.ok()) return Stream{*conn, *id};
    // A closed connection will never give a stream, so waiting ends at once with the error from
    // OpenStream. ctx is checked only after a failed attempt, so a free stream is returned even if
    // ctx has already ended.
    if ((*conn)->closed()) return FromQUIC(id.err());
    if (error e = ctx.Err()) return e;
    tivane::platform::sync::SleepFor(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 milliseconds, where they stay.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void QUICNameServer::sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                               const IPOption& option) {
  errors::LogInfo(ctx, Name(), " querying: ", fqdn);
  auto opt = genEDNS0Options(clientIP_, 0);
  // Every DoQ message carries ID 0.
  RunExchanges(ctx, errs, fqdn, option, buildReqMsgs(fqdn, option, [] { return std::uint16_t{0}; }, opt, clk_),
               kQUICDefaultDeadline, clk_, tasks_, [this, ctx, errs](dnsRequest r, common::clock::TimePoint deadline) {
                 exchange(ctx, errs, std::move(r), deadline);
               });
}

void QUICNameServer::exchange(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, dnsRequest req,
                              common::clock::TimePoint deadline) {
  StreamExchange x(ctx, errs, "quic", deadline, clk_);
  auto fail = [&x](const error& cause, const char* what) { x.fail(cause, what); };
  const Context& rctx = x.request();

  // DNS over QUIC puts the same two-byte length before a message as DNS over TCP, so the TCP
  // framing and reply reader are used here.
  TCPFrame frame = FrameTCPQuery(req.msg);
  if (frame.failure) return fail(frame.cause, frame.failure);

  auto stream = openStream(rctx);
  if (!stream.ok()) return fail(stream.err(), "failed to open quic connection");
  const quic::Deadline qd = QUICDeadline(rctx, clk_);
  // The message and the end of our sending side go together.
  if (auto w = stream->conn->Write(stream->id, frame.bytes, true, qd); !w.ok()) {
    // Only this stream is reset; the connection stays open for the other queries on it.
    stream->conn->ResetStream(stream->id, 0);
    return fail(FromQUIC(w), "failed to send query");
  }
  StreamReader reader(*stream, qd);
  TCPReply reply = ReadTCPReply(reader);
  if (reply.failure) {
    stream->conn->ResetStream(stream->id, 0);
    return fail(reply.cause, reply.failure);
  }
  x.finish();
  ParseResult parsed = parseResponse(reply.body, clk_);
  if (parsed.err) return fail(parsed.err, "failed to handle response");
  // A good reply leaves through the cache controller, while failures go through x.
  cacheController_->updateRecord(req, parsed.rec);
}

}  // namespace korrin::app::dns

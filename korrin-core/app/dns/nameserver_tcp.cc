/*
 * Sends DNS queries over stream connections, a fresh one for each message, and hands the parsed
 * replies to the cache controller. sendQuery builds the messages and RunExchanges puts each on a
 * pool task under one shared deadline. The task frames its query, dials, writes, reads the reply,
 * parses it and updates the cache. The two factories differ in the name prefix and in dial_, which
 * goes through the dispatcher or a system socket. Failures are logged and posted to the lookup's
 * error queue, while a success posts nothing there.
 */
#include "app/dns/nameserver_tcp.h"

#include <thread>

#include "common/cnc/connection.h"
#include "common/errors/errors.h"
#include "common/protocol/dns/io.h"
#include "common/session/session.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"
#include "common/task/owned.h"
#include "transport/internet/dial_system.h"
#include "transport/link.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;
using features::dns::IPOption;

namespace {

constexpr std::uint16_t kDefaultPort = 53;

// A null queue is accepted, and the result of TrySend is dropped, so an error the queue does not
// take is lost here without stopping the caller.
void Post(const std::shared_ptr<ErrorQueue>& errs, const error& e) {
  if (errs) (void)errs->TrySend(e);
}

// An empty port means 53, while a port that does not parse fails the construction of the server
// instead of falling back to the default.
Result<net::Destination> DestinationOf(const ServerURL& url) {
  net::Port port(kDefaultPort);
  if (!url.port.empty()) {
    auto p = net::PortFromString(url.port);
    if (!p.ok()) return p.err();
    port = *p;
  }
  return net::Destination{net::ParseAddress(url.hostname), port, net::TCP};
}

// Closes the connection when the request context ends, so that a silent
// server cannot hold the exchange past its deadline; joined on destruction.
class CloseOnDone {
 public:
  CloseOnDone(const Context& ctx, std::shared_ptr<net::Conn> conn) {
    watcher_ = common::task::Owned([this, ctx, conn] {
      // Index 0 is the context's Done, the first entry of the list. When finished_ wakes the wait
      // instead, the connection is left for its owner to close.
      if (common::signal::Select({&ctx.Done(), &finished_}) == 0) (void)conn->Close();
    });
  }
  ~CloseOnDone() {
    // The signal must come before the join, or the destructor would wait until the request context
    // ends.
    finished_.Signal();
    watcher_.join();
  }

 private:
  common::signal::Notifier finished_;
  common::task::Owned watcher_;  // last: started once the rest exists
};

}  // namespace

TCPReply ReadTCPReply(io::Reader& r) {
  std::uint8_t len[2];
  io::IOResult lr = io::ReadFull(r, len);
  if (lr.err && lr.n == 0) return {{}, lr.err, "failed to read response length"};
  if (lr.n < sizeof len) return {{}, lr.err, "failed to parse response length"};
  // The length is big-endian: the bytes 0x01 0x2C give 1 * 256 + 44 = 300. A length of zero passes
  // and yields an empty body without a failure, which is left to the parser.
  const std::size_t length = (std::size_t{len[0]} << 8) | len[1];
  // Two bytes can announce up to 65535, so the limit is checked before the body is allocated.
  if (length > kTCPMessageBuffer) {
    return {{}, errors::New("reply of ", length, " bytes"), "failed to read response length"};
  }
  // A reply cut short is an error: a partial message must never be parsed
  // (and cached) as a whole one.
  TCPReply out;
  out.body.resize(length);
  io::IOResult br = io::ReadFull(r, out.body);
  // The byte count decides, not the error: a body that arrived whole is kept even if the read also
  // reported an error, such as the end of the stream.
  if (br.n < length) return {{}, br.err ? br.err : errors::New("short read"), "failed to read response length"};
  return out;
}

TCPFrame FrameTCPQuery(const tivane::platform::dns::Message& msg) {
  auto packed = common::protocol::dns::PackMessage(msg);
  if (!packed.ok()) return {{}, packed.err(), "failed to pack dns query"};
  auto bytes = (*packed)->Bytes();
  // The prefix counts towards the buffer, so the largest message is 8192 - 2 = 8190 bytes. That
  // also keeps the size within the two bytes written below.
  if (bytes.size() + 2 > kTCPMessageBuffer) {
    return {{}, errors::New("message of ", bytes.size(), " bytes"), "buffer write failed"};
  }
  TCPFrame frame;
  frame.bytes.reserve(bytes.size() + 2);
  // High byte first; the cast on the next line keeps the low eight bits. A message of 300 bytes
  // gets the prefix 1, 44.
  frame.bytes.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  frame.bytes.push_back(static_cast<std::uint8_t>(bytes.size()));
  frame.bytes.insert(frame.bytes.end(), bytes.begin(), bytes.end());
  return frame;
}

void RunExchanges(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, const std::string& fqdn,
                  const IPOption& option, BuildResult built, common::clock::Duration fallback,
                  common::clock::Clock& clk, common::task::Pool& tasks, const ExchangeFn& fn) {
  if (built.err) {
    errors::LogErrorInner(ctx, built.err, "failed to build dns query for ", fqdn);
    if (option.IPv4Enable) Post(errs, built.err);
    if (option.IPv6Enable) Post(errs, built.err);
    return;
  }
  // Taken once before the loop, so the messages of one lookup end at the same moment however late
  // their tasks start.
  const auto deadline = ctx.Deadline() ? *ctx.Deadline() : clk.Now() + fallback;
  for (dnsRequest& r : built.requests) {
    // Each task owns its request and a copy of fn, since it may still run after this function has
    // returned. Whatever fn captures must live that long too.
    tasks.Go([fn, deadline, r = std::move(r)]() mutable { fn(std::move(r), deadline); });
  }
}

// The request context derives from the lookup's, so it carries the lookup's values as well as the
// deadline. ctx_ keeps the original for logging.
StreamExchange::StreamExchange(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const char* protocol,
                               common::clock::TimePoint deadline, common::clock::Clock& clk)
    : ctx_(ctx), errs_(std::move(errs)) {
  auto content = std::make_shared<common::session::Content>();
  content->Protocol = protocol;
  content->SkipDNSResolve = true;
  auto [rctx, cancel] = common::context::WithDeadline(common::session::ContextWithContent(ctx, content), deadline, clk);
  request_ = rctx;
  cancel_ = cancel;
}

// Posts the short text with the cause wrapped beneath it, then cancels the request. The destructor
// cancels again, and finish may have done so before, so cancel_ has to bear repeated calls.
void StreamExchange::fail(const error& cause, const char* what) {
  errors::LogErrorInner(ctx_, cause, what);
  Post(errs_, errors::New(what)->Base(cause));
  cancel_();
}

// The body reads destination_ and not the parameter, which has been moved from by then. dial_ is
// still empty here; the factories set it before they hand the server out.
TCPNameServer::TCPNameServer(net::Destination destination, const std::string& prefix,
                             bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
                             std::vector<std::uint8_t> clientIP, common::clock::Clock& clk)
    : destination_(std::move(destination)), clientIP_(std::move(clientIP)), clk_(clk) {
  cacheController_ = std::make_unique<CacheController>(prefix + "//" + destination_.NetAddr(),
                                                       disableCache, serveStale, serveExpiredTTL, clk);
}

Result<std::shared_ptr<TCPNameServer>> TCPNameServer::NewTCPNameServer(
    const ServerURL& url, std::shared_ptr<features::routing::Dispatcher> dispatcher, bool disableCache,
    bool serveStale, std::uint32_t serveExpiredTTL, std::vector<std::uint8_t> clientIP,
    common::clock::Clock& clk) {
  auto dest = DestinationOf(url);
  if (!dest.ok()) return dest.err();
  std::shared_ptr<TCPNameServer> s(
      new TCPNameServer(*dest, "TCP", disableCache, serveStale, serveExpiredTTL, std::move(clientIP), clk));
  net::Destination d = *dest;
  // The function holds the dispatcher and a copy of the destination but not the server, so storing
  // it in the server makes no ownership cycle. A null dispatcher shows up as an error on the first
  // dial, not at construction.
  s->dial_ = [dispatcher, d](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
    if (!dispatcher) return error(errors::New("no dispatcher for ", d.String()));
    auto link = dispatcher->Dispatch(toDnsContext(ctx, d.String()), d);
    if (!link.ok()) return link.err();
    // The link's writer takes what the exchange sends and its reader supplies the reply, which
    // makes the pair look like one connection.
    return std::shared_ptr<net::Conn>(
        common::cnc::NewConnection(common::cnc::ConnectionInputMulti(link->Writer),
                                   common::cnc::ConnectionOutputMulti(link->Reader)));
  };
  errors::LogInfo(Context(), "DNS: created TCP client initialized for ", url.scheme, "://", url.host, url.rest);
  return s;
}

Result<std::shared_ptr<TCPNameServer>> TCPNameServer::NewTCPLocalNameServer(
    const ServerURL& url, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
    std::vector<std::uint8_t> clientIP, common::clock::Clock& clk) {
  auto dest = DestinationOf(url);
  if (!dest.ok()) return dest.err();
  std::shared_ptr<TCPNameServer> s(
      new TCPNameServer(*dest, "TCPL", disableCache, serveStale, serveExpiredTTL, std::move(clientIP), clk));
  net::Destination d = *dest;
  // Same shape as the routed form, but the system dialer opens the connection, so no dispatcher is
  // needed.
  s->dial_ = [d](const Context& ctx) { return transport::internet::DialSystem(ctx, d, nullptr); };
  errors::LogInfo(Context(), "DNS: created Local TCP client initialized for ", url.scheme, "://", url.host, url.rest);
  return s;
}

features::dns::LookupResult TCPNameServer::QueryIP(const Context& ctx, const std::string& domain,
                                                   const IPOption& option) {
  return queryIP(ctx, *this, domain, option);
}

void TCPNameServer::sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs,
                              const std::string& fqdn, const IPOption& option) {
  errors::LogInfo(ctx, Name(), " querying DNS for: ", fqdn);
  auto opt = genEDNS0Options(clientIP_, 0);
  // Ids count up from 1 and wrap with the cast: the 65536th is 0. They need not be unique among
  // running queries, because no two share a connection.
  auto nextID = [this] { return static_cast<std::uint16_t>(reqID_.fetch_add(1) + 1); };
  RunExchanges(ctx, errs, fqdn, option, buildReqMsgs(fqdn, option, nextID, opt, clk_), kTCPDefaultDeadline, clk_,
               tasks_, [this, ctx, errs](dnsRequest r, common::clock::TimePoint deadline) {
                 exchange(ctx, errs, std::move(r), deadline);
               });
}

void TCPNameServer::exchange(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, dnsRequest req,
                             common::clock::TimePoint deadline) {
  // Declared first and so destroyed last: the request context stays valid for the watcher and the
  // connection below.
  StreamExchange x(ctx, errs, "dns", deadline, clk_);
  auto fail = [&x](const error& cause, const char* what) { x.fail(cause, what); };
  const Context& rctx = x.request();

  TCPFrame frame = FrameTCPQuery(req.msg);
  if (frame.failure) return fail(frame.cause, frame.failure);
  auto conn = dial_(rctx);
  if (!conn.ok()) return fail(conn.err(), "failed to dial namesever");
  std::shared_ptr<net::Conn> c = *conn;
  // Closes the connection on every way out, including the early returns after a failed write or
  // read.
  struct Closer {
    std::shared_ptr<net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  CloseOnDone watch(rctx, c);  // before the closer goes: joined first

  if (io::IOResult w = c->Write(frame.bytes); w.err) return fail(w.err, "failed to send query");

  TCPReply reply = ReadTCPReply(*c);
  if (reply.failure) return fail(reply.cause, reply.failure);
  // The whole reply is in memory now, so the request can end before parsing. The watcher may close
  // the connection from here on, which no longer matters.
  x.finish();

  ParseResult parsed = parseResponse(reply.body, clk_);
  if (parsed.err) return fail(parsed.err, "failed to parse DNS over TCP response");
  cacheController_->updateRecord(req, parsed.rec);
}

}  // namespace korrin::app::dns

/*
 * Sends DNS queries to one server as HTTP/2 POSTs, one request for each message that is built.
 * QueryIP hands over to the shared cached lookup, which comes back through sendQuery to ask the
 * network. Each task there sends its message through the pool, which gets its connections from
 * dial, and ends by giving the record to the cache controller or posting an error. The tasks use
 * the pool and the cache controller, so both must outlive them.
 */
#include "app/dns/nameserver_doh.h"

#include <algorithm>
#include <cctype>

#include "common/cnc/connection.h"
#include "common/crypto/crypto.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/protocol/dns/io.h"
#include "common/session/session.h"
#include "common/utils/browser_header.h"
#include "common/utils/padding.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"
#include "transport/link.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;
using features::dns::IPOption;

namespace {

// Headers HTTP/2 forbids; the browser set is HTTP/1 shaped.
bool ConnectionSpecific(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "host";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void Post(const std::shared_ptr<ErrorQueue>& errs, const error& e) {
  if (errs) (void)errs->TrySend(e);
}

}  // namespace

DoHNameServer::DoHNameServer(const ServerURL& url, std::shared_ptr<features::routing::Dispatcher> dispatcher,
                             bool h2c, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
                             std::vector<std::uint8_t> clientIP, DoHOptions options)
    : url_(url),
      dohURL_("https://" + url.host + url.rest),
      dispatcher_(std::move(dispatcher)),
      local_(url.scheme.ends_with("+local")),
      h2c_(h2c),
      clientIP_(std::move(clientIP)),
      options_(std::move(options)) {
  const std::string kind = local_ ? "DOHL" : "DOH";
  errors::LogInfo(Context(), "DNS: created ", kind, " client for ", dohURL_, ", with h2c ", h2c_ ? "true" : "false");
  // For host dns.example the name is DOH//dns.example, or DOHL//dns.example for a local form.
  // sendQuery compares this text with the queried name, so the two must change together.
  cacheController_ = std::make_unique<CacheController>(kind + "//" + url.host, disableCache, serveStale,
                                                       serveExpiredTTL, *options_.clock);
  pool_ = std::make_unique<h2::Pool>([this](const Context& ctx) { return dial(ctx); }, *options_.clock);
}

// closeRefreshes runs while all members still exist. The members then go in reverse order of
// declaration: tasks_ first, which waits for the running queries, and only then pool_ and
// cacheController_, which those queries use.
DoHNameServer::~DoHNameServer() { cacheController_->closeRefreshes(); }

void DoHNameServer::Close() { pool_->CloseIdle(); }

features::dns::LookupResult DoHNameServer::QueryIP(const Context& ctx, const std::string& domain,
                                                   const IPOption& option) {
  return queryIP(ctx, *this, domain, option);
}

Result<std::shared_ptr<net::Conn>> DoHNameServer::dial(const Context& ctx) {
  // url_.host already holds the port when one was written: dns.example becomes dns.example:443,
  // while dns.example:8443 stays as it is.
  const std::string hostport = url_.port.empty() ? url_.host + ":443" : url_.host;
  auto [dest, perr] = net::ParseDestination("tcp:" + hostport);
  if (perr) return perr;
  std::shared_ptr<net::Conn> conn;
  if (!local_) {
    if (!dispatcher_) return error(errors::New("no dispatcher for ", dohURL_));
    Context dctx = toDnsContext(ctx, dohURL_);
    // No TLS handshake follows below for h2c, so the server name travels in the context instead of
    // in a TLS config.
    if (h2c_) {
      dctx = common::session::ContextWithMitmAlpn11(dctx, false);
      dctx = common::session::ContextWithMitmServerName(dctx, url_.hostname);
    }
    auto link = dispatcher_->Dispatch(dctx, dest);
    // The context may have ended while Dispatch ran. Both ends of the link are then interrupted,
    // since no connection will take them over, and the context's error wins over one from
    // Dispatch.
    if (error e = ctx.Err()) {
      if (link.ok()) {
        transport::InterruptEnd(link->Reader.get());
        transport::InterruptEnd(link->Writer.get());
      }
      return e;
    }
    if (!link.ok()) return link.err();
    conn = common::cnc::NewConnection(common::cnc::ConnectionInputMulti(link->Writer),
                                      common::cnc::ConnectionOutputMulti(link->Reader));
  } else {
    auto access = std::make_shared<common::log::AccessMessage>();
    access->from = std::string("DNS");
    access->to = dohURL_;
    access->status = common::log::kAccessAccepted;
    access->detour = "local";
    common::log::Record(access);
    auto c = transport::internet::DialSystem(ctx, dest, nullptr);
    if (!c.ok()) return c.err();
    conn = *c;
  }
  if (h2c_) return conn;

  namespace tls = transport::internet::tls;
  tls::TLSConfig config;
  config.ServerName = url_.hostname;
  config.RootCAs = options_.roots;
  const tls::Fingerprint* chrome = tls::GetFingerprint("chrome");
  if (!chrome) chrome = tls::GetFingerprint("");
  // The connection is already open here, so each failure from this point closes it before
  // returning. Once UClient has wrapped it, closing goes through the wrapper.
  if (!chrome) {
    (void)conn->Close();
    return error(errors::New("no Chrome hello in this build"));
  }
  auto u = tls::UClient(conn, config, *chrome, *options_.clock);
  if (!u.ok()) {
    (void)conn->Close();
    return u.err();
  }
  if (error e = (*u)->HandshakeContext(ctx)) {
    (void)(*u)->Close();
    return e;
  }
  return std::shared_ptr<net::Conn>(*u);
}

h2::Request DoHRequest(const ServerURL& url, std::vector<std::uint8_t> msg) {
  h2::Request req;
  req.authority = url.host;
  // The path must begin with a slash: an empty rest becomes "/", "?a=1" becomes "/?a=1", and
  // "/dns-query" is kept. The empty test comes first so that rest[0] is read only when it exists.
  req.path = url.rest.empty() || url.rest[0] != '/' ? "/" + url.rest : url.rest;
  common::utils::HttpHeader h;
  h["Accept"] = {"application/dns-message"};
  h["Content-Type"] = {"application/dns-message"};
  common::utils::TryDefaultHeadersWith(h, "fetch");
  h["X-Padding"] = {common::utils::H2Base62Pad(common::crypto::RandBetween(100, 1000))};
  for (const auto& [name, values] : h) {
    // HTTP/2 wants lower-case field names, and ConnectionSpecific compares exactly, so the name is
    // lowered before the test. "host" is dropped there because req.authority already carries it.
    std::string n = Lower(name);
    if (ConnectionSpecific(n)) continue;
    for (const auto& v : values) req.headers.emplace_back(n, v);
  }
  req.body = std::move(msg);
  return req;
}

Result<std::vector<std::uint8_t>> DoHNameServer::dohHTTPSContext(const Context& ctx, std::vector<std::uint8_t> msg) {
  auto resp = pool_->RoundTrip(ctx, DoHRequest(url_, std::move(msg)));
  if (!resp.ok()) return resp.err();
  if (resp->status != 200) return error(errors::New("DOH server returned code ", resp->status));
  return std::move(resp->body);
}

void DoHNameServer::sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                              const IPOption& option) {
  errors::LogInfo(ctx, Name(), " querying: ", fqdn);
  // For server dns.example and a query for "dns.example." both sides read "DOH//dns.example.".
  // Such a lookup would need its own answer before it could reach the server.
  if (Name() + "." == "DOH//" + fqdn) {
    errors::LogError(ctx, Name(), " tries to resolve itself! Use IP or set \"hosts\" instead");
    error e = errors::New("tries to resolve itself!", Name());
    // One error goes out for each family asked for, so a lookup with both on posts two, just as
    // two failing requests would.
    if (option.IPv4Enable) Post(errs, e);
    if (option.IPv6Enable) Post(errs, e);
    return;
  }
  auto padding = static_cast<std::uint16_t>(common::crypto::RandBetween(100, 300));
  auto opt = genEDNS0Options(clientIP_, padding);
  // DoH queries carry id 0: the stream pairs the answer with its query.
  BuildResult built = buildReqMsgs(fqdn, option, [] { return std::uint16_t{0}; }, opt, *options_.clock);
  if (built.err) {
    errors::LogErrorInner(ctx, built.err, "failed to build dns query for ", fqdn);
    if (option.IPv4Enable) Post(errs, built.err);
    if (option.IPv6Enable) Post(errs, built.err);
    return;
  }
  // Fixed once before the loop, so all requests of this lookup end at the same moment, however
  // late a task starts.
  const auto deadline = ctx.Deadline() ? *ctx.Deadline() : common::clock::System().Now() + kDoHDefaultDeadline;
  for (dnsRequest& r : built.requests) {
    tasks_.Go([this, ctx, errs, deadline, fqdn, r = std::move(r)] {
      auto content = std::make_shared<common::session::Content>();
      content->Protocol = "https";
      content->SkipDNSResolve = true;
      auto [rctx, cancel] = common::context::WithDeadline(common::session::ContextWithContent(ctx, content), deadline);
      auto fail = [&](const error& e, const char* what) {
        errors::LogErrorInner(ctx, e, what, fqdn);
        Post(errs, e);
      };
      auto packed = common::protocol::dns::PackMessage(r.msg);
      if (!packed.ok()) {
        cancel();
        return fail(packed.err(), "failed to pack dns query for ");
      }
      auto bytes = (*packed)->Bytes();
      std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
      (*packed).reset();
      auto reply = dohHTTPSContext(rctx, std::move(body));
      cancel();
      if (!reply.ok()) return fail(reply.err(), "failed to retrieve response for ");
      ParseResult parsed = parseResponse(*reply, *options_.clock);
      if (parsed.err) return fail(parsed.err, "failed to handle DOH response for ");
      // The stream pairs reply and query, but a reply about another name
      // must still never be stored under this one.
      if (!answersRequest(parsed.rec, r)) {
        return fail(errors::New("the reply answers another question"), "failed to handle DOH response for ");
      }
      // Success posts nothing to errs; the result leaves through the cache controller alone.
      cacheController_->updateRecord(r, parsed.rec);
    });
  }
}

}  // namespace korrin::app::dns

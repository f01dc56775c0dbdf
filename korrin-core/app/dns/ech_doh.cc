// DNS over HTTPS for the ECH lookups of the TLS settings: one HTTP/2 client
// per server and socket-settings record, kept for the process.

#include <memory>
#include <string>

#include "app/dns/h2_client.h"
#include "app/dns/nameserver.h"
#include "app/dns/nameserver_doh.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/session/session.h"
#include "common/utils/typed_sync_map.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::app::dns {
namespace {

namespace tls = transport::internet::tls;
namespace net = common::net;
using common::errors::New;

constexpr auto kClientTimeout = std::chrono::seconds(30);

// Opens the connection a pool runs HTTP/2 over: the bare one for h2c, otherwise one that has
// completed a TLS handshake.
Result<std::shared_ptr<net::Conn>> DialECHServer(const Context& ctx, const ServerURL& url, bool h2c,
                                                 const transport::internet::SocketConfig* sockopt) {
  // Without a port, 443 is added, for h2c as well; otherwise url.host is used as it stands, so it
  // must already include the port.
  const std::string hostport = url.port.empty() ? url.host + ":443" : url.host;
  auto [dest, perr] = net::ParseDestination("tcp:" + hostport);
  if (perr) return perr;
  Context dctx = ctx;
  // No handshake is made here for h2c; these values travel to DialSystem in the context instead.
  if (h2c) {
    dctx = common::session::ContextWithMitmAlpn11(dctx, true);
    dctx = common::session::ContextWithMitmServerName(dctx, url.hostname);
  }
  auto conn = transport::internet::DialSystem(dctx, dest, sockopt);
  if (!conn.ok() || h2c) return conn;
  tls::TLSConfig config;
  config.ServerName = url.hostname;
  const tls::Fingerprint* chrome = tls::GetFingerprint("");
  if (!chrome) {
    (void)(*conn)->Close();
    return error(New("no Chrome hello in this build"));
  }
  auto u = tls::UClient(*conn, config, *chrome);
  if (!u.ok()) {
    (void)(*conn)->Close();
    return u.err();
  }
  // From this point a failure closes the TLS wrapper, while the earlier paths close the raw
  // connection.
  if (error e = (*u)->HandshakeContext(ctx)) {
    (void)(*u)->Close();
    return e;
  }
  return std::shared_ptr<net::Conn>(*u);
}

Result<std::vector<std::uint8_t>> ECHDoH(const std::string& server, const std::vector<std::uint8_t>& query,
                                        const transport::internet::SocketConfig* sockopt) {
  auto url = ParseServerURL(server);
  if (!url.ok()) return url.err();
  const bool h2c = url->scheme == "h2c";
  // Allocated once and never freed, so no destructor runs on it at exit while a lookup is still
  // using it.
  static auto* clients = new common::utils::TypedSyncMap<std::string, std::shared_ptr<h2::Pool>>();
  const std::string key = tls::ECHCacheKey(server, "", sockopt);
  auto [pool, found] = clients->Load(key);
  if (!found) {
    // The pool outlives any one configuration: it dials with its own copy of the settings.
    auto settings = sockopt ? std::make_shared<const transport::internet::SocketConfig>(*sockopt) : nullptr;
    auto made = std::make_shared<h2::Pool>([u = *url, h2c, settings](const Context& ctx) {
      return DialECHServer(ctx, u, h2c, settings.get());
    });
    // Two first lookups may each build a pool; LoadOrStore keeps one, and both callers go on with
    // that one.
    pool = clients->LoadOrStore(key, std::move(made)).first;
  }
  // The lookup brings no context of its own, so this timeout is what bounds the round trip.
  auto [ctx, cancel] = common::context::WithTimeout(Context(), kClientTimeout);
  auto resp = pool->RoundTrip(ctx, DoHRequest(*url, query));
  cancel();
  if (!resp.ok()) return resp.err();
  // Any status but 200 is a failure, and its body is not passed on as a DNS message.
  if (resp->status != 200) return error(New("query failed with response code:", resp->status));
  return std::move(resp->body);
}

// Runs during static initialization and hands ECHDoH to the TLS code, which can then call it
// without including anything from this package.
const bool kRegistered = [] {
  tls::RegisterECHDoH(ECHDoH);
  return true;
}();

}  // namespace
}  // namespace korrin::app::dns

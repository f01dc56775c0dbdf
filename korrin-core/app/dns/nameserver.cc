/*
 * Creates name servers from their configured addresses and wraps each in a Client that applies
 * per-server policy. Client::New fills a ServerSpec and hands it to a factory; NewServer is the
 * function here that maps such a spec to a server type, using ParseServerURL for addresses given
 * as text. Client::QueryIP then narrows the address families, sets a deadline, asks the server and
 * filters the answer by the IP rules. It also notes names the server was too slow for, which
 * silentFor reports until the backoff ends.
 */
#include "app/dns/nameserver.h"

#include <algorithm>
#include <cctype>

#include "app/dns/cache_controller.h"
#include "app/dns/nameserver_doh.h"
#include "app/dns/nameserver_fake.h"
#include "app/dns/nameserver_quic.h"
#include "app/dns/nameserver_tcp.h"
#include "app/dns/nameserver_udp.h"
#include "common/errors/errors.h"
#include "common/geodata/ip_registry.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/utils/route_probe.h"
#include "core/core.h"
#include "features/dns/localdns/client.h"
#include "transport/internet/dns_skip_list.h"
#include "transport/internet/system_dialer.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;
using features::dns::IPOption;
using features::dns::LookupResult;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

error URLError(std::string_view text, const char* why) {
  return errors::New("parse \"", std::string(text), "\": ", why);
}

std::vector<common::geodata::IPRule> Rules(const google::protobuf::RepeatedPtrField<common::geodata::IPRule>& r) {
  return {r.begin(), r.end()};
}

std::string IPsText(const std::vector<net::Address>& ips) {
  std::string out = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) out += (i ? " " : "") + ips[i].String();
  return out + "]";
}

}  // namespace

// Splits text into scheme, host and rest, where rest keeps its leading "/", "?" or "#". A scheme
// of "tcp" with the authority "[::1]:53" gives host "[::1]:53", hostname "::1" and port "53". The
// port stays text and may be empty, also after a bare colon.
Result<ServerURL> ParseServerURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7f) return URLError(text, "invalid character in URL");
  }
  ServerURL u;
  std::string_view rest = text;
  // Plain names such as "localhost" have no "://". They leave scheme empty and end up in hostname.
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, p);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
      return URLError(text, "missing protocol scheme");
    }
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
        return URLError(text, "first path segment in URL cannot contain colon");
      }
    }
    u.scheme = Lower(scheme);
    rest.remove_prefix(p + 3);
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // User information is dropped. The last "@" counts, so one inside a password does not cut the
  // host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.host = std::string(authority);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return URLError(text, "missing ']' in host");
    u.hostname = std::string(host.substr(1, close - 1));
    host.remove_prefix(close + 1);
    if (!host.empty()) {
      if (host.front() != ':') return URLError(text, "invalid port after host");
      u.port = std::string(host.substr(1));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port, so an IPv6 host has to be in brackets to keep its own
    // colons.
    u.hostname = std::string(host.substr(0, colon));
    u.port = std::string(host.substr(colon + 1));
  } else {
    u.hostname = std::string(host);
  }
  // Digits only; the range is each server's to check.
  if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return URLError(text, "invalid port");
  }
  if (!u.scheme.empty() && u.hostname.empty()) return URLError(text, "missing host");
  return u;
}

LocalNameServer::LocalNameServer() {
  features::dns::localdns::Options o;
  o.controllers = transport::internet::DialerControllersSnapshot;
  o.is_skipped = transport::internet::IsSkippedDNSServer;
  client_ = features::dns::localdns::New(std::move(o));
}

// Answers with addresses are logged and recorded with the time taken; empty ones and errors are
// returned without a record. The result itself is not changed.
LookupResult LocalNameServer::QueryIP(const Context& ctx, const std::string& domain, const IPOption& option) {
  const auto start = std::chrono::steady_clock::now();
  // Bounded by the lookup's deadline: a resolver that hangs must not hold
  // the query past it.
  LookupResult r = client_->LookupIP(ctx, domain, option);
  if (!r.ips.empty()) {
    errors::LogInfo(ctx, "Localhost got answer: ", domain, " -> ", IPsText(r.ips));
    auto rec = std::make_shared<common::log::DNSLog>();
    rec->server = "localhost";
    rec->domain = domain;
    for (const auto& ip : r.ips) rec->result.emplace_back(ip.IPView().begin(), ip.IPView().end());
    rec->status = "got answer:";
    rec->elapsed = std::chrono::steady_clock::now() - start;
    common::log::Record(rec);
  }
  return r;
}

// Chooses the server by what the address says. Text goes through the known schemes and the special
// names "localhost" and "fakedns", compared in lower case. IP addresses, and text that fits none
// of these, fall through to the plain UDP server at the end.
Result<std::shared_ptr<Server>> NewServer(const Context& ctx, const ServerSpec& spec) {
  if (spec.address.Family().IsDomain()) {
    const std::string& text = spec.address.Domain();
    auto url = ParseServerURL(text);
    if (!url.ok()) return url.err();
    const std::string whole = Lower(text);
    const std::string& scheme = url->scheme;
    if (whole == "localhost") return std::shared_ptr<Server>(std::make_shared<LocalNameServer>());
    if (scheme == "https" || scheme == "h2c" || scheme == "https+local" || scheme == "h2c+local") {
      // The length test runs first and keeps std::stoul from overflowing on a long digit string;
      // the empty test keeps it from throwing. "99999" passes the length test but is over 65535,
      // so it is refused.
      if (url->port.size() > 5 || (!url->port.empty() && std::stoul(url->port) > 65535)) {
        return URLError(text, "invalid port");
      }
      const bool local = scheme.ends_with("+local");
      // For the "+local" schemes the server gets no dispatcher. "h2c+local" meets both tests: no
      // dispatcher, and h2c turned on.
      return std::shared_ptr<Server>(std::make_shared<DoHNameServer>(
          *url, local ? nullptr : spec.dispatcher, scheme.starts_with("h2c"), spec.disableCache,
          spec.serveStale, spec.serveExpiredTTL, spec.clientIP));
    }
    if (scheme == "quic+local") {
      auto s = QUICNameServer::NewQUICNameServer(*url, spec.disableCache, spec.serveStale, spec.serveExpiredTTL,
                                                 spec.clientIP);
      if (!s.ok()) return s.err();
      return std::shared_ptr<Server>(*s);
    }
    if (scheme == "tcp") {
      auto s = TCPNameServer::NewTCPNameServer(*url, spec.dispatcher, spec.disableCache, spec.serveStale,
                                               spec.serveExpiredTTL, spec.clientIP);
      if (!s.ok()) return s.err();
      return std::shared_ptr<Server>(*s);
    }
    if (scheme == "tcp+local") {
      auto s = TCPNameServer::NewTCPLocalNameServer(*url, spec.disableCache, spec.serveStale,
                                                    spec.serveExpiredTTL, spec.clientIP);
      if (!s.ok()) return s.err();
      return std::shared_ptr<Server>(*s);
    }
    if (whole == "fakedns") {
      auto server = std::make_shared<FakeDNSServer>();
      // The engine is another feature: the instance does not start until it
      // is there.
      if (core::FromContext(ctx)) {
        // A weak pointer, so the pending callback does not keep the server alive; if the server is
        // gone by then, the engine is not set.
        std::weak_ptr<FakeDNSServer> weak = server;
        error e = core::RequireFeatures<features::dns::FakeDNSEngine>(
            ctx, [weak](std::shared_ptr<features::dns::FakeDNSEngine> engine) {
              if (auto s = weak.lock()) s->setEngine(std::move(engine));
            });
        if (e) return e;
      }
      return std::shared_ptr<Server>(server);
    }
  }
  // Unknown counts as UDP. TCP is reached through the URL schemes above, so another network here
  // is an error.
  net::Network network = spec.network == net::Unknown ? net::UDP : spec.network;
  if (network != net::UDP) {
    return error(errors::New("No available name server could be created from ",
                             net::Destination{spec.address, spec.port, network}.String()));
  }
  return std::shared_ptr<Server>(std::make_shared<ClassicNameServer>(
      spec.address, spec.port, spec.dispatcher, spec.disableCache, spec.serveStale,
      spec.serveExpiredTTL, spec.clientIP));
}

// Builds the server first, then the IP matchers, and returns no client if either fails. The
// factory decides which type of server is made.
Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const NameServer& config,
                                            const Settings& settings,
                                            std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                            const RuleCollector& collect, const ServerFactory& factory) {
  auto c = std::make_shared<Client>();
  c->id_ = config.id();
  c->ipOption_ = settings.ipOption;

  ServerSpec spec;
  spec.address = net::AsAddress(config.address().has_address() ? &config.address().address() : nullptr);
  spec.port = net::Port(static_cast<std::uint16_t>(config.address().port()));
  spec.network = config.address().network();
  spec.dispatcher = std::move(dispatcher);
  spec.disableCache = settings.disableCache;
  spec.serveStale = settings.serveStale;
  spec.serveExpiredTTL = settings.serveExpiredTTL;
  spec.clientIP = settings.clientIP;
  auto server = factory(ctx, spec);
  if (!server.ok()) return error(errors::New("failed to create nameserver")->Base(server.err()));
  c->server_ = *server;

  // Decided by the type that the factory returned, not by the configured address. This happens
  // before the matchers are built, so collect has run even if one of them then fails.
  if (collect) collect(dynamic_cast<LocalNameServer*>(c->server_.get()) != nullptr);

  if (config.expected_ip_size() > 0) {
    auto m = common::geodata::GlobalIPRegistry().BuildIPMatcher(Rules(config.expected_ip()));
    if (!m.ok()) return error(errors::New("failed to create expected ip matcher")->Base(m.err()));
    c->expectedIPs_ = *m;
  }
  if (config.unexpected_ip_size() > 0) {
    auto m = common::geodata::GlobalIPRegistry().BuildIPMatcher(Rules(config.unexpected_ip()));
    if (!m.ok()) return error(errors::New("failed to create unexpected ip matcher")->Base(m.err()));
    c->unexpectedIPs_ = *m;
  }
  if (!settings.clientIP.empty()) {
    errors::LogInfo(ctx, "DNS: client ", spec.address.String(), " uses clientIP ",
                    net::IPAddress(settings.clientIP).String());
  }
  c->skipFallback_ = config.skipfallback();
  c->actPrior_ = config.actprior();
  c->actUnprior_ = config.actunprior();
  c->tag_ = settings.tag;
  c->timeout_ = config.timeoutms() == 0 ? kDefaultServerTimeout
                                        : std::chrono::milliseconds(config.timeoutms());
  c->finalQuery_ = config.finalquery();
  c->checkSystem_ = config.query_strategy() == USE_SYS;
  c->policyID_ = config.policyid();
  c->clock_ = settings.clock;
  return c;
}

// True while the backoff set by noteSilence lasts. An expired entry is removed when it is next
// looked up.
bool Client::silentFor(const std::string& domain) const {
  tivane::platform::sync::MutexLock lock(silentMu_);
  auto it = silent_.find(domain);
  if (it == silent_.end()) return false;
  if (clock_->Now() < it->second) return true;
  silent_.erase(it);
  return false;
}

void Client::noteSilence(const std::string& domain, bool silent) const {
  tivane::platform::sync::MutexLock lock(silentMu_);
  if (!silent) {
    silent_.erase(domain);
    return;
  }
  const common::clock::TimePoint now = clock_->Now();
  // Keeps the table within kMaxCachedNames. A new name in a full table first clears the expired
  // entries; if that frees nothing, the entry at begin() goes, which need not be the oldest.
  // Renewing a known name adds no entry, so it skips this.
  if (silent_.size() >= kMaxCachedNames && !silent_.contains(domain)) {
    std::erase_if(silent_, [&](const auto& kv) { return kv.second <= now; });
    if (silent_.size() >= kMaxCachedNames) silent_.erase(silent_.begin());
  }
  silent_[domain] = now + kSilentServerBackoff;
}

// Wraps a ready server without a configuration. No IP rules are set, and members not assigned here
// keep their defaults.
std::shared_ptr<Client> Client::Wrap(std::string id, std::shared_ptr<Server> server, IPOption ipOption,
                                     std::string tag) {
  auto c = std::make_shared<Client>();
  c->id_ = std::move(id);
  c->server_ = std::move(server);
  c->ipOption_ = ipOption;
  c->tag_ = std::move(tag);
  return c;
}

// A family is asked for when both the caller and this client allow it: IPv4 and IPv6 wanted with
// an IPv4-only client asks for IPv4. With none left, the answer is empty and the server is not
// contacted. Errors and empty answers carry a TTL of 0.
LookupResult Client::QueryIP(const Context& ctx, const std::string& domain, const IPOption& option) const {
  IPOption o = option;
  // The routes are checked on each query, so a change in the system's connectivity takes effect
  // without a new client.
  if (checkSystem_) {
    auto [v4, v6] = common::utils::CheckRoutes();
    o.IPv4Enable = option.IPv4Enable && v4;
    o.IPv6Enable = option.IPv6Enable && v6;
  } else {
    o.IPv4Enable = option.IPv4Enable && ipOption_.IPv4Enable;
    o.IPv6Enable = option.IPv6Enable && ipOption_.IPv6Enable;
  }
  if (!o.IPv4Enable && !o.IPv6Enable) return {{}, 0, features::dns::ErrEmptyAnswer()};

  auto [dctx, cancel] = common::context::WithTimeout(ctx, timeout_, *clock_);
  auto in = std::make_shared<common::session::Inbound>();
  in->Tag = tag_;
  LookupResult r = server_->QueryIP(common::session::ContextWithInbound(dctx, in), domain, o);
  // Our own deadline, not the caller's end: the server was too slow.
  const bool ranOut =
      r.ips.empty() && dctx.Err() == common::context::DeadlineExceeded() && !ctx.Err();
  cancel();
  // Any other outcome clears the name's mark, including an error reply from the server.
  noteSilence(domain, ranOut);
  if (r.err) return {{}, 0, r.err};
  if (r.ips.empty()) return {{}, 0, features::dns::ErrEmptyAnswer()};

  // Divides the addresses into matching and other ones, keeping their order within each part.
  auto split = [](const common::geodata::IPMatcher& m, const std::vector<net::Address>& ips) {
    std::pair<std::vector<net::Address>, std::vector<net::Address>> out;
    for (const auto& a : ips) (m.Match(a.IPView()) ? out.first : out.second).push_back(a);
    return out;
  };
  const std::string name = Name();
  // The strict form: of A and B with only A expected, A remains. If nothing matches, the whole
  // answer becomes empty, even though the server did reply.
  if (expectedIPs_ && !actPrior_) {
    r.ips = split(*expectedIPs_, r.ips).first;
    errors::LogDebug(ctx, "domain ", domain, " expectedIPs ", IPsText(r.ips), " matched at server ", name);
    if (r.ips.empty()) return {{}, 0, features::dns::ErrEmptyAnswer()};
  }
  if (unexpectedIPs_ && !actUnprior_) {
    r.ips = split(*unexpectedIPs_, r.ips).second;
    errors::LogDebug(ctx, "domain ", domain, " unexpectedIPs ", IPsText(r.ips), " matched at server ", name);
    if (r.ips.empty()) return {{}, 0, features::dns::ErrEmptyAnswer()};
  }
  // The lenient form prefers matching addresses but never empties the answer: with A and B where
  // only B matches, B is returned; where neither matches, both are.
  if (expectedIPs_ && actPrior_) {
    auto matched = split(*expectedIPs_, r.ips).first;
    if (!matched.empty()) {
      errors::LogDebug(ctx, "domain ", domain, " priorIPs ", IPsText(matched), " matched at server ", name);
      r.ips = std::move(matched);
    }
  }
  // Works on what the steps above left. If all remaining addresses are unexpected, they are kept,
  // since a less wanted address still beats none.
  if (unexpectedIPs_ && actUnprior_) {
    auto kept = split(*unexpectedIPs_, r.ips).second;
    if (!kept.empty()) {
      errors::LogDebug(ctx, "domain ", domain, " unpriorIPs ", IPsText(kept), " matched at server ", name);
      r.ips = std::move(kept);
    }
  }
  return r;
}

}  // namespace korrin::app::dns

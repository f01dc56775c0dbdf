/*
 * Builds name-server clients from a configuration and answers IP lookups through them. New
 * prepares the static hosts, the clients, one matcher over the domain rules of all servers and an
 * optional script. LookupIP narrows the address families, tries the hosts, then hands the name to
 * the script or to a serial or parallel query. Both query paths take their server order from
 * sortClients and fold their failures with mergeQueryErrors. matcherInfos_ runs parallel to the
 * rules given to the matcher, so the index of a hit leads back to its server.
 */
#include "app/dns/dns.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/errors/errors.h"
#include "common/geodata/domain_registry.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "common/utils/route_probe.h"
#include "common/uuid/uuid.h"
#include "core/core.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;
using features::dns::ErrEmptyAnswer;
using features::dns::IPOption;
using features::dns::LookupResult;

namespace {

// Hands the routed servers the core's dispatcher without owning it: the
// dispatcher reaches this feature through the router, and an owning pointer
// back would keep both alive for ever.
class WeakDispatcher final : public features::routing::Dispatcher {
 public:
  explicit WeakDispatcher(std::weak_ptr<features::routing::Dispatcher> d) : d_(std::move(d)) {}
  Result<transport::Link> Dispatch(const Context& ctx, const net::Destination& dest) override {
    // The locked pointer keeps the dispatcher alive until the call returns. Once its owners have
    // dropped it, the lock yields null and the caller gets an error.
    auto d = d_.lock();
    if (!d) return error(errors::New("dispatcher closed"));
    return d->Dispatch(ctx, dest);
  }
  error DispatchLink(const Context& ctx, const net::Destination& dest, transport::Link link) override {
    auto d = d_.lock();
    if (!d) return errors::New("dispatcher closed");
    return d->DispatchLink(ctx, dest, std::move(link));
  }
  // Starting and closing do nothing here, because the dispatcher's life belongs to its owners and
  // not to this wrapper.
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

 private:
  std::weak_ptr<features::routing::Dispatcher> d_;
};

// The creator looks for the dispatcher at the moment it runs, so the order of features in the
// configuration matters: without one it returns an error instead of a client that cannot route.
const bool kRegistered =
    common::RegisterCreator<Config>([](const Context& ctx, const Config& config) {
      auto d = core::MustFromContext(ctx)->GetFeature<features::routing::Dispatcher>();
      if (!d)
        return Result<std::shared_ptr<DNS>>(
            errors::New("the DNS client needs the dispatcher configured before it"));
      return DNS::New(ctx, config, std::make_shared<WeakDispatcher>(d));
    });

// Names without a dot and the special-use names stay with the system resolver.
const char* const kLocalSuffixes[] = {"local", "localdomain", "localhost", "lan", "home.arpa",
                                      "example", "invalid", "test"};

common::geodata::DomainRule Rule(common::geodata::Domain::Type type, const std::string& value) {
  common::geodata::DomainRule r;
  r.mutable_custom()->set_type(type);
  r.mutable_custom()->set_value(value);
  return r;
}

std::string Lower(std::string s) {
  // The unsigned char parameter is needed: std::tolower is undefined for negative values other
  // than EOF, and a plain char above 127 can be negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string IPsText(const std::vector<net::Address>& ips) {
  std::vector<std::string> t;
  for (const auto& a : ips) t.push_back(a.String());
  return Join(t);
}

}  // namespace

// Picks the error that says most about the lookup. If the real failures agree, the first is
// reported; if they differ, the last decides when it is a DNS response code or an empty answer,
// and otherwise all are combined. For example, a refusal followed by an empty answer yields the
// empty answer.
error mergeQueryErrors(const std::string& domain, const std::vector<error>& errs) {
  // No failure was recorded, for instance because serialQuery skipped every server as fake.
  if (errs.empty()) return ErrEmptyAnswer();
  const error& notFound = ErrRecordNotFound();
  error first, last;
  bool differ = false;
  for (const error& e : errs) {
    // serialQuery also records this error for servers it passes over, so it must not hide a real
    // failure: a not-found next to a timeout reports the timeout.
    if (Is(e, notFound)) continue;
    if (!first) {
      first = e;
    } else if (!Is(e, first)) {
      differ = true;
    }
    last = e;
  }
  error rep = first;
  if (differ) {
    if (features::dns::RCodeFromError(last) != 0 || Is(last, ErrEmptyAnswer())) {
      rep = last;
    } else {
      return errors::New("returning nil for domain ", domain)->Base(errors::Combine(errs));
    }
  }
  // first is still null only when every entry was a not-found.
  if (!rep) rep = notFound;
  // An empty answer goes back unwrapped and without the domain text; other errors are wrapped with
  // the name.
  if (Is(rep, ErrEmptyAnswer())) return rep;
  return errors::New("returning nil for domain ", domain)->Base(rep);
}

Result<std::shared_ptr<DNS>> DNS::New(const Context& ctx, const Config& config,
                                      std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                      const ServerFactory& factory) {
  auto d = std::make_shared<DNS>();
  d->ctx_ = ctx;
  const std::size_t ipLen = config.client_ip().size();
  // Zero means that no client address is set; 4 and 16 are the byte lengths of IPv4 and IPv6.
  if (ipLen != 0 && ipLen != 4 && ipLen != 16) return error(errors::New("unexpected client IP length ", ipLen));

  switch (config.query_strategy()) {
    case USE_IP: d->ipOption_ = {true, true, false}; break;
    case USE_IP4: d->ipOption_ = {true, false, false}; break;
    case USE_IP6: d->ipOption_ = {false, true, false}; break;
    // Both families stay on here, and LookupIP narrows them by the routes it finds at each lookup.
    case USE_SYS:
      d->ipOption_ = {true, true, false};
      d->checkSystem_ = true;
      break;
    default:
      return error(errors::New("unexpected query strategy ", static_cast<int>(config.query_strategy())));
  }

  auto hosts = StaticHosts::New(config.static_hosts());
  if (!hosts.ok()) return error(errors::New("failed to create hosts")->Base(hosts.err()));
  d->hosts_ = *hosts;

  // Servers without a tag of their own share this one. IsOwnLink recognises flows by tag alone, so
  // the UUID keeps the default from coinciding with another inbound's tag.
  const std::string defaultTag =
      config.tag().empty() ? "korrin.system." + common::uuid::New().String() : config.tag();
  const std::vector<std::uint8_t> globalIP(config.client_ip().begin(), config.client_ip().end());

  std::vector<common::geodata::DomainRule> rules;
  for (const NameServer& ns : config.name_server()) {
    // This is the position the client will take at the push_back below. The rules are collected
    // before that push, so the index has to be fixed first.
    const auto idx = static_cast<std::uint16_t>(d->clients_.size());
    app::dns::Client::Settings s;
    // Unlike the global address, a server address of another length is no error: it falls back to
    // the global one, which may be empty.
    if (ns.client_ip().size() == 4 || ns.client_ip().size() == 16) {
      s.clientIP.assign(ns.client_ip().begin(), ns.client_ip().end());
    } else {
      s.clientIP = globalIP;
    }
    // Presence is tested, not the value, so an explicit false on a server overrides a global true.
    s.disableCache = ns.has_disablecache() ? ns.disablecache() : config.disablecache();
    s.serveStale = ns.has_servestale() ? ns.servestale() : config.servestale();
    s.serveExpiredTTL = ns.has_serveexpiredttl() ? ns.serveexpiredttl() : config.serveexpiredttl();
    s.tag = ns.tag().empty() ? defaultTag : ns.tag();
    s.ipOption = d->ipOption_;
    // A server's strategy can only take families away from the global one. With USE_IP4 globally
    // and USE_IP6 here, both end up off and the check below rejects the configuration.
    if (ns.query_strategy() == USE_IP4) {
      s.ipOption.IPv6Enable = false;
      s.ipOption.FakeEnable = false;
    } else if (ns.query_strategy() == USE_IP6) {
      s.ipOption.IPv4Enable = false;
      s.ipOption.FakeEnable = false;
    }
    if (!s.ipOption.IPv4Enable && !s.ipOption.IPv6Enable) {
      net::Destination dest = net::AsDestination(ns.address());
      if (dest.Network == net::Unknown) dest.Network = net::UDP;
      return error(errors::New("no QueryStrategy available for ", dest.String()));
    }
    // Passed to Client::New to gather this server's rules. It refers to ns and idx of the current
    // iteration, so it must not be kept beyond it.
    auto collect = [&](bool isSystem) {
      // Both lists must grow together: sortClients uses a rule's position in rules as its index
      // into matcherInfos_.
      auto add = [&](const common::geodata::DomainRule& r) {
        rules.push_back(r);
        d->matcherInfos_.push_back({idx, r.ShortDebugString()});
      };
      if (isSystem) {
        // Matches names without a dot, such as "nas"; names such as "nas.lan" are left to the
        // suffix rules.
        add(Rule(common::geodata::Domain::Regex, "^[^.]+$"));
        for (const char* s : kLocalSuffixes) add(Rule(common::geodata::Domain::RootDomain, s));
      }
      for (const auto& r : ns.domain()) add(r);
    };
    auto c = app::dns::Client::New(ctx, ns, s, dispatcher, collect, factory);
    if (!c.ok()) return error(errors::New("failed to create client")->Base(c.err()));
    d->clients_.push_back(*c);
  }
  // Without rules the matcher stays null, which sortClients takes to mean that every server is a
  // fallback candidate.
  if (!rules.empty()) {
    auto m = common::geodata::GlobalDomainRegistry().BuildDomainMatcher(rules);
    if (!m.ok()) return m.err();
    d->domainMatcher_ = *m;
  }
  // With no server configured the system resolver stands in, so a DNS made by New has at least one
  // client.
  if (d->clients_.empty()) {
    d->clients_.push_back(app::dns::Client::Wrap("localhost", std::make_shared<LocalNameServer>(), d->ipOption_, ""));
  }
  if (!config.script().empty()) {
    // Compiling here makes a script that does not compile fail the configuration; running it waits
    // for Start.
    auto program = common::lua::Compile(config.script());
    if (!program.ok()) return error(errors::New("failed to prepare DNS script")->Base(program.err()));
    d->script_ = std::make_unique<ScriptEngine>(*program);
  }
  d->disableFallback_ = config.disablefallback();
  d->disableFallbackIfMatch_ = config.disablefallbackifmatch();
  d->enableParallelQuery_ = config.enableparallelquery();
  return d;
}

DNS::~DNS() = default;

error DNS::Start() {
  if (!script_) return nullptr;
  if (error e = script_->start(ctx_, luaModule())) return errors::New("failed to initialize DNS script")->Base(e);
  return nullptr;
}

error DNS::Close() {
  // The script goes down before the transports that its queries use.
  if (script_) script_->close();
  for (const auto& c : clients_) c->server().Close();
  return nullptr;
}

LuaDNSModule DNS::luaModule() const {
  auto servers = std::make_shared<std::vector<LuaDNSServer>>();
  for (const auto& c : clients_) {
    // The lambda holds its own reference to the client, which therefore lives as long as the
    // module does. Such a query goes straight to that server, past the static hosts and
    // sortClients.
    servers->push_back({c->id(), c->Name(), [c](const Context& ctx, const std::string& d, const IPOption& o) {
                          return c->QueryIP(ctx, d, o);
                        }});
  }
  LuaDNSModule m;
  m.servers = std::move(servers);
  return m;
}

void DNS::registerLua(lua_State* L) const { PreloadDNSModule(L, luaModule()); }

// Compares the inbound tag of the flow with the tag of each client; a context without an inbound
// is not one of ours.
bool DNS::IsOwnLink(const Context& ctx) const {
  auto in = common::session::InboundFromContext(ctx);
  if (!in) return false;
  return std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) { return c->tag() == in->Tag; });
}

bool DNS::MayUseSystemResolver() const {
  // An empty list counts as yes; otherwise one client backed by LocalNameServer is enough.
  return clients_.empty() || std::any_of(clients_.begin(), clients_.end(), [](const auto& c) {
           return dynamic_cast<LocalNameServer*>(&c->server()) != nullptr;
         });
}

LookupResult DNS::LookupIP(const std::string& name, const IPOption& option) {
  std::string domain = name;
  // One trailing dot is dropped, so "example.com." and "example.com" are the same name from here
  // on, while "." becomes empty and is refused.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) return {{}, 0, errors::New("empty domain name")};

  IPOption o = option;
  // The caller's wish and the limit must both allow a family. The limit comes from the routes,
  // asked for at every lookup, or from the fixed configuration. FakeEnable passes through as the
  // caller set it.
  if (checkSystem_) {
    auto [v4, v6] = common::utils::CheckRoutes();
    o.IPv4Enable = option.IPv4Enable && v4;
    o.IPv6Enable = option.IPv6Enable && v6;
  } else {
    o.IPv4Enable = option.IPv4Enable && ipOption_.IPv4Enable;
    o.IPv6Enable = option.IPv6Enable && ipOption_.IPv6Enable;
  }
  // With no family left there is nothing to ask, so the lookup ends as an empty answer before
  // hosts or servers are touched.
  if (!o.IPv4Enable && !o.IPv6Enable) return {{}, 0, ErrEmptyAnswer()};

  if (hosts_) {
    HostsResult h = hosts_->Lookup(domain, o);
    if (h.err) {
      if (Is(h.err, ErrEmptyAnswer())) return {{}, 0, ErrEmptyAnswer()};
      return {{}, 0, errors::New("returning nil for domain ", domain)->Base(h.err)};
    }
    // No value means that the hosts have no say and the servers are asked. A value with an empty
    // list is an answer in itself and ends the lookup.
    if (h.ips) {
      if (h.ips->empty()) return {{}, 0, ErrEmptyAnswer()};
      // A single domain entry is a rewrite: the servers are asked for the new name, which is not
      // looked up in the hosts again here.
      if (h.ips->size() == 1 && (*h.ips)[0].Family().IsDomain()) {
        errors::LogInfo(ctx_, "domain replaced: ", domain, " -> ", (*h.ips)[0].Domain());
        domain = (*h.ips)[0].Domain();
      } else {
        errors::LogInfo(ctx_, "returning ", h.ips->size(), " IP(s) for domain ", domain, " -> ",
                        IPsText(*h.ips));
        // Static addresses carry a fixed TTL of 10.
        return {std::move(*h.ips), 10, nullptr};
      }
    }
  }
  // A script replaces both query modes, so enableParallelQuery_ has no effect while one is set.
  if (script_) return script_->query(domain, o);
  return enableParallelQuery_ ? parallelQuery(domain, o) : serialQuery(domain, o);
}

// Puts servers with a matching rule first, then the fallback servers in configured order. With
// three servers and a rule match on the last, the order is 2, 0, 1. A server marked finalQuery
// ends the list wherever it is reached.
std::vector<std::shared_ptr<app::dns::Client>> DNS::sortClients(const std::string& domain) const {
  std::vector<bool> taken(clients_.size(), false);
  std::vector<std::string> rules, names;
  std::vector<std::shared_ptr<app::dns::Client>> out;
  bool matched = false;
  auto log = [&] {
    if (!rules.empty()) errors::LogDebug(ctx_, "domain ", domain, " matches following rules: ", Join(rules));
    if (!names.empty()) errors::LogDebug(ctx_, "domain ", domain, " will use DNS in order: ", Join(names));
  };
  auto take = [&](std::size_t i) {
    taken[i] = true;
    out.push_back(clients_[i]);
    names.push_back(clients_[i]->Name());
  };
  if (domainMatcher_) {
    // DNS names compare without regard to case, so the name is lowered before matching.
    std::vector<std::uint32_t> hits = domainMatcher_->Match(Lower(domain));
    // Rules were appended server by server, so ascending indexes give the configured order: hits
    // {5, 1} are handled as 1, then 5.
    std::sort(hits.begin(), hits.end());
    for (std::uint32_t h : hits) {
      if (h >= matcherInfos_.size()) continue;
      const DomainMatcherInfo& info = matcherInfos_[h];
      rules.push_back(info.domainRule + "(DNS idx:" + std::to_string(info.clientIdx) + ")");
      // Several rules of one server may match; it is listed once, though each rule is logged.
      if (!taken[info.clientIdx]) {
        take(info.clientIdx);
        matched = true;
      }
      if (clients_[info.clientIdx]->finalQuery()) {
        log();
        return out;
      }
    }
  }
  // Fallback can be off altogether, or off only for names that some rule matched.
  if (!disableFallback_ && !(disableFallbackIfMatch_ && matched)) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (taken[i] || clients_[i]->skipFallback()) continue;
      take(i);
      if (clients_[i]->finalQuery()) {
        log();
        return out;
      }
    }
  }
  log();
  // As a last resort the first server is used even if it is marked skipFallback, so the result is
  // empty only when there are no clients.
  if (out.empty() && !clients_.empty()) {
    out.push_back(clients_.front());
    errors::LogWarning(ctx_, "domain ", domain, " will use the first DNS: ", clients_.front()->Name());
  }
  return out;
}

namespace {
bool IsFake(const app::dns::Client& c) { return Lower(c.Name()) == "fakedns"; }
}  // namespace

// Asks one server at a time and stops at the first that returns addresses. A server that was
// recently silent is passed over only if another follows it, so a lone server is still asked.
LookupResult DNS::serialQuery(const std::string& domain, const IPOption& option) const {
  std::vector<error> errs;
  const auto chosen = sortClients(domain);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto& c = chosen[i];
    if (!option.FakeEnable && IsFake(*c)) {
      errors::LogDebug(ctx_, "skip DNS resolution for domain ", domain, " at server ", c->Name());
      // No error is recorded here; if all servers are skipped this way, the lookup ends as an
      // empty answer.
      continue;
    }
    // A server that did not answer this name in time a moment ago would only
    // add its whole timeout to every lookup of it while the next one answers.
    if (i + 1 < chosen.size() && c->silentFor(domain)) {
      errors::LogDebug(ctx_, "skip DNS resolution for domain ", domain, " at server ", c->Name(),
                       ": no answer in time a moment ago");
      // Recorded as not found so that mergeQueryErrors prefers a real failure from another server.
      errs.push_back(ErrRecordNotFound());
      continue;
    }
    LookupResult r = c->QueryIP(ctx_, domain, option);
    if (!r.ips.empty()) return {std::move(r.ips), r.ttl, nullptr};
    // A reply with neither addresses nor an error counts as an empty answer.
    error e = r.err ? r.err : ErrEmptyAnswer();
    errors::LogInfoInner(ctx_, e, "failed to lookup ip for domain ", domain, " at server ", c->Name(),
                         " in serial query mode");
    errs.push_back(e);
  }
  return {{}, 0, mergeQueryErrors(domain, errs)};
}

namespace {

struct queryResult {
  std::vector<net::Address> ips;
  std::uint32_t ttl = 0;
  error err;
  // Position in the list of chosen servers; results arrive in any order and are sorted back by it.
  std::size_t index = 0;
};

// Room for one result per server, so that a task never waits on a lookup
// that has already returned.
struct ResultQueue {
  explicit ResultQueue(std::size_t servers) { items.reserve(servers); }
  tivane::platform::sync::Mutex mu;
  tivane::platform::sync::CondVar cv;
  // Entries are only appended, and the reader keeps its own count of those it has taken.
  std::vector<queryResult> items GUARDED_BY(mu);
};

}  // namespace

// Asks all chosen servers at once but honours their order by group. It returns as soon as the
// first unsettled group has an answer, leaving slower tasks to finish on their own.
LookupResult DNS::parallelQuery(const std::string& domain, const IPOption& option) const {
  const std::vector<std::shared_ptr<app::dns::Client>> chosen = sortClients(domain);
  if (chosen.empty()) return {{}, 0, mergeQueryErrors(domain, {})};
  // Shared with the tasks, because they may still post after this call has returned.
  auto queue = std::make_shared<ResultQueue>(chosen.size());
  auto post = [](const std::shared_ptr<ResultQueue>& q, queryResult r) {
    tivane::platform::sync::MutexLock lock(q->mu);
    q->items.push_back(std::move(r));
    q->cv.notify_all();
  };
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto& c = chosen[i];
    if (!option.FakeEnable && IsFake(*c)) {
      errors::LogDebug(ctx_, "skip DNS resolution for domain ", domain, " at server ", c->Name());
      // The loop below waits for one result per chosen server, so a skipped one must post too or
      // the lookup would never end.
      post(queue, {{}, 0, ErrEmptyAnswer(), i});
      continue;
    }
    Context qctx = ctx_;
    if (!c->server().IsDisableCache()) {
      // A late answer still fills the cache after the lookup has moved on.
      qctx = common::context::WithoutCancel(ctx_);
    }
    common::task::Go([c, qctx, domain, option, i, queue, post, cached = !c->server().IsDisableCache()] {
      Context run = qctx;
      common::context::CancelFunc cancel = [] {};
      // WithoutCancel took away any deadline, so a caching query gets its own: twice the server's
      // timeout, for example 8 seconds for a timeout of 4.
      if (cached) std::tie(run, cancel) = common::context::WithTimeout(qctx, 2 * c->timeout());
      LookupResult r = c->QueryIP(run, domain, option);
      cancel();
      post(queue, {std::move(r.ips), r.ttl, r.err, i});
    });
  }

  // Runs of adjacent servers with one policy id; an earlier group's failure
  // must be complete before a later group's answer counts.
  struct group {
    std::size_t start, end;
    std::size_t outstanding;
  };
  std::vector<group> groups;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // Only neighbours join: policy ids 1, 1, 2, 1 make three groups, covering servers 0 to 1, 2
    // and 3.
    if (groups.empty() || chosen[i]->policyID() != chosen[groups.back().start]->policyID()) {
      groups.push_back({i, i, 0});
    }
    groups.back().end = i;
    ++groups.back().outstanding;
  }
  std::vector<std::size_t> groupOf(chosen.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i = groups[g].start; i <= groups[g].end; ++i) groupOf[i] = g;
  }

  std::vector<std::optional<queryResult>> results(chosen.size());
  std::vector<error> errs;
  std::size_t settled = 0, received = 0;
  // Held for the whole loop except while waiting, which is when tasks can post. It is declared
  // after queue, so it is released before this call's reference to the queue goes.
  tivane::platform::sync::MutexLock lock(queue->mu);
  while (received < chosen.size()) {
    queue->cv.wait(lock, [&]() REQUIRES(queue->mu) { return queue->items.size() > received; });
    queryResult r = queue->items[received++];
    --groups[groupOf[r.index]].outstanding;
    results[r.index] = std::move(r);
    // An early answer from a later group waits in results. When the groups before it have failed,
    // this loop moves on and returns it without waiting for another arrival.
    while (settled < groups.size()) {
      const group& g = groups[settled];
      for (std::size_t i = g.start; i <= g.end; ++i) {
        if (results[i] && !results[i]->err && !results[i]->ips.empty()) {
          return {std::move(results[i]->ips), results[i]->ttl, nullptr};
        }
      }
      // The group has no answer yet but may still get one, so later groups must wait.
      if (g.outstanding > 0) break;
      // With nothing outstanding, each slot of the group is filled and can be read.
      for (std::size_t i = g.start; i <= g.end; ++i) {
        error e = results[i]->err ? results[i]->err : ErrEmptyAnswer();
        errors::LogInfoInner(ctx_, e, "failed to lookup ip for domain ", domain, " at server ",
                             chosen[i]->Name(), " in parallel query mode");
        errs.push_back(e);
      }
      ++settled;
    }
  }
  return {{}, 0, mergeQueryErrors(domain, errs)};
}

// Referring to the constant ties callers to this file's object code, and so to its static
// registration.
void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::app::dns

/*
 * Turns one outbound destination into a connection in stages, each working on the destination the
 * previous one left: record rewrite, domain resolution, then a proxy handler or the system dialer.
 * Racing several addresses ends the dial early. The DNS client and outbound manager come from two
 * process-wide slots, which must be filled before a dial that resolves a domain or names a dialer
 * proxy can succeed. The session's last outbound entry supplies the source address and steers the
 * choice of address family.
 */
#include "transport/internet/dial_system.h"

#include <atomic>
#include <random>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "transport/internet/config.h"
#include "transport/internet/dialer_proxy.h"
#include "transport/internet/domain_strategy.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/race_dial.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace session = common::session;

namespace {

// Both slots are atomic because dials load them while an instance may be storing or clearing them.
// A loaded shared_ptr keeps its object alive for that caller even if the slot is emptied
// meanwhile.
struct SystemRefs {
  std::atomic<std::shared_ptr<features::dns::Client>> dns;
  std::atomic<std::shared_ptr<features::outbound::Manager>> outbounds;
};

SystemRefs& Refs() {
  static SystemRefs r;
  return r;
}

// Final masks dial their sockets through here once this file is linked in.
const bool kMaskDialRegistered = [] {
  (void)RegisterDialSystem([](const Context& ctx, const net::Destination& dest,
                              std::shared_ptr<const SocketConfig> s) {
    // The parameter s owns the settings until this call returns, so the raw pointer stays valid
    // throughout the dial.
    return DialSystem(ctx, dest, s.get());
  });
  return true;
}();

// n must be at least 1, since n - 1 would wrap for 0. The bounds are inclusive: n = 3 yields 0, 1
// or 2. Each thread has its own generator, so no lock is needed.
std::size_t RandomIndex(std::size_t n) {
  thread_local std::mt19937_64 gen{::korrin::common::RandomSeed()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// What the last outbound entry of the session says about this dial.
struct SessionFacts {
  net::Address source;
  std::string name;
  net::Address first_target;
};

SessionFacts FactsOf(const Context& ctx, const SocketConfig* s) {
  SessionFacts f;
  session::OutboundList outs = session::OutboundsFromContext(ctx);
  if (outs.empty()) return f;
  const session::Outbound& ob = *outs.back();
  // Leaving the source empty also affects resolution: LookupForIP then isn't tied to the gateway's
  // family and may use the strategy's fallback.
  if (!(s && !s->dialer_proxy().empty())) f.source = ob.Gateway;
  f.name = ob.Name;
  f.first_target = ob.OriginalTarget.Address ? ob.OriginalTarget.Address : ob.Target.Address;
  return f;
}

// A racing dial returns without reaching the dialer_proxy branch of DialSystem, so a set proxy has
// to rule it out here. A single address has nothing to race and takes the plain path.
bool ShouldRace(const SocketConfig& s, std::size_t count, const net::Destination& dest) {
  if (!s.has_happy_eyeballs()) return false;
  const HappyEyeballsConfig& he = s.happy_eyeballs();
  return he.try_delayms() != 0 && he.max_concurrent_try() != 0 && count >= 2 &&
         s.dialer_proxy().empty() && dest.Network == net::TCP;
}

}  // namespace

void InitSystemDialer(std::shared_ptr<features::dns::Client> dns,
                      std::shared_ptr<features::outbound::Manager> outbounds) {
  (void)kMaskDialRegistered;
  Refs().dns.store(std::move(dns));
  Refs().outbounds.store(std::move(outbounds));
}

void ReleaseSystemDialer(const features::dns::Client* dns, const features::outbound::Manager* outbounds) {
  auto d = Refs().dns.load();
  // The exchange succeeds only while the slot still holds the pointer just loaded. If another
  // instance stores its client between the load and the exchange, the exchange fails and the newer
  // client stays.
  if (d && d.get() == dns) Refs().dns.compare_exchange_strong(d, nullptr);
  auto o = Refs().outbounds.load();
  if (o && o.get() == outbounds) Refs().outbounds.compare_exchange_strong(o, nullptr);
}

std::shared_ptr<features::dns::Client> SystemDNSClient() { return Refs().dns.load(); }
std::shared_ptr<features::outbound::Manager> SystemOutboundManager() {
  return Refs().outbounds.load();
}

Result<std::shared_ptr<net::Conn>> DialSystem(const Context& ctx, const net::Destination& dest,
                                              const SocketConfig* settings) {
  return DialSystem(ctx, dest, settings,
                    {EffectiveSystemDialer(), SystemRecordResolver(), common::clock::System()});
}

Result<std::shared_ptr<net::Conn>> DialSystem(const Context& ctx, const net::Destination& target,
                                              const SocketConfig* s, const DialSystemDeps& deps) {
  SessionFacts facts = FactsOf(ctx, s);
  // Without settings there is no strategy or proxy to apply, but the session's gateway is still
  // used as the source.
  if (!s) return deps.dialer.Dial(ctx, facts.source, target, nullptr);

  net::Destination dest = target;
  auto rewritten = RewriteFromRecords(ctx, dest, s->address_port_strategy(), deps.records);
  // A failed rewrite and one that changes nothing are treated alike: dest keeps the original
  // target.
  if (rewritten.ok() && *rewritten) {
    dest = **rewritten;
    errors::LogInfo(ctx, "replace destination with ", dest);
  }

  // The test looks at dest after the rewrite, so a record that supplied another domain gets
  // resolved here, while one that supplied an IP skips this block.
  if (HasStrategy(s->domain_strategy()) && dest.Address.Family().IsDomain()) {
    DomainStrategy strategy = s->domain_strategy();
    if (facts.name == "freedom" && dest.Network == net::UDP && facts.first_target &&
        facts.source.IsNone()) {
      strategy = GetDynamicStrategy(strategy, facts.first_target.Family());
    }
    const std::string domain = dest.Address.Domain();
    auto ips = LookupForIP(domain, strategy, facts.source);
    if (!ips.ok()) {
      errors::LogErrorInner(ctx, ips.err(), "failed to resolve ip");
      // Without a force strategy dest keeps its domain, and the handler or system dialer below
      // receives it unresolved.
      if (ForceIP(s->domain_strategy())) return ips.err();
    } else if (ShouldRace(*s, ips->size(), dest)) {
      return TcpRaceDial(ctx, facts.source, *ips, dest.Port, *s, domain, deps.dialer, deps.clock);
    } else {
      // LookupForIP reports an empty answer as an error, so the list has at least one entry and
      // the index is in range.
      dest.Address = (*ips)[ips->size() == 1 ? 0 : RandomIndex(ips->size())];
      errors::LogInfo(ctx, "replace destination with ", dest);
    }
  }

  if (!s->dialer_proxy().empty()) {
    auto manager = SystemOutboundManager();
    if (!manager) return error(errors::New("there is no outbound manager for dialerProxy"));
    auto handler = manager->GetHandler(s->dialer_proxy());
    if (!handler) return error(errors::New("there is no outbound handler for dialerProxy"));
    return DialThroughHandler(ctx, dest, std::move(handler), s->dialer_proxy());
  }
  return deps.dialer.Dial(ctx, facts.source, dest, s);
}

}  // namespace korrin::transport::internet

/*
 * Carries the datagrams of one UDP flow between buffers and a dialed packet socket. The factories
 * at the end strip the counting layer from the connection and pick the per-datagram classes when a
 * packet socket lies beneath, or generic buffer I/O otherwise. Outgoing datagrams pass through
 * override, name resolution and the final rule before being sent; incoming ones pass the length
 * check and the final rule, then get their sender tagged. Both directions hold the handler by
 * reference, so it must outlive them.
 */
#include "proxy/freedom/packet.h"

#include <random>

#include "common/base/random_seed.h"
#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "proxy/freedom/freedom.h"
#include "proxy/freedom/system_resolver.h"
#include "transport/internet/domain_strategy.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/system_dialer.h"

namespace korrin::proxy::freedom {

namespace buf = common::buf;
namespace errors = common::errors;
namespace net = common::net;
namespace internet = transport::internet;

namespace {

// The datagram socket under a dialed connection, with the counter around it.
struct Unwrapped {
  // Null when the connection is not a dialed packet socket; the factories test this to choose
  // generic I/O.
  std::shared_ptr<net::PacketConnWrapper> wrapper;
  std::shared_ptr<features::stats::Counter> reads, writes;
};

// Looks through at most one counting layer. Its counters are handed back because traffic on the
// bare wrapper bypasses that layer, so the reader and writer have to add the bytes themselves.
Unwrapped Unwrap(const std::shared_ptr<net::Conn>& conn) {
  Unwrapped u;
  std::shared_ptr<net::Conn> inner = conn;
  if (auto* c = dynamic_cast<internet::stat::CounterConnection*>(conn.get())) {
    inner = c->Connection;
    u.reads = c->ReadCounter;
    u.writes = c->WriteCounter;
  }
  if (auto* d = dynamic_cast<internet::DialedPacketConn*>(inner.get())) u.wrapper = d->Wrapper();
  return u;
}

net::Address AddressOfIP(std::span<const std::uint8_t> ip) { return net::IPAddress(ip); }

}  // namespace

PacketReader::PacketReader(std::shared_ptr<net::PacketConnWrapper> conn,
                           std::shared_ptr<features::stats::Counter> counter,
                           const Handler& handler, std::shared_ptr<const FinalRule> default_rule,
                           bool overridden, net::Address unchanged, net::Address changed)
    : conn_(std::move(conn)),
      counter_(std::move(counter)),
      handler_(handler),
      default_rule_(std::move(default_rule)),
      overridden_(overridden),
      init_unchanged_(std::move(unchanged)),
      init_changed_(std::move(changed)),
      probe_(std::make_unique<std::uint8_t[]>(buf::BufferSize + 1)) {}

// Loops until one datagram is acceptable, so a dropped datagram never surfaces as an empty read or
// an error; only a socket error ends the flow.
buf::ReadResult PacketReader::ReadMultiBuffer() {
  for (;;) {
    net::ReadFromResult r = conn_->ReadFrom({probe_.get(), buf::BufferSize + 1u});
    if (r.err) return {{}, std::move(r.err)};
    if (r.n > static_cast<std::size_t>(buf::BufferSize)) {
      // A cut datagram must never pass as whole: drop it, keep the flow.
      ++dropped_;
      errors::LogWarning(Context(), "dropped a datagram longer than ", buf::BufferSize, " bytes");
      continue;
    }
    net::Address sender = AddressOfIP(r.addr.IP());
    net::Port port(r.addr.Port());
    // The rule sees the socket's real sender, before any renaming below, so address rules match on
    // the IP.
    auto rule = handler_.matchFinalRule(net::UDP, sender, port, default_rule_);
    if (rule && rule->action == Block) continue;
    buf::BufferPtr b = buf::New();
    b->Write({probe_.get(), r.n});
    // With an override in force the datagram stays untagged. Otherwise a reply from the address
    // first dialed is renamed to the destination first asked for: a flow opened to a domain sees
    // that domain as sender, not the IP it resolved to. The port is kept as received.
    if (!overridden_) {
      net::Destination from{sender == init_changed_ ? init_unchanged_ : sender, port, net::UDP};
      b->UDP = std::make_shared<const net::Destination>(std::move(from));
    }
    if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
    return {buf::MultiBuffer(std::move(b)), nullptr};
  }
}

PacketWriter::PacketWriter(std::shared_ptr<net::PacketConnWrapper> conn,
                           std::shared_ptr<features::stats::Counter> counter,
                           const Handler& handler, std::shared_ptr<const FinalRule> default_rule,
                           net::Destination udp_override, net::Address gateway)
    : conn_(std::move(conn)),
      counter_(std::move(counter)),
      handler_(handler),
      default_rule_(std::move(default_rule)),
      override_(std::move(udp_override)),
      gateway_(std::move(gateway)) {}

// The first address stored for a domain wins, and the count grows only on a real insertion, so
// repeats do not use up the limit.
void PacketWriter::RememberDomain(const std::string& domain, net::Address addr) {
  if (resolved_count_.load(std::memory_order_relaxed) >= kMaxResolvedDomains) return;
  auto [v, had] = resolved_.LoadOrStore(domain, std::move(addr));
  if (!had) resolved_count_.fetch_add(1, std::memory_order_relaxed);
}

// Order of sources: the flow's own memory, the configured strategy, then the system resolver. An
// empty address means the caller drops the datagram.
net::Address PacketWriter::Resolve(const std::string& domain) {
  auto [known, ok] = resolved_.Load(domain);
  if (ok) return known;
  std::vector<net::Address> ips;
  internet::DomainStrategy s = handler_.ResolveStrategy();
  if (internet::HasStrategy(s)) {
    auto r = internet::LookupForIP(domain, s, gateway_);
    if (r.ok()) {
      ips = *r;
    } else if (internet::ForceIP(s)) {
      // A forcing strategy forbids the fallback below; with other strategies a failed lookup
      // leaves the list empty and goes on to the system resolver.
      return {};
    }
  }
  if (ips.empty()) {
    auto r = SystemResolver().LookupIP(domain, {true, true, false});
    if (r.err || r.ips.empty()) return {};
    ips = std::move(r.ips);
  }
  thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
  // Both bounds are inclusive, hence the minus one: three addresses give an index from 0 to 2. The
  // list cannot be empty here.
  net::Address pick = ips[std::uniform_int_distribution<std::size_t>(0, ips.size() - 1)(rng)];
  // At the limit the pick is still used but not remembered, so later datagrams to that domain are
  // looked up again.
  if (resolved_count_.load(std::memory_order_relaxed) >= kMaxResolvedDomains) return pick;
  auto [stored, had] = resolved_.LoadOrStore(domain, pick);
  if (!had) resolved_count_.fetch_add(1, std::memory_order_relaxed);
  // If another call stored an address meanwhile, that one is returned, which keeps the flow on a
  // single address per domain.
  return stored;
}

// A datagram that is blocked or cannot be resolved is skipped and the rest still go out; a send
// error releases the remainder and is returned.
error PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  while (!mb.empty()) {
    buf::BufferPtr b = mb.pop_front();
    if (!b) continue;
    io::IOResult w;
    if (!b->UDP) {
      w = conn_->Write(b->Bytes());
    } else {
      net::Destination d = *b->UDP;
      // Address and port are overridden independently: an override with only port 5300 keeps the
      // datagram's own address.
      if (override_.Address) d.Address = override_.Address;
      if (override_.Port.Value() != 0) d.Port = override_.Port;
      if (d.Address && d.Address.Family().IsDomain()) {
        net::Address a = Resolve(d.Address.Domain());
        if (!a) continue;
        d.Address = a;
      }
      // Checked after override and resolution, so the rule judges the address and port really sent
      // to.
      auto rule = handler_.matchFinalRule(net::UDP, d.Address, d.Port, default_rule_);
      if (rule && rule->action == Block) continue;
      if (!d.Address || !d.Address.Family().IsIP()) continue;
      w = conn_->WriteTo(b->Bytes(), d.RawNetAddr());
    }
    b.reset();
    if (w.err) {
      buf::ReleaseMulti(mb);
      return w.err;
    }
    if (counter_) counter_->Add(static_cast<std::int64_t>(w.n));
  }
  return nullptr;
}

std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<net::Conn> conn, const Handler& handler,
                                             std::shared_ptr<const FinalRule> default_rule,
                                             const net::Destination& udp_override,
                                             const net::Destination& dest) {
  Unwrapped u = Unwrap(conn);
  if (!u.wrapper) return buf::NewPacketReader(std::move(conn));
  bool overridden = static_cast<bool>(udp_override.Address) || udp_override.Port.Value() != 0;
  // The peer address actually dialed, which the reader translates back to the requested one.
  net::Address changed = net::DestinationFromAddr(u.wrapper->RemoteAddr()).Address;
  return std::make_shared<PacketReader>(u.wrapper, u.reads, handler, std::move(default_rule),
                                        overridden, dest.Address, changed);
}

std::shared_ptr<buf::Writer> NewPacketWriter(std::shared_ptr<net::Conn> conn, const Handler& handler,
                                             std::shared_ptr<const FinalRule> default_rule,
                                             const net::Destination& udp_override,
                                             const net::Destination& dest,
                                             const net::Address& gateway) {
  Unwrapped u = Unwrap(conn);
  if (!u.wrapper) return std::make_shared<buf::SequentialWriter>(std::move(conn));
  auto w = std::make_shared<PacketWriter>(u.wrapper, u.writes, handler, std::move(default_rule),
                                          udp_override, gateway);
  // Seeds the memory with the address already dialed. Without it the first datagram could resolve
  // to a different address, whose replies the reader would not rename to the domain.
  if (dest.Address && dest.Address.Family().IsDomain()) {
    w->RememberDomain(dest.Address.Domain(),
                      net::DestinationFromAddr(u.wrapper->RemoteAddr()).Address);
  }
  return w;
}

}  // namespace korrin::proxy::freedom

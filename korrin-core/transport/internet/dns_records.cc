/*
 * Replaces the port, the address or both of a domain destination with values from its SRV or TXT
 * records. The strategy is first translated into flags, which pick the record type and the fields
 * to overwrite; a resolver passed in by the caller does the lookup. Failures are returned as
 * errors, while a destination that needs no rewrite yields an empty optional.
 */
#include "transport/internet/dns_records.h"

#include <cstdio>

#include "common/errors/errors.h"
#include "platform/dns/resolver.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace pdns = tivane::platform::dns;

namespace {

// Holds no state: each lookup builds its own resolver through Make, so the single shared instance
// needs no lock.
class StubRecordResolver final : public RecordResolver {
 public:
  Result<std::vector<SRVRecord>> LookupSRV(const Context&, std::string_view service,
                                           std::string_view proto,
                                           std::string_view name) override {
    auto r = Make();
    if (!r.ok()) return r.err();
    auto got = r->LookupSRV(service, proto, name);
    if (!got.ok()) return error(MakeError(got.err().message()));
    std::vector<SRVRecord> out;
    for (const pdns::SRVData& d : *got) {
      out.push_back({d.target.ToString(), d.port, d.priority, d.weight});
    }
    return out;
  }

  Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) override {
    // The context is checked only before the query starts; a cancellation during the lookup
    // doesn't interrupt it.
    if (error e = ctx.Err()) return e;
    auto r = Make();
    if (!r.ok()) return r.err();
    auto got = r->LookupTXT(name);
    if (!got.ok()) return error(MakeError(got.err().message()));
    return std::move(got).value();
  }

 private:
  static Result<pdns::Resolver> Make() {
    auto conf = pdns::LoadResolvConf();
    if (!conf.ok()) return error(MakeError(conf.err().message()));
    return pdns::Resolver(std::move(conf).value());
  }
};

// srv selects SRV over TXT; port and address say which fields of the destination are overwritten,
// the others being kept.
struct Rewrite {
  bool srv;
  bool port;
  bool address;
};

Result<Rewrite> RewriteOf(AddressPortStrategy s) {
  switch (s) {
    case SrvPortOnly: return Rewrite{true, true, false};
    case SrvAddressOnly: return Rewrite{true, false, true};
    case SrvPortAndAddress: return Rewrite{true, true, true};
    case TxtPortOnly: return Rewrite{false, true, false};
    case TxtAddressOnly: return Rewrite{false, false, true};
    case TxtPortAndAddress: return Rewrite{false, true, true};
    // None also ends up here, which is why RewriteFromRecords handles it before calling.
    default: return error(errors::New("unknown AddressPortStrategy"));
  }
}

Result<std::optional<net::Destination>> FromSRV(const net::Destination& dest, Rewrite how,
                                                RecordResolver& resolver) {
  const std::string& domain = dest.Address.Domain();
  errors::LogDebug(Context(), "query SRV record for ", domain);
  // _service._proto.name
  std::size_t first = domain.find('.');
  std::size_t second = first == std::string::npos ? first : domain.find('.', first + 1);
  // Rejects names with fewer than two dots, a leading dot or an empty second label. The last two
  // would make the substr lengths below wrap around.
  if (second == std::string::npos || first == 0 || second == first + 1) {
    return error(errors::New("invalid address format", domain));
  }
  // For "_web._tcp.example.com" the dots are at 4 and 9, so the pieces are substr(1, 3) = "web",
  // substr(6, 3) = "tcp" and substr(10) = "example.com". The leading character of the first two
  // labels is dropped.
  std::string_view d = domain;
  // A lookup of its own: the dial's end must not leave a half-read answer.
  auto got = resolver.LookupSRV(Context(), d.substr(1, first - 1),
                                d.substr(first + 2, second - first - 2), d.substr(second + 1));
  // A successful lookup without records counts as a failure too, which also makes front() below
  // valid.
  if (!got.ok() || got->empty()) {
    error cause = got.ok() ? MakeError("no record") : got.err();
    return error(errors::New("failed to lookup SRV record")->Base(cause));
  }
  // Only the first record is used, relying on the resolver to return them in the order to try;
  // later ones are no fallback.
  const SRVRecord& rec = got->front();
  char text[64];
  std::snprintf(text, sizeof text, ", port=%d, priority=%d, weight=%d", rec.port, rec.priority,
                rec.weight);
  errors::LogDebug(Context(), "SRV record: ", "addr=" + rec.target + text);
  net::Destination out = dest;
  if (how.port) out.Port = net::Port(rec.port);
  if (how.address) out.Address = net::ParseAddress(rec.target);
  return std::optional<net::Destination>(out);
}

Result<std::optional<net::Destination>> FromTXT(const Context& ctx, const net::Destination& dest,
                                                Rewrite how, RecordResolver& resolver) {
  const std::string& domain = dest.Address.Domain();
  errors::LogDebug(ctx, "query TXT record for ", domain);
  auto got = resolver.LookupTXT(ctx, domain);
  if (!got.ok()) {
    errors::LogError(ctx, got.err()->Error());
    return error(errors::New("failed to lookup TXT record")->Base(got.err()));
  }
  // The first record that splits into host and valid port wins, and others are skipped. With
  // TxtPortOnly, "hello" followed by "example.net:8443" keeps the original address and sets port
  // 8443. The port must parse even when only the address is taken.
  for (const std::string& rec : *got) {
    errors::LogDebug(ctx, "TXT record: ", rec);
    std::string_view host, port_text;
    if (net::SplitHostPort(rec, &host, &port_text)) continue;
    auto port = net::PortFromString(port_text);
    if (!port.ok()) continue;
    net::Destination out = dest;
    if (how.port) out.Port = *port;
    if (how.address) out.Address = net::ParseAddress(host);
    return std::optional<net::Destination>(out);
  }
  // Unlike SRV, finding no usable record isn't an error here; the caller keeps its destination.
  return std::optional<net::Destination>();
}

}  // namespace

RecordResolver& SystemRecordResolver() {
  static StubRecordResolver r;
  return r;
}

Result<std::optional<net::Destination>> RewriteFromRecords(const Context& ctx,
                                                           const net::Destination& dest,
                                                           AddressPortStrategy strategy,
                                                           RecordResolver& resolver) {
  if (strategy == None) return std::optional<net::Destination>();
  auto how = RewriteOf(strategy);
  // Runs before the address check, so an unknown strategy fails even for an IP destination.
  if (!how.ok()) return how.err();
  // FromSRV and FromTXT both call Domain() without checking, so anything but a domain has to stop
  // here.
  if (dest.Address.IsNone() || !dest.Address.Family().IsDomain()) {
    return std::optional<net::Destination>();
  }
  return how->srv ? FromSRV(dest, *how, resolver) : FromTXT(ctx, dest, *how, resolver);
}

}  // namespace korrin::transport::internet

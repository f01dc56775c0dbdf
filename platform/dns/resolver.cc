/*
 * Looks up DNS records for a host name by asking the configured name servers. LookupIP, LookupSRV
 * and LookupTXT go through Query, which takes the names to try from Candidates, builds a message
 * with a new id for each and hands it to Exchange. Exchange walks the servers until one gives a
 * final response code, and Follow then picks the wanted records out of that answer. The methods
 * only read the configuration, dial function and id source set by the constructor, so the Resolver
 * keeps nothing from one lookup to the next.
 */
#include "platform/dns/resolver.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>

#include "platform/dns/edns.h"
#include "platform/dns/exchange.h"

namespace tivane::platform::dns {
namespace {

uint16_t KernelRandomId() {
  uint16_t v;
  // A failed or short read falls through to std::random_device, so a v that was not fully written
  // is not returned.
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // Made on the heap: its some 5 KB would otherwise be in every call's frame.
  auto rd = std::make_unique<std::random_device>();
  return static_cast<uint16_t>((*rd)());
}

// Answer records of type owned by name or by the end of its CNAME chain.
std::vector<Resource> Follow(const Message& m, const Name& name, Type type) {
  std::vector<Resource> out;
  Name current = name;
  // Each pass scans all the answers for one owner name, so the order of the records does not
  // matter. With kMaxCnameHops at 8 there are 9 passes, enough to read the records behind 8
  // CNAMEs; a chain that loops ends there with nothing found.
  for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
    const Name* next = nullptr;
    for (const Resource& r : m.answers) {
      if (!r.header.name.EqualFold(current)) continue;
      if (r.header.type == type) out.push_back(r);
      // The first CNAME of a name wins. When CNAME itself is the asked type, the record is already
      // in out and the chain is not followed.
      if (r.header.type == Type::kCNAME && !next) next = &std::get<CNAMEData>(r.data).target;
    }
    if (!out.empty() || !next) break;
    current = *next;
  }
  return out;
}

bool ParseLiteral(std::string_view host, IPAddress& out) {
  std::string h(host);
  // size is set only after a successful parse, so on false out still has the size it came with.
  if (inet_pton(AF_INET, h.c_str(), out.bytes.data()) == 1) {
    out.size = 4;
    return true;
  }
  if (inet_pton(AF_INET6, h.c_str(), out.bytes.data()) == 1) {
    out.size = 16;
    return true;
  }
  return false;
}

}  // namespace

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (size != 4 && size != 16) return "invalid IP";
  return inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) ? buf
                                                                                  : "invalid IP";
}

Resolver::Resolver(ResolverConfig config, DialFunc dial, RandomId random_id)
    : config_(std::move(config)), dial_(std::move(dial)), random_id_(std::move(random_id)) {
  // config has been moved from by now, so the timeout must come from config_. Filling in both
  // defaults here means that later calls never meet an empty std::function.
  if (!dial_) dial_ = PlainDialer(config_.timeout);
  if (!random_id_) random_id_ = KernelRandomId;
}

std::vector<std::string> Resolver::Candidates(std::string_view host) const {
  if (host.empty()) return {};
  if (IsFullyQualified(host)) return {std::string(host)};
  std::vector<std::string> out;
  auto dots = std::count(host.begin(), host.end(), '.');
  if (dots >= config_.ndots) out.push_back(Fqdn(host));
  for (const std::string& s : config_.search) out.push_back(std::string(host) + "." + s);
  if (dots < config_.ndots) out.push_back(Fqdn(host));
  return out;
}

Result<Message> Resolver::Exchange(const Message& query) const {
  // Packed once, so each retry sends the same bytes and the same id.
  Result<std::vector<uint8_t>> packed = query.Pack();
  if (!packed) return packed.err();
  if (config_.servers.empty()) return Error(Errc::kBadConfig, "no name servers");
  std::optional<Error> last;
  // At least one round is made even if attempts is zero or negative. Two rounds over three servers
  // make up to six tries.
  for (int attempt = 0; attempt < std::max(config_.attempts, 1); ++attempt) {
    for (const std::string& server : config_.servers) {
      ExchangeRequest req{&query, &*packed, server, config_.timeout, config_.use_tcp};
      Result<Message> m = dns::Exchange(req, dial_);
      if (!m) {
        last = m.err();
        continue;
      }
      RCode rc = m->header.rcode;
      if (rc == RCode::kSuccess || rc == RCode::kNameError) return m;
      last = Error::FromRCode(rc, "from " + server);
    }
  }
  // Set by now: there is a server and at least one round, and each try either returned or stored
  // its error. The caller sees the error of the last try.
  return *last;
}

Result<Answer> Resolver::Query(std::string_view host, Type type) const {
  std::vector<std::string> candidates = Candidates(host);
  if (candidates.empty()) return Error(Errc::kNoSuchHost, "empty name");
  std::optional<Error> last;
  bool no_data = false;
  for (const std::string& c : candidates) {
    Result<Name> name = Name::Parse(c);
    if (!name) {
      // A candidate that does not parse is skipped, and its error is kept only if nothing was
      // recorded before it.
      if (!last) last = name.err();
      continue;
    }
    Message q = MakeQuery(random_id_(), *name, type);
    if (config_.edns0) q.additionals.push_back(MakeOPT(EDNS{}));
    Result<Message> m = Exchange(q);
    // Exchange has already been through the servers, so its failure ends the lookup instead of
    // repeating the wait for each remaining candidate.
    if (!m) return m.err();
    if (m->header.rcode == RCode::kNameError) {
      // A name that exists without such records outranks one that does not exist. If the first
      // candidate has no AAAA and the second is NXDOMAIN, the caller gets kNoAnswer for the first.
      if (!no_data) last = Error::FromRCode(RCode::kNameError, "for " + c);
      continue;
    }
    std::vector<Resource> records = Follow(*m, *name, type);
    if (records.empty()) {
      no_data = true;
      last = Error(Errc::kNoAnswer, TypeMnemonic(type) + " for " + c);
      continue;
    }
    return Answer{std::move(*name), std::move(*m), std::move(records)};
  }
  return *last;
}

Result<std::vector<IPAddress>> Resolver::LookupIP(std::string_view host, bool ipv4,
                                                  bool ipv6) const {
  IPAddress literal;
  if (ParseLiteral(host, literal)) {
    if ((literal.size == 4 && ipv4) || (literal.size == 16 && ipv6))
      return std::vector<IPAddress>{literal};
    return Error(Errc::kNoAnswer, "address " + std::string(host) + " is of the other family");
  }
  std::vector<IPAddress> out;
  std::optional<Error> first;
  for (Type t : {Type::kA, Type::kAAAA}) {
    if ((t == Type::kA && !ipv4) || (t == Type::kAAAA && !ipv6)) continue;
    Result<Answer> a = Query(host, t);
    if (!a) {
      // One family failing does not discard the other's addresses; this error is returned only
      // when out stays empty.
      if (!first) first = a.err();
      continue;
    }
    for (const Resource& r : a->records) {
      IPAddress ip;
      if (const auto* v4 = std::get_if<AData>(&r.data)) {
        std::copy(v4->address.begin(), v4->address.end(), ip.bytes.begin());
        ip.size = 4;
      } else if (const auto* v6 = std::get_if<AAAAData>(&r.data)) {
        ip.bytes = v6->address;
        ip.size = 16;
      }
      out.push_back(ip);
    }
  }
  if (!out.empty()) return out;
  if (!first) return Error(Errc::kNoAnswer, "no address family asked for");
  return *first;
}

Result<std::vector<SRVData>> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                                 std::string_view name) const {
  std::string target =
      service.empty() && proto.empty()
          ? std::string(name)
          : "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
  Result<Answer> a = Query(target, Type::kSRV);
  if (!a) return a.err();
  std::vector<SRVData> out;
  for (const Resource& r : a->records) out.push_back(std::get<SRVData>(r.data));
  // Priorities and weights (10,5), (10,60), (0,0) come out as (0,0), (10,60), (10,5). Records
  // equal in both keep the order of the answer.
  std::stable_sort(out.begin(), out.end(), [](const SRVData& x, const SRVData& y) {
    return x.priority != y.priority ? x.priority < y.priority : x.weight > y.weight;
  });
  return out;
}

Result<std::vector<std::string>> Resolver::LookupTXT(std::string_view name) const {
  Result<Answer> a = Query(name, Type::kTXT);
  if (!a) return a.err();
  std::vector<std::string> out;
  for (const Resource& r : a->records) {
    std::string joined;
    // No separator is added: "ab" and "cd" become "abcd".
    for (const std::string& s : std::get<TXTData>(r.data).strings) joined += s;
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace tivane::platform::dns

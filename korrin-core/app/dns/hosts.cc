/*
 * Builds the static host table from the configuration and answers lookups from it. New turns each
 * mapping into one entry and one domain rule at the same index, and the matcher built from the
 * rules returns those indexes. A lookup collects the entries that match, follows a replacement
 * domain within the table, and filters addresses by the families asked for. The table is not
 * changed after New.
 */
#include "app/dns/hosts.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/errors/errors.h"
#include "common/geodata/domain_registry.h"

namespace korrin::app::dns {

namespace errors = common::errors;

namespace {

// "#" followed by an optionally signed decimal number; its low 16 bits.
Result<std::uint16_t> ParseRCode(const std::string& text) {
  // The caller has checked for the leading "#". from_chars takes no "+", so that is dropped by
  // hand. "#3" gives 3, "#65539" also gives 3, "#-1" gives 65535, and a lone "#" is an error.
  std::string_view s(text);
  s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return error(errors::New("invalid response code in static hosts: ", text));
  }
  return static_cast<std::uint16_t>(static_cast<unsigned long long>(v) & 0xffff);
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<StaticHosts>> StaticHosts::New(
    const google::protobuf::RepeatedPtrField<Config::HostMapping>& hosts) {
  auto sh = std::make_shared<StaticHosts>();
  std::vector<common::geodata::DomainRule> rules;
  for (const Config::HostMapping& m : hosts) {
    Entry e;
    if (!m.proxied_domain().empty()) {
      if (m.proxied_domain().front() == '#') {
        auto code = ParseRCode(m.proxied_domain());
        if (!code.ok()) return code.err();
        e.rcode = *code;
      } else {
        e.ips.push_back(common::net::DomainAddress(m.proxied_domain()));
      }
    } else {
      for (const std::string& ip : m.ip()) {
        auto a = common::net::IPAddress(std::span(reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size()));
        if (a.IsNone()) {
          errors::LogError(Context(), "invalid IP address in static hosts: ", Hex(ip),
                           ", ignore this ip for rule: ", m.domain().ShortDebugString());
          continue;
        }
        e.ips.push_back(a);
      }
    }
    // Stored even when all its addresses were refused: skipping it would shift the indexes that
    // tie responses_ to rules.
    sh->responses_.push_back(std::move(e));
    rules.push_back(m.domain());
  }
  if (!rules.empty()) {
    auto matcher = common::geodata::GlobalDomainRegistry().BuildDomainMatcher(rules);
    if (!matcher.ok()) return matcher.err();
    sh->matcher_ = *matcher;
  }
  return sh;
}

HostsResult StaticHosts::lookupInternal(const std::string& domain) const {
  std::vector<std::uint32_t> hits = matcher_ ? matcher_->Match(domain) : std::vector<std::uint32_t>{};
  if (hits.empty()) return {};
  std::vector<common::net::Address> out;
  for (std::uint32_t i : hits) {
    if (i >= responses_.size()) continue;
    const Entry& e = responses_[i];
    // A code beats addresses gathered from earlier hits. "#0" means an empty answer, other codes
    // an RCodeError.
    if (e.rcode) {
      if (*e.rcode == 0) return {std::nullopt, features::dns::ErrEmptyAnswer()};
      return {std::nullopt, std::make_shared<features::dns::RCodeError>(*e.rcode)};
    }
    out.insert(out.end(), e.ips.begin(), e.ips.end());
  }
  return {std::move(out), nullptr};
}

HostsResult StaticHosts::lookup(const std::string& domain, const features::dns::IPOption& option,
                                int depth) const {
  std::string name = domain;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  HostsResult r = lookupInternal(name);
  if (r.err || !r.ips) return r;
  std::vector<common::net::Address>& ips = *r.ips;
  // A domain is followed when it is the sole result; in a longer list the family filter below
  // drops it.
  if (ips.size() == 1 && ips[0].Family() == common::net::AddressFamilyDomain) {
    errors::LogDebug(Context(), "found replaced domain: ", domain, " -> ", ips[0].Domain(),
                     ". Try to unwrap it");
    // Starting from 5, each step uses up one, so a loop such as a to b to a ends at depth 0. When
    // the table knows nothing about the next name, that name itself is returned.
    if (depth > 0) {
      HostsResult next = lookup(ips[0].Domain(), option, depth - 1);
      if (next.err || next.ips) return next;
    }
    return r;
  }
  std::vector<common::net::Address> filtered;
  for (const auto& a : ips) {
    if ((option.IPv4Enable && a.Family() == common::net::AddressFamilyIPv4) ||
        (option.IPv6Enable && a.Family() == common::net::AddressFamilyIPv6)) {
      filtered.push_back(a);
    }
  }
  // An empty list here still means that a rule matched, unlike an unset ips.
  return {std::move(filtered), nullptr};
}

HostsResult StaticHosts::Lookup(const std::string& domain, const features::dns::IPOption& option) const {
  if (!matcher_) return {};
  return lookup(domain, option, kMaxHostsDepth);
}

}  // namespace korrin::app::dns

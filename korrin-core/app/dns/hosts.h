#pragma once

// The DNS feature's static host table: names that resolve to fixed
// addresses, to another name, or fail with a DNS response code ("#3").

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/config.pb.h"
#include "common/geodata/domain_matcher.h"
#include "common/net/address.h"
#include "features/dns/dns.h"

namespace korrin::app::dns {

// Replacement domains followed inside the table before the name servers get
// the last one.
inline constexpr int kMaxHostsDepth = 5;

struct HostsResult {
  // None: no rule matched. A list (possibly empty) otherwise.
  std::optional<std::vector<common::net::Address>> ips;
  error err;
};

class StaticHosts {
 public:
  static Result<std::shared_ptr<StaticHosts>> New(
      const google::protobuf::RepeatedPtrField<Config::HostMapping>& hosts);

  HostsResult lookup(const std::string& domain, const features::dns::IPOption& option, int depth) const;
  HostsResult Lookup(const std::string& domain, const features::dns::IPOption& option) const;

 private:
  struct Entry {
    std::vector<common::net::Address> ips;  // IPs, or one domain
    std::optional<std::uint16_t> rcode;     // a "#N" entry
  };
  HostsResult lookupInternal(const std::string& domain) const;

  std::vector<Entry> responses_;
  std::shared_ptr<const common::geodata::DomainMatcher> matcher_;
};

}  // namespace korrin::app::dns

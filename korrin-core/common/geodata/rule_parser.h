#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/geodat.pb.h"

namespace korrin::common::geodata {

// Rule strings as configuration and scripts write them ("geosite:cn",
// "domain:example.org", "!geoip:private", "10.0.0.0/8") turned into records,
// in input order. The first bad string fails the whole list, naming it, with
// the reason as inner error; nothing is returned then. Site and IP list
// references are checked against their files.

// defaultType applies to patterns without a known prefix.
Result<std::vector<DomainRule>> ParseDomainRules(const std::vector<std::string>& rules,
                                                 Domain::Type defaultType);
Result<std::vector<IPRule>> ParseIPRules(const std::vector<std::string>& rules);

// The steps of the two parsers.
Result<GeoSiteRule> parseGeoSiteRule(std::string_view text);
Result<Domain> parseCustomDomainRule(std::string_view s, Domain::Type defaultType);
Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse);
Result<CIDRRule> parseCustomIPRule(std::string_view text, bool reverse);
Result<CIDR> parseCIDR(std::string_view text);

// The text name of a domain pattern type: "Substr", "Regex", "Domain" or
// "Full"; empty for a value outside them.
std::string_view DomainTypeName(Domain::Type t);

}  // namespace korrin::common::geodata

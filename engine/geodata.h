#pragma once

// The rule lists built into the engine: one site list (entries "CN", "ADS",
// "TRACKERS") and one IP list (entry "CN"), kept as the core's rule-list
// records and decoded anew at each use, so nothing stays in memory between
// starts.

#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/geodat.pb.h"

namespace tivane::engine {

using Domain = korrin::common::geodata::Domain;
using CIDR = korrin::common::geodata::CIDR;

std::string_view siteListBytes();
std::string_view ipListBytes();

// A list's records, every entry in its order.
korrin::Result<korrin::common::geodata::GeoSiteList> decodeSiteList(
    std::string_view list = siteListBytes());
korrin::Result<korrin::common::geodata::GeoIPList> decodeIpList(
    std::string_view list = ipListBytes());

// The domains of the first entry coded exactly `code` that has any; none:
// an error whose text is missingText.
korrin::Result<std::vector<Domain>> siteEntry(std::string_view code, std::string_view missingText,
                                              std::string_view list = siteListBytes());

korrin::Result<std::vector<Domain>> adSites();       // "the ad list is missing"
korrin::Result<std::vector<Domain>> trackerSites();  // "the tracker list is missing"
// Ads followed by trackers, in a new list.
korrin::Result<std::vector<Domain>> blockedSites();

struct ChinaLists {
  std::vector<Domain> domains;
  std::vector<CIDR> cidrs;
};
// The last "CN" entry of each list; either missing or empty: "the China lists
// are missing".
korrin::Result<ChinaLists> china(std::string_view sites = siteListBytes(),
                                 std::string_view ips = ipListBytes());

}  // namespace tivane::engine

/*
 * Turns the two rule lists linked into the program as byte arrays into domains and address ranges.
 * Each lookup parses a whole list, picks an entry by its code and returns a list of its own, which
 * the caller may change or move from. The ad and tracker lookups share siteEntry and blockedSites
 * joins their results, while china needs an entry from both lists. Undecodable bytes and missing
 * entries give different errors.
 */
#include "engine/geodata.h"

#include <string>

namespace tivane::engine {

namespace rules {
// The sizes are separate symbols because sizeof cannot measure an array declared without a length.
extern const unsigned char kSiteList[];
extern const unsigned long kSiteListSize;
extern const unsigned char kIpList[];
extern const unsigned long kIpListSize;
}  // namespace rules

namespace {

const korrin::error& errSiteListBroken() {
  static const korrin::error e = korrin::MakeError("the embedded site list does not decode");
  return e;
}
const korrin::error& errIpListBroken() {
  static const korrin::error e = korrin::MakeError("the embedded IP list does not decode");
  return e;
}

}  // namespace

std::string_view siteListBytes() {
  return {reinterpret_cast<const char*>(rules::kSiteList), rules::kSiteListSize};
}
std::string_view ipListBytes() { return {reinterpret_cast<const char*>(rules::kIpList), rules::kIpListSize}; }

korrin::Result<korrin::common::geodata::GeoSiteList> decodeSiteList(std::string_view list) {
  korrin::common::geodata::GeoSiteList sites;
  // ParseFromArray takes its length as an int, so a list has to stay below 2 GiB.
  if (!sites.ParseFromArray(list.data(), static_cast<int>(list.size()))) return errSiteListBroken();
  return sites;
}

korrin::Result<korrin::common::geodata::GeoIPList> decodeIpList(std::string_view list) {
  korrin::common::geodata::GeoIPList ips;
  if (!ips.ParseFromArray(list.data(), static_cast<int>(list.size()))) return errIpListBroken();
  return ips;
}

korrin::Result<std::vector<Domain>> siteEntry(std::string_view code, std::string_view missingText,
                                              std::string_view list) {
  auto sites = decodeSiteList(list);
  if (!sites) return sites.err();
  for (auto& e : *sites->mutable_entry()) {
    // An entry with the right code but no domains is passed over, so a later one with the same
    // code can still be found.
    if (e.code() != code || e.domain_size() == 0) continue;
    // Moving is fine here: the decoded list belongs to this call and is dropped on return.
    return std::vector<Domain>(std::make_move_iterator(e.mutable_domain()->begin()),
                               std::make_move_iterator(e.mutable_domain()->end()));
  }
  return korrin::MakeError(std::string(missingText));
}

korrin::Result<std::vector<Domain>> adSites() { return siteEntry("ADS", "the ad list is missing"); }

korrin::Result<std::vector<Domain>> trackerSites() {
  return siteEntry("TRACKERS", "the tracker list is missing");
}

korrin::Result<std::vector<Domain>> blockedSites() {
  auto ads = adSites();
  if (!ads) return ads.err();
  auto trackers = trackerSites();
  if (!trackers) return trackers.err();
  std::vector<Domain> all = std::move(*ads);
  // Nothing is deduplicated, so a domain in both lists appears twice.
  all.insert(all.end(), std::make_move_iterator(trackers->begin()), std::make_move_iterator(trackers->end()));
  return all;
}

korrin::Result<ChinaLists> china(std::string_view sites, std::string_view ips) {
  auto siteList = decodeSiteList(sites);
  if (!siteList) return siteList.err();
  auto ipList = decodeIpList(ips);
  if (!ipList) return ipList.err();
  ChinaLists out;
  const korrin::common::geodata::GeoSite* cnSites = nullptr;
  // There is no early exit, so of two "CN" entries the later one counts; if that one is empty the
  // call fails, even when the earlier one had domains.
  for (const auto& e : siteList->entry())
    if (e.code() == "CN") cnSites = &e;
  const korrin::common::geodata::GeoIP* cnIps = nullptr;
  for (const auto& e : ipList->entry())
    if (e.code() == "CN") cnIps = &e;
  if (!cnSites || !cnIps || cnSites->domain_size() == 0 || cnIps->cidr_size() == 0)
    return korrin::MakeError("the China lists are missing");
  out.domains.assign(cnSites->domain().begin(), cnSites->domain().end());
  out.cidrs.assign(cnIps->cidr().begin(), cnIps->cidr().end());
  return out;
}

}  // namespace tivane::engine

/*
 * Turns the session record into JSON text and back, and filters what was read before it is acted
 * on. encodeRecord leaves out most fields that hold their default, and decodeRecord, through
 * readIf, keeps the default where a key is missing or null, so the two round-trip. Decoding judges
 * only shape and types; checkedRecord judges what the routes, token and addresses say, so it
 * belongs after decoding and before any use.
 */
#include "helper/record/record.h"

#include <nlohmann/json.hpp>

#include <type_traits>

#include "helper/pf/anchor.h"

namespace tivane::helper {
namespace {
using nlohmann::ordered_json;

// A number where a whole number is kept: a fraction, or one past 64 bits,
// which the parser holds as a double that does not convert.
struct NotAnInteger {};

template <typename T>
void readIf(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // get() would quietly cut 1.5 to 1 and so change a pid or a time. bool counts as integral in C++
  // and is left to get(), which throws on a wrong type.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number() && !it->is_number_integer()) throw NotAnInteger{};
  }
  out = it->template get<T>();
}

}  // namespace

std::string encodeRecord(const Record& r) {
  ordered_json j = ordered_json::object();
  if (!r.serverRoute.empty()) j["serverRoute"] = r.serverRoute;
  if (r.tunnelService) j["tunnelService"] = true;
  if (r.enginePid != 0) j["enginePid"] = r.enginePid;
  if (r.engineStart != 0) j["engineStart"] = r.engineStart;
  if (r.pf) {
    ordered_json p = ordered_json::object();
    if (!r.pf->token.empty()) p["token"] = r.pf->token;
    p["boot"] = r.pf->boot;
    if (!r.pf->tun.empty()) p["tun"] = r.pf->tun;
    if (!r.pf->allow.empty()) p["allow"] = r.pf->allow;
    if (r.pf->uid != 0) p["uid"] = r.pf->uid;
    j["pf"] = p;
  }
  if (!r.allowRoutes.empty()) j["allowRoutes"] = r.allowRoutes;
  if (r.owner != 0) j["owner"] = r.owner;
  if (r.ownerStart != 0) j["ownerStart"] = r.ownerStart;
  if (r.holding) j["holding"] = true;
  if (r.holdSince != 0) j["holdSince"] = r.holdSince;
  if (r.ownerGone) j["ownerGone"] = true;
  if (r.ownerGoneAt != 0) j["ownerGoneAt"] = r.ownerGoneAt;
  if (!r.dnsService.empty()) j["dnsService"] = r.dnsService;
  // Written even for a default record. An empty server list becomes null, which readIf turns back
  // into an empty list.
  ordered_json d = ordered_json::object();
  d["existed"] = r.dnsOriginal.existed;
  d["servers"] =
      r.dnsOriginal.servers.empty() ? ordered_json(nullptr) : ordered_json(r.dnsOriginal.servers);
  j["dnsOriginal"] = d;
  if (!r.dnsOurs.empty()) j["dnsOurs"] = r.dnsOurs;
  // Strings must be valid UTF-8: dump() throws on anything else.
  return j.dump();
}

std::optional<Record> decodeRecord(std::string_view text) {
  try {
    auto j = ordered_json::parse(text);
    if (!j.is_object()) return std::nullopt;
    Record r;
    readIf(j, "serverRoute", r.serverRoute);
    readIf(j, "tunnelService", r.tunnelService);
    readIf(j, "enginePid", r.enginePid);
    readIf(j, "engineStart", r.engineStart);
    // No pf and an empty pf differ: {} gives a PFRecord with empty fields, while null or a missing
    // key leaves r.pf unset.
    if (auto it = j.find("pf"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      PFRecord p;
      readIf(*it, "token", p.token);
      readIf(*it, "boot", p.boot);
      readIf(*it, "tun", p.tun);
      readIf(*it, "allow", p.allow);
      readIf(*it, "uid", p.uid);
      r.pf = std::move(p);
    }
    readIf(j, "allowRoutes", r.allowRoutes);
    readIf(j, "owner", r.owner);
    readIf(j, "ownerStart", r.ownerStart);
    readIf(j, "holding", r.holding);
    readIf(j, "holdSince", r.holdSince);
    readIf(j, "ownerGone", r.ownerGone);
    readIf(j, "ownerGoneAt", r.ownerGoneAt);
    readIf(j, "dnsService", r.dnsService);
    if (auto it = j.find("dnsOriginal"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      readIf(*it, "existed", r.dnsOriginal.existed);
      readIf(*it, "servers", r.dnsOriginal.servers);
    }
    readIf(j, "dnsOurs", r.dnsOurs);
    return r;
  } catch (const nlohmann::json::exception&) {
    // One wrongly typed value rejects the whole record; no half-read one is returned.
    return std::nullopt;
  } catch (const NotAnInteger&) {
    return std::nullopt;
  }
}

Record checkedRecord(Record r) {
  // Recovery runs these argument lists as commands, so anything but a host-route deletion is
  // dropped while the other fields stay usable.
  if (!isServerRouteRemoval(r.serverRoute)) r.serverRoute.clear();
  std::vector<Args> kept;
  for (auto& a : r.allowRoutes)
    if (isServerRouteRemoval(a)) kept.push_back(std::move(a));
  r.allowRoutes = std::move(kept);
  if (r.pf) {
    // Only the token goes: with pf still set, releasePF empties the anchor and skips the release.
    if (!r.pf->token.empty() && !validToken(r.pf->token)) r.pf->token.clear();
    r.pf->allow = allowListN(r.pf->allow, kRecordAllowMax);
  }
  return r;
}

}  // namespace tivane::helper

/*
 * Keeps, for each network, how attempts to its locations ended and the last latency measured, and
 * converts that to and from JSON. record() and latencies() leave the history they are given alone:
 * they copy it, change one network, stamp its `used` time and return the copy through prune(). No
 * state is held between calls, so the caller must keep and store what comes back. decode() does
 * not prune, so a loaded history meets the limits at its next change.
 */
#include "TivaneKit/network_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TivaneKit/tunnel_status.h"

namespace tivane::kit {

using Json = nlohmann::json;

// These words are also the stored form: encode() writes them and outcome() compares with them, so
// changing one makes documents that hold the old word decode as empty.
std::string_view text(NetworkHistory::Outcome o) {
  switch (o) {
    case NetworkHistory::Outcome::ok: return "ok";
    case NetworkHistory::Outcome::slow: return "slow";
    case NetworkHistory::Outcome::fail: return "fail";
  }
  return "";
}

namespace {

bool inRange(int64_t ms) { return ms >= NetworkHistory::kMinMs && ms <= NetworkHistory::kMaxMs; }

// A JSON integer that fits 64 bits; anything else is a malformed document.
int64_t integer(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return j.get<int64_t>();
  throw std::invalid_argument("not an integer");
}

// Throws for a word that text() does not produce, and get() throws for a value that is not a
// string; decode() turns both into an empty history.
NetworkHistory::Outcome outcome(const Json& j) {
  auto s = j.get<std::string>();
  for (auto o : {NetworkHistory::Outcome::ok, NetworkHistory::Outcome::slow, NetworkHistory::Outcome::fail}) {
    if (text(o) == s) return o;
  }
  throw std::invalid_argument("unknown outcome");
}

// Refers into `object` without copying, so the result lives no longer than the parsed document.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) throw std::invalid_argument("not an object");
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument("missing key");
  return *it;
}

}  // namespace

// The network key is the third field of the scope; a scope with fewer fields, or with a third one
// that is no network key, has no history.
std::optional<std::string> NetworkHistory::key(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  auto fields = splitScope(*scope);
  if (fields.size() < 3 || !isNetworkKey(fields[2])) return std::nullopt;
  return std::string(fields[2]);
}

NetworkHistory::History NetworkHistory::decode(const std::optional<std::string>& data) {
  if (!data) return {};
  // All or nothing: one missing key, wrong type or unknown outcome anywhere discards the whole
  // history, not just its entry.
  try {
    Json doc = Json::parse(*data);
    if (integer(member(doc, "version")) != 1) return {};
    const Json& networks = member(doc, "networks");
    if (!networks.is_object()) return {};
    History h;
    for (const auto& [key, nj] : networks.items()) {
      Network n;
      n.used = integer(member(nj, "used"));
      const Json& places = member(nj, "places");
      if (!places.is_object()) return {};
      for (const auto& [id, pj] : places.items()) {
        Place p;
        const Json& results = member(pj, "results");
        if (!results.is_array()) return {};
        for (const auto& rj : results) p.results.push_back({integer(member(rj, "at")), outcome(member(rj, "outcome"))});
        std::optional<int64_t> ms, msAt;
        if (auto it = pj.find("ms"); it != pj.end() && !it->is_null()) ms = integer(*it);
        if (auto it = pj.find("msAt"); it != pj.end() && !it->is_null()) msAt = integer(*it);
        // The milder case: an integer latency out of range (0 or 5001) or without its time is
        // dropped, and the place keeps its results.
        if (ms && inRange(*ms) && msAt) {
          p.ms = ms;
          p.msAt = msAt;
        }
        n.places.emplace(id, std::move(p));
      }
      h.emplace(key, std::move(n));
    }
    return h;
  } catch (const std::exception&) {
    return {};
  }
}

std::string NetworkHistory::encode(const History& history) {
  Json networks = Json::object();
  for (const auto& [key, n] : history) {
    Json places = Json::object();
    for (const auto& [id, p] : n.places) {
      Json results = Json::array();
      // A braced list of name and value pairs becomes a JSON object, so each result is stored as
      // an object with "at" and "outcome".
      for (const auto& r : p.results) results.push_back({{"at", r.at}, {"outcome", std::string(text(r.outcome))}});
      Json pj = {{"results", results}};
      if (p.ms && p.msAt) {
        pj["ms"] = *p.ms;
        pj["msAt"] = *p.msAt;
      }
      places[id] = pj;
    }
    networks[key] = {{"used", n.used}, {"places", places}};
  }
  return Json{{"version", 1}, {"networks", networks}}.dump();
}

NetworkHistory::History NetworkHistory::record(const History& history, const Attempt& attempt, Outcome outcome,
                                               int64_t now) {
  Place place;
  Network network;
  if (auto n = history.find(attempt.network); n != history.end()) {
    network = n->second;
    if (auto p = network.places.find(attempt.location); p != network.places.end()) place = p->second;
  }
  // An attempt is known by its `at` within the place. With ok stored for 100, a slow for 100
  // replaces it; a later ok for 100 returns the history untouched, without a new `used` time or
  // pruning. This relies on Outcome being declared from best to worst.
  auto same = std::find_if(place.results.begin(), place.results.end(),
                           [&](const Result& r) { return r.at == attempt.at; });
  // One attempt can only get worse.
  if (same != place.results.end() && same->outcome >= outcome) return history;
  std::erase_if(place.results, [&](const Result& r) { return r.at == attempt.at; });
  place.results.push_back({attempt.at, outcome});
  network.places[attempt.location] = std::move(place);
  network.used = now;
  History out = history;
  out[attempt.network] = std::move(network);
  return prune(out, now);
}

NetworkHistory::History NetworkHistory::latencies(const History& history, const std::string& key,
                                                  const std::map<std::string, std::optional<int64_t>>& values,
                                                  int64_t now) {
  if (values.empty()) return history;
  Network network;
  if (auto n = history.find(key); n != history.end()) network = n->second;
  for (const auto& [id, value] : values) {
    if (id.empty()) continue;
    Place& p = network.places[id];
    // A value that is none or out of range erases the older measurement. Locations absent from
    // `values` keep theirs.
    if (value && inRange(*value)) {
      p.ms = value;
      p.msAt = now;
    } else {
      p.ms.reset();
      p.msAt.reset();
    }
  }
  network.used = now;
  History out = history;
  out[key] = std::move(network);
  return prune(out, now);
}

NetworkHistory::History NetworkHistory::prune(const History& history, int64_t now) {
  std::vector<std::pair<std::string, Network>> kept;
  for (const auto& [key, n] : history) {
    Network net{n.used, {}};
    for (const auto& [id, p] : n.places) {
      Place q;
      for (const auto& r : p.results) {
        // An age of exactly kResultLifetime still counts: 604800 stays, 604801 goes. A time later
        // than `now` gives a negative age and stays too.
        if (now - r.at <= kResultLifetime) q.results.push_back(r);
      }
      std::stable_sort(q.results.begin(), q.results.end(), [](const Result& a, const Result& b) { return a.at < b.at; });
      // Sorted oldest first, so cutting the front keeps the newest: of eight results the first two
      // go.
      if (q.results.size() > kMaxResults) q.results.erase(q.results.begin(), q.results.end() - kMaxResults);
      if (p.ms && p.msAt && now - *p.msAt <= kLatencyLifetime) {
        q.ms = p.ms;
        q.msAt = p.msAt;
      }
      // A place with neither results nor a latency is dropped, and below a network without places,
      // such as one whose only measurement was just erased.
      if (q.results.empty() && !q.ms) continue;
      net.places.emplace(id, std::move(q));
    }
    if (!net.places.empty()) kept.emplace_back(key, std::move(net));
  }
  // Most recently used first, so the cut to 16 drops the networks unused for longest. Equal times
  // keep the map's key order, which makes the choice repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.used > b.second.used; });
  if (kept.size() > kMaxNetworks) kept.resize(kMaxNetworks);
  return History(kept.begin(), kept.end());
}

}  // namespace tivane::kit

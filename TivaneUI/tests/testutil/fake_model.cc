/*
 * Answers the fake model's lookups from the state a test has set, and builds accounts and
 * locations with fixed filler for the details tests do not choose.
 */
#include "testutil/fake_model.h"

namespace tivane::ui::testing {

// The selected id wins only if it is still in the list; otherwise the connected location, then the
// first one. It is empty only when none of these exists.
std::optional<kit::Location> FakeModel::selectedLocation() const {
  const auto locs = locations();
  if (s.selectedLocationId)
    for (const auto& l : locs)
      if (l.id == *s.selectedLocationId) return l;
  if (auto c = connectedLocation()) return c;
  if (!locs.empty()) return locs.front();
  return std::nullopt;
}

std::optional<kit::Latency> FakeModel::rowLatency(const kit::Location& l) const {
  auto it = s.latencies.find(l.id);
  if (it == s.latencies.end()) return std::nullopt;
  return it->second;
}

kit::Account accountWith(std::vector<kit::Location> locations) {
  kit::Account a;
  a.user.id = "u1";
  a.user.name = "Test";
  a.locations = std::move(locations);
  return a;
}

kit::Location location(std::string id, std::string name, std::string country, bool available,
                       bool probe, std::optional<double> lat, std::optional<double> lon) {
  kit::Location l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.country = std::move(country);
  l.available = available;
  l.protocols = {"vless-reality"};
  // Without a probe the field stays empty.
  if (probe) l.probe = kit::LatencyProbe{"127.0.0.1", 443, std::nullopt};
  l.lat = lat;
  l.lon = lon;
  return l;
}

}  // namespace tivane::ui::testing

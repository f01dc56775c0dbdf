/*
 * Keeps a map from each rejected gateway to the time its exclusion ends; rejections add or extend
 * entries, and a query prunes the ended ones before it lists the rest.
 */
#include "TivaneKit/endpoint_failures.h"

#include <algorithm>

namespace tivane::kit {

void EndpointFailures::reject(const std::optional<std::string>& gateway, Date now) {
  if (!network || !gateway || gateway->empty()) return;
  failed[*gateway] = now + exclusion;
  // One call adds at most one entry, so one removal is enough.
  if (failed.size() > maxEntries) {
    auto earliest = std::min_element(failed.begin(), failed.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    failed.erase(earliest);
  }
}

std::vector<std::string> EndpointFailures::excluded(Date now) {
  std::erase_if(failed, [&](const auto& e) { return !(e.second > now); });
  std::vector<std::string> out;
  for (const auto& [id, until] : failed) out.push_back(id);
  return out;  // std::map keeps them in ascending order
}

}  // namespace tivane::kit

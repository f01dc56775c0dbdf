/*
 * Derives each level's policy from the shared defaults, changing only level 1's idle limit.
 */
#include "features/policy/manager.h"

namespace korrin::features::policy {

Session DefaultManager::ForLevel(std::uint32_t level) {
  Session s = SessionDefault();
  if (level == 1) s.Timeouts.ConnectionIdle = std::chrono::seconds(600);
  return s;
}

}  // namespace korrin::features::policy

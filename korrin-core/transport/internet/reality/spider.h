#pragma once

// What a dial does after the server showed a real site's certificate: it
// browses that site for a while over the same connection, as a browser
// would, so that the connection looks like a visit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sync/sync.h"

namespace korrin::transport::internet::reality {

class UConn;

// Bounds: a site may send big pages, many links, or keep us forever.
inline constexpr size_t kMaxSpiderBody = 1 << 20;          // bytes kept of one response body
inline constexpr size_t kMaxSpiderPaths = 256;             // paths per server name
inline constexpr size_t kMaxSpiderNames = 64;              // server names in the path table
inline constexpr auto kSpiderIdleTimeout = std::chrono::seconds(30);  // then the connection is closed

// Starts the spider as a task of its own; it owns `conn` from then on.
void StartSpider(std::shared_ptr<UConn> conn);

namespace spider_internal {

// The process-wide path table: server name to paths, both bounded. When
// full, the oldest name is dropped; a full path set takes no more paths.
class PathTable {
 public:
  // The name's set, created holding `seed` when missing; returns a random member.
  std::string PickOrCreate(const std::string& name, const std::string& seed);
  std::string Pick(const std::string& name);
  // Adds the links of `body` that lie on the site, then returns a random member.
  std::string AddLinksAndPick(const std::string& name, const std::string& prefix, const std::string& body);
  size_t Size(const std::string& name);
  size_t Names();

 private:
  std::string PickLocked(const std::vector<std::string>& paths);
  tivane::platform::sync::Mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> names_
      GUARDED_BY(mu_);  // oldest first
};
PathTable& Paths();

// The links a crawler may follow: href="..." values that start with / or h,
// with the site prefix cut off, and none that contains a dot.
std::vector<std::string> ExtractPaths(const std::string& prefix, const std::string& body);

}  // namespace spider_internal
}  // namespace korrin::transport::internet::reality

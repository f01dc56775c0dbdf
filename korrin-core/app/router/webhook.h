#pragma once

// Route webhooks: a rule's notification, one HTTP POST with a JSON
// description of the flow each time the router picks a route through it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/router/config.pb.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/protocol/http/client.h"
#include "common/task/pool.h"
#include "features/routing/routing.h"
#include "platform/sync/sync.h"

namespace korrin::app::router {

// Users whose last sent time is kept for de-duplication; beyond it new
// users are not tracked until the next sweep (their hits all post).
inline constexpr std::size_t kMaxDedupUsers = 65536;

// The body of one notification, keys in the order they are sent.
nlohmann::ordered_json buildEvent(const features::routing::Context& ctx,
                                  const std::string& outboundTag, std::int64_t unixSeconds);

class WebhookNotifier {
 public:
  // None (and no error) without a configuration or with an empty url.
  static Result<std::unique_ptr<WebhookNotifier>> New(
      const WebhookConfig* config, common::clock::Clock& clk = common::clock::System());
  ~WebhookNotifier();

  // Builds the event now, then posts it on a task of its own unless it is a
  // duplicate or the notifier is closed.
  void Fire(const features::routing::Context& ctx, const std::string& outboundTag);
  // Sends nothing more; returns once every post in flight has finished.
  error Close();

  const std::string& url() const { return url_; }

 private:
  WebhookNotifier(const WebhookConfig& config, common::clock::Clock& clk);
  bool isDuplicate(const std::string& user);
  void maybeSweep(std::int64_t now);
  void post(const nlohmann::ordered_json& event);

  common::clock::Clock& clk_;
  std::string url_;
  std::string socket_;  // a Unix socket path ("@name": abstract), or empty for TCP
  const std::map<std::string, std::string> headers_;
  const std::int64_t window_;  // nanoseconds; 0: no de-duplication
  common::protocol::http::Client client_;

  tivane::platform::sync::Mutex seen_mu_;
  std::unordered_map<std::string, std::int64_t> seen_ GUARDED_BY(seen_mu_);  // Unix ns
  std::atomic<std::int64_t> lastSweep_{0};

  std::atomic<bool> done_{false};
  tivane::platform::sync::Mutex wg_mu_;
  tivane::platform::sync::CondVar wg_cv_;
  int inflight_ GUARDED_BY(wg_mu_) = 0;
  std::once_flag closeOnce_;
  common::task::Pool posts_;  // last: joined before the rest goes
};

}  // namespace korrin::app::router

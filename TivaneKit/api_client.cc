#include "TivaneKit/api_client.h"

#include <chrono>

namespace tivane::kit {

async::Task<bool> APIClient::probeOnPool(
    async::OffloadPool* pool, HttpSession* session,
    std::function<bool(HttpSession&, const std::string&)> healthy, std::string url) {
  // A probe the race gave up on (lost, timed out, or no caller waits any
  // more) ends its transfer, so that its thread is free for the next one.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  async::Context here = co_await async::currentContext();
  CancelHook hook(here, stop);
  async::Offload<bool> job = async::offload(*pool, [session, healthy, url, stop] {
    return healthy ? healthy(*session, url) : endpointHealthy(*session, url, stop);
  });
  bool ok = co_await job;
  co_return ok;
}

EndpointRouter::Config APIClient::routerConfig(const std::string& base, bool endpointUpdates, Options& o) {
  EndpointRouter::Config c;
  c.base = base;
  // Character for character: "/v1/" or an explicit ":443" is another base.
  c.production = base == o.deployment.releaseBase;
  c.secondary = o.deployment.secondary;
  c.discovery = endpointUpdates;
  c.timing = o.timing;
  c.sources = o.sources;
  // The pools are made after the router, and probes only start once they are.
  c.probe = [this, healthy = std::move(o.healthy)](std::string url) {
    return probeOnPool(probes_.get(), &session_, healthy, std::move(url));
  };
  return c;
}

APIClient::APIClient(async::Executor& executor, HttpSession& session, std::string base,
                     bool endpointUpdates, Options options)
    : base_(base),
      session_(session),
      now_(options.now ? options.now : Date::now),
      updateKeys_(options.updateKeys),
      router_(executor, routerConfig(base, endpointUpdates, options)),
      probes_(std::make_unique<async::OffloadPool>(kProbeThreads, kMaxProbeThreads)),
      pool_(std::make_unique<async::OffloadPool>(kPoolThreads, kMaxPoolThreads)) {}

void APIClient::dropConnections() {
  std::shared_ptr<void> old = session_.flush();
  if (!old) return;
  try {
    pool_->submit([old = std::move(old)]() mutable { old.reset(); });
  } catch (const std::exception&) {
    // No room on the pool: they close here after all.
  }
}

APIClient::~APIClient() {
  for (const auto& s : stops_) {
    if (auto stop = s.lock()) stop->store(true);
  }
}

void APIClient::track(const std::shared_ptr<std::atomic<bool>>& stop) {
  std::erase_if(stops_, [](const auto& s) { return s.expired(); });
  stops_.push_back(stop);
}

async::Task<std::shared_ptr<APIClient::Pinned>> APIClient::pin() {
  auto pinned = std::make_shared<Pinned>();
  pinned->base = base_;
  pinned->session = &session_;
  pinned->now = now_;
  try {
    async::Task<std::string> choice = router_.select();
    std::string endpoint = co_await std::move(choice);
    pinned->endpoint = std::move(endpoint);
  } catch (const std::exception& e) {
    throw TivaneError::from(e);
  }
  co_return pinned;
}

void APIClient::finish(const Pinned& pinned, bool cancelled, std::exception_ptr error) {
  // A cancelled call left while its work may still run on the pool: its
  // findings are not ours to read, and a cancelled task reports nothing.
  if (cancelled) throw TivaneError::local(LocalFailure::cancelled);
  for (const auto& e : pinned.failures) router_.failed(e);
  if (error) std::rethrow_exception(error);
}

async::Task<std::optional<AppVersionInfo>> APIClient::appVersion(std::string platform) {
  using Answer = std::optional<AppVersionInfo>;
  try {
    async::Task<Answer> t = call<Answer>(
        [platform, keys = updateKeys_](ApiRoutes& routes) { return routes.appVersion(platform, keys); });
    Answer answer = co_await std::move(t);
    co_return answer;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace tivane::kit

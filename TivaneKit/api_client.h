#pragma once

// The app's one client of the service: the endpoint router and every caller
// live on the app's main executor; the blocking exchange and routes run on a
// small thread pool of the client's own. Selection happens on the executor
// before a call is handed to the pool, so no pool thread ever waits for the
// executor (the router's own probes need the pool too).

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TivaneKit/api_exchange.h"
#include "TivaneKit/api_routes.h"
#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/http_session.h"
#include "platform/async/offload.h"

namespace tivane::kit {

// Where this build's service lives: a build setting of the deployment.
struct ServiceDeployment {
  // The release base: an HTTPS origin with the path "/v1".
  std::string releaseBase;
  // The secondary endpoint of the release base (port 8443).
  std::string secondary;
};

class APIClient {
 public:
  static constexpr const char* leaseProtocol = "vless-reality";
  // Threads kept for blocking requests; more start while all are busy, so
  // that requests hanging on one slow route never hold up the others.
  static constexpr size_t kPoolThreads = 4;
  static constexpr size_t kMaxPoolThreads = 32;
  // Health probes have threads of their own: a probe starts at once, and
  // its time-out counts from its start, never from a queue.
  static constexpr size_t kProbeThreads = 4;
  static constexpr size_t kMaxProbeThreads = 16;

  struct Options {
    ServiceDeployment deployment;
    EndpointSources* sources = nullptr;
    FailoverTiming timing{3, 0.5, 6, 30};
    // The health probe of one endpoint; none asks its "/health" with
    // endpointHealthy, whose transfer ends once the race no longer waits.
    std::function<bool(HttpSession&, const std::string&)> healthy;
    std::function<Date()> now;
    // The keys update manifests are checked with.
    std::map<std::string, std::string> updateKeys = UpdateManifest::keys();
  };

  // `session` and `executor` must outlive the client.
  APIClient(async::Executor& executor, HttpSession& session, std::string base, bool endpointUpdates,
            Options options);
  // Ends the requests still under way, so that their threads are joined
  // at once rather than at their time-outs.
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::string& base() const { return base_; }
  const std::map<std::string, std::string>& updateKeys() const { return updateKeys_; }

  // The verified version record of `platform`; none on any failure.
  async::Task<std::optional<AppVersionInfo>> appVersion(std::string platform);
  EndpointRouter& routes() { return router_; }
  // Closes the pooled connections, so that none made before a tunnel
  // change is used after it. Closing sends each one's TLS goodbye: that
  // happens on the client's pool, never on the caller's loop.
  void dropConnections();
  // The host names of every known endpoint, preferred first.
  std::vector<std::string> originHosts() const {
    return ApiRoutes::originHosts(router_.endpoints(), router_.preferred());
  }
  // The same path on every known endpoint of the service, preferred first.
  std::vector<std::string> mirrors(const std::string& url) const {
    return ApiRoutes::mirrors(url, router_.endpoints(), router_.preferred());
  }

  // One call of the blocking routes. The router picks the endpoint first,
  // on the executor; every exchange of the call goes there, and the
  // endpoints that failed are reported once the call is back.
  template <class T>
  async::Task<T> call(std::function<T(ApiRoutes&)> fn) {
    async::Task<std::shared_ptr<Pinned>> choice = pin();
    std::shared_ptr<Pinned> pinned = co_await std::move(choice);
    // A caller that gives up ends its request at once rather than leaving
    // it to run out its time-out on a pool thread.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    async::Context here = co_await async::currentContext();
    CancelHook hook(here, stop);
    track(stop);
    std::weak_ptr<bool> alive = alive_;
    async::Offload<T> job = async::offload(*pool_, [pinned, stop, fn = std::move(fn)]() -> T {
      ApiExchange exchange(pinned->base, *pinned->session, *pinned, stop);
      ApiRoutes routes(exchange, pinned->now);
      return fn(routes);
    });
    std::exception_ptr error;
    std::optional<async::Unit> cancelled;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await job;
      } catch (const async::TaskCancelled&) {
        cancelled.emplace();
      } catch (...) {
        error = std::current_exception();
      }
      // A cancelled call, or one whose client went while it ran, may resume
      // after the client is gone: leave without touching this.
      if (cancelled || alive.expired()) throw TivaneError::local(LocalFailure::cancelled);
      finish(*pinned, false, error);
    } else {
      std::optional<T> result;
      try {
        T r = co_await job;
        result.emplace(std::move(r));
      } catch (const async::TaskCancelled&) {
        cancelled.emplace();
      } catch (...) {
        error = std::current_exception();
      }
      if (cancelled || alive.expired()) throw TivaneError::local(LocalFailure::cancelled);
      finish(*pinned, false, error);
      co_return std::move(*result);
    }
  }

  template <class R>
  async::Task<std::pair<R, HttpResponse>> exchange(std::string method, std::string path, std::optional<Json> body,
                                                   std::optional<std::string> token) {
    using Answer = std::pair<R, HttpResponse>;
    async::Task<Answer> t = call<Answer>([method = std::move(method), path = std::move(path), body = std::move(body),
                                          token = std::move(token)](ApiRoutes& routes) {
      return routes.exchange().exchange<R>(method, path, body, token);
    });
    Answer answer = co_await std::move(t);
    co_return answer;
  }

 private:
  // The endpoint the router chose for one call, and what the call's
  // exchanges found wrong with it. Touched by one thread at a time: the
  // executor's, then the pool's, then the executor's again.
  // Sets `stop` when the task is cancelled, for as long as it lives.
  struct CancelHook {
    std::shared_ptr<async::CancelState> cancel;
    uint64_t id = 0;
    CancelHook(const async::Context& c, const std::shared_ptr<std::atomic<bool>>& stop)
        : cancel(c.cancel) {
      if (cancel) id = cancel->onCancel([stop] { stop->store(true); });
    }
    ~CancelHook() {
      if (cancel) cancel->removeOnCancel(id);
    }
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
  };
  struct Pinned : EndpointSelection {
    std::string base;
    std::string endpoint;
    HttpSession* session = nullptr;
    std::function<Date()> now;
    std::vector<std::string> failures;
    std::string select() override { return endpoint; }
    void failed(const std::string& e) override { failures.push_back(e); }
  };
  static async::Task<bool> probeOnPool(
      async::OffloadPool* pool, HttpSession* session,
      std::function<bool(HttpSession&, const std::string&)> healthy, std::string url);
  void track(const std::shared_ptr<std::atomic<bool>>& stop);
  EndpointRouter::Config routerConfig(const std::string& base, bool endpointUpdates, Options& options);
  async::Task<std::shared_ptr<Pinned>> pin();
  // Reports the call's failed endpoints; rethrows its error, a
  // cancellation as local(cancelled).
  void finish(const Pinned& pinned, bool cancelled, std::exception_ptr error);

  std::string base_;
  HttpSession& session_;
  std::function<Date()> now_;
  std::map<std::string, std::string> updateKeys_;
  EndpointRouter router_;
  // Expires with the client: a call that resumes after it finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The stop flags of the calls under way; executor only.
  std::vector<std::weak_ptr<std::atomic<bool>>> stops_;
  // Last, so that their threads are joined before anything they use goes.
  std::unique_ptr<async::OffloadPool> probes_;
  std::unique_ptr<async::OffloadPool> pool_;
};

}  // namespace tivane::kit

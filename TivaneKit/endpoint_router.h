#pragma once

// Picks the API endpoint of each request: a trusted preferred endpoint for
// 30 s after a win, else one shared staggered race of health probes that
// every waiting caller joins. Lives on one executor (the app's main one):
// every member is touched only there.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/failover_race.h"

namespace tivane::kit {

class HttpSession;

// Where extra endpoints come from: the recovery code and the signed directory.
class EndpointSources {
 public:
  virtual ~EndpointSources() = default;
  virtual void refresh() = 0;
  virtual std::vector<std::string> recoveryOrigins() = 0;
  virtual std::vector<std::string> origins() = 0;
};

// The health test of an endpoint: GET of its origin's "/health", status 200,
// at most 4096 bytes of a JSON object with "ok": true, "service":
// "tivane-api" and "demoMode": false. Blocking; never throws. Setting
// `cancel` ends the check at once, unhealthy.
bool endpointHealthy(HttpSession& session, const std::string& endpoint,
                     std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

class EndpointRouter {
 public:
  static constexpr size_t kMaxWaiters = 4096;

  struct Config {
    std::string base;
    std::string secondary;
    bool production = false;
    bool discovery = false;
    FailoverTiming timing;
    // The health probe of one endpoint URL, as a task.
    std::function<async::Task<bool>(std::string)> probe;
    EndpointSources* sources = nullptr;
  };

  EndpointRouter(async::Executor& executor, Config config);
  // A running race is cancelled; calls it posted find the router gone.
  ~EndpointRouter();
  EndpointRouter(const EndpointRouter&) = delete;
  EndpointRouter& operator=(const EndpointRouter&) = delete;

  // The endpoint for one request. Throws TaskCancelled when the caller is
  // cancelled while it waits, and TransportError (other) when a race ends
  // without a healthy endpoint.
  async::Task<std::string> select();
  void failed(const std::string& endpoint);
  void reload();

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  size_t preferred() const { return preferred_; }
  uint64_t revision() const { return revision_; }
  bool racing() const { return selection_ != nullptr; }

 private:
  struct Waiter {
    std::coroutine_handle<> h;
    std::optional<std::string> url;
    bool cancelled = false;
    bool done = false;
  };
  struct Selection {
    uint64_t id;
    std::shared_ptr<async::CancelState> cancel;
    std::map<uint64_t, std::shared_ptr<Waiter>> waiters;
  };
  struct Join;

  void startSelection();
  void finish(uint64_t id, uint64_t epoch, std::optional<std::string> winner);
  void leave(uint64_t selectionId, uint64_t ticket);
  static async::Task<void> runRace(EndpointRouter* router, std::weak_ptr<bool> alive, uint64_t id,
                                   uint64_t epoch, std::vector<std::string> candidates);

  async::Executor& executor_;
  Config config_;
  std::vector<std::string> endpoints_;
  size_t preferred_ = 0;
  bool anyPassed_ = false;
  double checkedUntil_ = -1e300;
  uint64_t revision_ = 0;
  uint64_t serial_ = 0;
  std::unique_ptr<Selection> selection_;
  // Expires with the router: posted calls and the race check it first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tivane::kit

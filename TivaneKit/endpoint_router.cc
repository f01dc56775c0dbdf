/*
 * Chooses one endpoint from an ordered list and shares the health race behind that choice between
 * concurrent callers. select() refreshes the list, answers with the preferred endpoint while its
 * trust lasts, and otherwise suspends the caller in the current selection, starting one if there
 * is none. The race reports to finish(), which records the winner and posts the resumption of the
 * waiters. reload() and failed() advance a revision number, so a race begun before them still
 * answers its waiters but no longer changes the preference.
 */
#include "TivaneKit/endpoint_router.h"

#include <algorithm>
#include <set>

#include "TivaneKit/error.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/json_coding.h"

namespace tivane::kit {

bool endpointHealthy(HttpSession& session, const std::string& endpoint,
                     std::shared_ptr<const std::atomic<bool>> cancel) {
  // The endpoint's last path component ("v1") becomes "health".
  size_t slash = endpoint.rfind('/');
  if (slash == std::string::npos || slash < 8) return false;
  HttpRequest r;
  r.url = endpoint.substr(0, slash) + "/health";
  r.headers.emplace_back("Accept", "application/json");
  r.timeout = 3;
  r.maxBodyBytes = 4096;
  r.cancel = std::move(cancel);
  try {
    HttpResponse response = session.perform(r);
    if (response.status != 200) return false;
    Json j = parseJson(response.body);
    if (!j.is_object()) return false;
    auto ok = j.find("ok"), service = j.find("service"), demo = j.find("demoMode");
    return ok != j.end() && *ok == true && service != j.end() && *service == "tivane-api" && demo != j.end() &&
           *demo == false;
  } catch (const std::exception&) {
    return false;
  }
}

EndpointRouter::EndpointRouter(async::Executor& executor, Config config)
    : executor_(executor), config_(std::move(config)) {
  // The base is in the list from here on and reload() adds it too, so endpoints_[preferred_] and
  // the modulo in failed() can rely on a list that is not empty.
  endpoints_.push_back(config_.base);
  if (config_.production) endpoints_.push_back(config_.secondary);
}

EndpointRouter::~EndpointRouter() {
  if (selection_) selection_->cancel->cancel();
}

void EndpointRouter::reload() {
  if (!config_.production || !config_.discovery || !config_.sources) return;
  std::vector<std::string> list;
  std::set<std::string> seen;
  // The first occurrence wins, so the order of the calls below is the priority: recovery {C},
  // directory {A, C} and built-in {A, B} give C, A, B.
  auto add = [&](const std::vector<std::string>& from) {
    for (const auto& u : from) {
      if (seen.insert(u).second) list.push_back(u);
    }
  };
  add(config_.sources->recoveryOrigins());
  add(config_.sources->origins());
  add({config_.base, config_.secondary});
  // select() comes through here on each production request with discovery; without this exit an
  // unchanged list would end the trust and void a running race every time.
  if (list == endpoints_) return;
  const std::string remembered = endpoints_[preferred_];
  endpoints_ = std::move(list);
  auto it = std::find(endpoints_.begin(), endpoints_.end(), remembered);
  // The preference follows its URL to the new position only once some race has had a winner.
  // Before that the choice was never proven, so the new first entry takes over.
  preferred_ = anyPassed_ && it != endpoints_.end() ? static_cast<size_t>(it - endpoints_.begin()) : 0;
  checkedUntil_ = -1e300;
  ++revision_;
}

void EndpointRouter::failed(const std::string& endpoint) {
  // A late report about an endpoint already replaced is ignored, so several requests failing on
  // the same one move the preference a single step.
  if (endpoints_[preferred_] != endpoint) return;
  ++revision_;
  checkedUntil_ = -1e300;
  preferred_ = (preferred_ + 1) % endpoints_.size();
}

// Suspends a caller as a waiter of the running selection; its cancellation
// leaves the selection through a posted call, never from inside cancel().
struct EndpointRouter::Join {
  EndpointRouter* router;
  uint64_t selectionId;
  uint64_t ticket;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::shared_ptr<async::CancelState> cancel;
  uint64_t callback = 0;

  bool await_ready() const noexcept { return false; }
  template <async::HasContext P>
  void await_suspend(std::coroutine_handle<P> h) {
    waiter->h = h;
    cancel = h.promise().context.cancel;
    // The waiter is registered before the cancel callback, because leave() finds it by its ticket.
    router->selection_->waiters.emplace(ticket, waiter);
    if (cancel) {
      EndpointRouter* r = router;
      uint64_t id = selectionId, t = ticket;
      async::Executor* ex = &router->executor_;
      std::weak_ptr<bool> alive = router->alive_;
      // Captures plain values rather than this Join, whose coroutine frame may be gone when the
      // posted call runs. leave() looks up both numbers again, so a call that arrives after
      // finish() does nothing.
      callback = cancel->onCancel([r, id, t, ex, alive] {
        ex->post([r, id, t, alive] {
          if (alive.lock()) r->leave(id, t);
        });
      });
    }
  }
  std::string await_resume() {
    if (cancel) cancel->removeOnCancel(callback);
    if (waiter->cancelled) throw TaskCancelled();
    if (!waiter->url) throw TransportError(TransportError::Code::other, "no healthy endpoint");
    return *waiter->url;
  }
};

async::Task<std::string> EndpointRouter::select() {
  if (!config_.production) co_return endpoints_.front();
  if (config_.discovery && config_.sources) {
    config_.sources->refresh();
    reload();
  }
  // Tested after reload(), which resets the deadline when the list changed, so a new list is raced
  // before it is used.
  if (executor_.now() < checkedUntil_) co_return endpoints_[preferred_];
  // A caller that is already cancelled stops here, before it could start a race nobody waits for.
  const bool cancelled = co_await async::isCancelled();
  if (cancelled) throw TaskCancelled();
  const uint64_t ticket = ++serial_;
  if (!selection_) startSelection();
  if (selection_->waiters.size() >= kMaxWaiters) throw TransportError(TransportError::Code::other, "too many waiters");
  Join join{this, selection_->id, ticket};
  std::string url = co_await join;
  co_return url;
}

// Static because the coroutine can outlive the router: the pointer is used only after a check of
// alive, which is repeated once the race has suspended.
async::Task<void> EndpointRouter::runRace(EndpointRouter* router, std::weak_ptr<bool> alive,
                                          uint64_t id, uint64_t epoch,
                                          std::vector<std::string> candidates) {
  // The first turn may come after the router is gone.
  if (!alive.lock()) co_return;
  auto probe = router->config_.probe;
  FailoverRace::Probe byIndex = [probe, candidates](int64_t i) { return probe(candidates[static_cast<size_t>(i)]); };
  async::Task<std::optional<int64_t>> race =
      FailoverRace::run(static_cast<int64_t>(candidates.size()), router->config_.timing, std::move(byIndex));
  std::optional<int64_t> winner = co_await std::move(race);
  if (!alive.lock()) co_return;
  std::optional<std::string> url;
  if (winner) url = candidates[static_cast<size_t>(*winner)];
  router->finish(id, epoch, url);
}

void EndpointRouter::startSelection() {
  const uint64_t id = ++serial_;
  // The preferred endpoint goes first, the others in list order. With {A, B, C} and preferred 1
  // the race gets B, A, C, so winning index 0 means B; finish() therefore receives the URL, not
  // the index.
  std::vector<std::string> candidates{endpoints_[preferred_]};
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (i != preferred_) candidates.push_back(endpoints_[i]);
  }
  selection_ = std::make_unique<Selection>();
  selection_->id = id;
  selection_->cancel = std::make_shared<async::CancelState>();
  async::spawn(executor_, runRace(this, alive_, id, revision_, std::move(candidates)),
               selection_->cancel);
}

void EndpointRouter::finish(uint64_t id, uint64_t epoch, std::optional<std::string> winner) {
  if (!selection_ || selection_->id != id) return;
  // The selection is cleared before anyone resumes, so a caller that selects again starts or joins
  // a new race instead of the finished one.
  auto waiters = std::move(selection_->waiters);
  selection_.reset();
  if (winner && epoch == revision_) {
    auto it = std::find(endpoints_.begin(), endpoints_.end(), *winner);
    if (it != endpoints_.end()) {
      anyPassed_ = true;
      preferred_ = static_cast<size_t>(it - endpoints_.begin());
      checkedUntil_ = executor_.now() + config_.timing.goodFor;
    }
  }
  for (auto& [ticket, w] : waiters) {
    w->url = winner;
    w->done = true;
    // Resuming through the executor keeps caller code from running inside this loop.
    executor_.post([h = w->h] { h.resume(); });
  }
}

void EndpointRouter::leave(uint64_t selectionId, uint64_t ticket) {
  if (!selection_ || selection_->id != selectionId) return;
  auto it = selection_->waiters.find(ticket);
  if (it == selection_->waiters.end()) return;
  auto w = it->second;
  selection_->waiters.erase(it);
  // The race goes on while others wait; the last one to leave cancels it. Clearing the selection
  // also makes finish() ignore a result that still arrives under the old id.
  if (selection_->waiters.empty()) {
    selection_->cancel->cancel();
    selection_.reset();
  }
  w->cancelled = true;
  w->done = true;
  executor_.post([h = w->h] { h.resume(); });
}

}  // namespace tivane::kit

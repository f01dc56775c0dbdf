// The connect pipeline's self-contained helpers: the service addresses that
// stay reachable outside the tunnel.

#include <algorithm>
#include <charconv>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

std::optional<std::array<int, 4>> AppModel::dottedQuad(std::string_view text) {
  std::array<int, 4> parts{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the text, so a fifth part fails the digit check:
    // "1.2.3.4.5" leaves "4.5" here.
    size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // The result needs no check: one to three digits have been verified, and 999 fits an int.
    std::from_chars(part.data(), part.data() + part.size(), parts[static_cast<size_t>(i)]);
    if (parts[static_cast<size_t>(i)] > 255) return std::nullopt;
    at = end + 1;
  }
  if (at != text.size() + 1) return std::nullopt;
  return parts;
}

bool AppModel::isDirectAddress(std::string_view text) {
  auto q = dottedQuad(text);
  if (!q) return false;
  // Only unicast addresses belong on the helper's allow list: "this network"
  // (0/8), loopback (127/8), multicast (224/4) and the reserved block with
  // the broadcast address (240/4) would open more than one server.
  const int first = (*q)[0];
  return first != 0 && first != 127 && first < 224;
}

// Origin hosts are queued ahead of the location probes, so when the cap is reached it is the later
// probes that fall away. Without an account only the origin hosts remain.
std::vector<std::string> AppModel::directAddresses() const {
  std::vector<std::string> candidates = api_->originHosts();
  if (account_) {
    for (const auto& l : account_->supportedLocations()) {
      if (l.probe) candidates.push_back(l.probe->host);
    }
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    if (kept.size() == kMaxDirectAddresses) break;
    // Host names are dropped here, as only dotted quads pass. Comparing text is enough to find
    // duplicates because dottedQuad allows one spelling per address.
    if (isDirectAddress(c) && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace tivane::kit

namespace tivane::kit {

async::Task<void> AppModel::tearDown(ConnectionStatus showing, TearDownOptions how) {
  return tearDownRun(life_, std::move(showing), how);
}
async::Task<void> AppModel::disconnect(std::optional<TivaneError> reason) {
  return disconnectRun(life_, std::move(reason));
}

// Clears the fields that disconnectRun reads to tell whether a retry was pending, so a caller that
// needs them must read them first.
void AppModel::cancelReconnectWait() {
  if (lifecycle_.reconnectTask) (*lifecycle_.reconnectTask)->cancel();
  lifecycle_.reconnectTask.reset();
  lifecycle_.reconnectAt.reset();
  lifecycle_.waitingForNetwork = false;
}

void AppModel::dropConnectionsSoon() {
  Life life = life_;
  executor_.post([this, life] {
    if (!life.expired()) api_->dropConnections();
  });
}

async::Task<void> AppModel::tearDownRun(Life life, ConnectionStatus showing, TearDownOptions how) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  // Raised before the tunnel is touched, so a run that remembers its own number, as
  // installHelperRun does, finds after its await that it was overtaken.
  ++lifecycle_.generation;
  if (auto renewer = std::exchange(lifecycle_.renewer, nullptr)) renewer->cancel();
  const auto previous = connection_.phase;
  // An already disconnected model keeps its status, unless `always` is set, as disconnectRun does
  // when there is an error to show.
  if (previous == ConnectionStatus::Phase::disconnected && !how.always) co_return;
  const auto deviceId = thisDeviceId();
  const bool wasRunning = previous != ConnectionStatus::Phase::disconnected;
  if (wasRunning) {
    ConnectionStatus closing = connection_;
    closing.phase = ConnectionStatus::Phase::disconnecting;
    closing.setMessage(std::nullopt);
    setConnection(std::move(closing));
    if (how.holding) {
      // The intent is set before the call suspends, so code that runs meanwhile already sees which
      // kind of ending was asked for.
      lifecycle_.tunnelIntent = TunnelIntent::held;
      async::Task<void> h = tunnel_.hold();
      co_await std::move(h);
      if (life.expired()) co_return;
      dropConnectionsSoon();
    } else {
      lifecycle_.tunnelIntent = TunnelIntent::stopped;
      async::Task<void> s = tunnel_.stop();
      co_await std::move(s);
      if (life.expired()) co_return;
    }
  }
  lifecycle_.serverEndpoint.reset();
  lifecycle_.connectedVless.reset();
  serverLatency.reset();
  setConnection(std::move(showing));
  // With nothing running, only the status changed: there are no rounds to switch over and no lease
  // to give back.
  if (!wasRunning) co_return;
  // runLatency ends itself when it finds the gateway gone; this restart brings the rounds back,
  // now over the locations.
  if (hooks.restartLatency) {
    hooks.restartLatency({});
  } else {
    restartLatency();
  }
  // A recovering teardown keeps its lease; otherwise it goes back, provided a session is saved to
  // authorise that.
  if (how.recovering || !deviceId) co_return;
  std::optional<SavedSession> s = savedSession();
  if (s) returnLeaseIfCurrent(s->token, *deviceId, leaseRequestsOf(*deviceId));
}

async::Task<void> AppModel::disconnectRun(Life life, std::optional<TivaneError> reason) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  ConnectionStatus status;
  if (reason) {
    status.setMessage(ErrorMessages::message(*reason));
    status.isError = true;
  } else if (hooks.userDisconnected) {
    hooks.userDisconnected();
  }
  // Must be read before cancelReconnectWait, which clears both fields. Read afterwards, it would
  // be false even between attempts, and the held tunnel would take the wrong path below.
  const bool betweenAttempts = lifecycle_.reconnectAt || lifecycle_.waitingForNetwork;
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  if (!betweenAttempts) {
    async::Task<void> t = tearDownRun(life, std::move(status), {.always = reason.has_value()});
    co_await std::move(t);
    co_return;
  }
  // The drop already tore the connection down and holds traffic; end the
  // hold, with no lease to return.
  ++lifecycle_.generation;
  ConnectionStatus closing = connection_;
  closing.phase = ConnectionStatus::Phase::disconnecting;
  closing.setMessage(std::nullopt);
  setConnection(std::move(closing));
  lifecycle_.tunnelIntent = TunnelIntent::stopped;
  async::Task<void> s = tunnel_.stop();
  co_await std::move(s);
  if (life.expired()) co_return;
  setConnection(std::move(status));
}

}  // namespace tivane::kit

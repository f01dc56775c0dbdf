/*
 * Supplies the health words and their inverse, the status-poll pace, and the default behaviour a
 * back-end inherits. Some defaults chain through virtual calls: networkId() draws on
 * networkScope(), and hold() on stop(), so overriding the inner one changes both. The other
 * optional queries answer nullopt.
 */
#include "TivaneKit/tunnel_controller.h"

namespace tivane::kit {

std::string_view text(TunnelHealth h) {
  switch (h) {
    case TunnelHealth::ok: return "ok";
    case TunnelHealth::checking: return "checking";
    case TunnelHealth::degraded: return "degraded";
    case TunnelHealth::failed: return "failed";
  }
  return "";
}

std::optional<TunnelHealth> tunnelHealthFrom(std::string_view t) {
  for (auto h : {TunnelHealth::ok, TunnelHealth::checking, TunnelHealth::degraded, TunnelHealth::failed}) {
    if (text(h) == t) return h;
  }
  return std::nullopt;
}

double TunnelPace::interval(bool screenVisible, Date now) const {
  if (screenVisible) return onScreen;
  // With the default values, 599 s after unsettledAt gives 5 and 600 s gives 10.
  return now - unsettledAt < settleTime ? settling : stable;
}

Task<void> TunnelController::verifyConnection() {
  throw TivaneError::network();
  // Never reached, but it makes this a coroutine; without it the throw would leave the call before
  // a Task exists.
  co_return;
}

Task<std::optional<std::string>> TunnelController::networkScope() { co_return std::nullopt; }

Task<std::optional<std::string>> TunnelController::networkId() {
  auto scopeTask = networkScope();
  auto scope = co_await std::move(scopeTask);
  co_return NetworkScope::id(scope);
}

Task<void> TunnelController::hold() {
  auto t = stop();
  co_await std::move(t);
}

Task<void> TunnelController::releaseLeftoverHold() { co_return; }

Task<std::optional<std::vector<BlockedDay>>> TunnelController::blockedTotals() { co_return std::nullopt; }

Task<std::optional<TunnelHealthCheck>> TunnelController::health() { co_return std::nullopt; }

}  // namespace tivane::kit

/*
 * Measures whether a small HTTPS request gets through the running core and reports the result as a
 * status word in JSON. ProbeHealth claims the single probe slot under the engine lock, releases
 * the lock for the network work, and takes it again to check that its run is still current. In
 * between, runHealthRequest dials through the core and judge classifies the reply; a good reply is
 * followed by a quality check that can lower the verdict. Cancelling the claim's context, as a
 * stop does, closes the connection and ends the wait.
 */
#include "engine/health.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "engine/engine_state.h"
#include "engine/quality.h"
#include "platform/sync/sync.h"

namespace tivane::engine {

namespace kctx = korrin::common::context;

namespace {

// Both bounds are inclusive: 100 and 4000 are accepted, 99 and 4001 are "invalid".
constexpr int kMinTimeoutMs = 100;
constexpr int kMaxTimeoutMs = 4000;

// Host names and address literals only: anything else would reach the
// request line and the Host header.
bool requestableHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "0" and "000" pass as a zero length; an empty text does not, so a Content-Length header without
// a value counts as a declared body.
bool allZeros(const std::string& s) { return !s.empty() && s.find_first_not_of('0') == std::string::npos; }

healthOutcome judge(const Context& ctx, probeExchange& exchange) {
  if (error e = exchange.Send(ctx)) return {healthError(ctx, e), 0};
  const probeHead& head = exchange.head();
  if (head.status != 204) return {"http_status", head.status};
  // With status 204, "Content-Length: 0" is accepted, while a length of 5 or any Transfer-Encoding
  // gives "invalid_response".
  const bool declared = head.contentLength > 0 || (head.contentLengthHeader && !allZeros(head.contentLengthText)) ||
                        head.transferEncoding;
  // A 204 ends with its head; bytes that came after it are a body all the same.
  if (declared || exchange.bufferedBody() > 0) return {"invalid_response", 204};
  // The reply may have arrived just as the context ended; such a late success is reported as the
  // context's error.
  if (error e = ctx.Err()) return {healthError(ctx, e), 204};
  return {"ok", 204};
}

// The status goes in unescaped, so it has to be a plain word without quotes or backslashes.
std::string encode(int64_t epoch, int endpoint, const std::string& status, int64_t elapsedMs, int httpStatus) {
  return "{\"epoch\":" + std::to_string(epoch) + ",\"endpoint\":" + std::to_string(endpoint) + ",\"status\":\"" +
         status + "\",\"elapsedMs\":" + std::to_string(elapsedMs) + ",\"httpStatus\":" + std::to_string(httpStatus) +
         "}";
}

}  // namespace

healthOutcome runHealthRequest(const Context& ctx, const std::string& host, const healthDial& dial,
                               std::shared_ptr<const ptls::RootStore> roots) {
  if (!requestableHost(host)) return {"invalid", 0};
  healthConnectionSlot slot;
  // The callback holds slot by reference, so slot is declared first and outlives the watcher.
  contextWatcher watcher(ctx, [&slot] { slot.close(); });
  healthOutcome out;
  {
    const std::string expected = joinHostPort(host, "443");
    probeExchange exchange(probeRequest{host, "443", "/generate_204", "Tivane-Health/1", std::move(roots)},
                           [&](const Context& c, const std::string& address) -> Result<ConnPtr> {
                             // Only host:443 may be dialled; a request by the exchange for another
                             // address fails before dial is called.
                             if (address != expected) return korrin::MakeError("unexpected health destination");
                             Result<ConnPtr> conn = dial(c);
                             if (!conn.ok()) return conn.err();
                             // The slot takes the connection so that the watcher can close it
                             // while the exchange is still waiting on it.
                             return slot.adopt(std::move(*conn));
                           });
    out = judge(ctx, exchange);
  }
  // The inner block has already destroyed the exchange, so nothing uses the connection when the
  // slot closes it.
  watcher.finish();
  slot.close();
  return out;
}

Result<ConnPtr> dialHealthProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host) {
  return dialProxy(ctx, instance, host, 443);
}

std::string ProbeHealth(int endpoint, int timeoutMs) {
  const auto started = std::chrono::steady_clock::now();
  EngineState& state = State();
  int64_t epoch = 0;
  std::string status;
  int httpStatus = 0;
  std::optional<HealthWork> claim;
  {
    tivane::platform::sync::MutexLock lock(state.mu);
    epoch = state.epoch;
    if ((endpoint != 0 && endpoint != 1) || timeoutMs < kMinTimeoutMs || timeoutMs > kMaxTimeoutMs) {
      status = "invalid";
    } else if (!state.instance) {
      status = "not_running";
    } else if (state.healthWork) {
      status = "busy";
    } else {
      // The caller's own cancellation does not reach the probe; start and
      // stop do, through the claim.
      auto [ctx, cancel] = kctx::WithTimeout(kctx::Background(), std::chrono::milliseconds(timeoutMs));
      // The claim's shared pointer keeps the instance object alive even if Stop drops the state's
      // own, and a second caller meanwhile finds the claim and gets "busy".
      state.healthWork = HealthWork{state.instance, epoch, ctx, cancel};
      claim = state.healthWork;
    }
  }
  if (claim) {
    const ProbeSettings settings = CurrentProbeSettings();
    const std::string& host = settings.healthHosts[static_cast<size_t>(endpoint)];
    korrin::core::Instance& instance = *claim->instance;
    healthOutcome out;
    try {
      out = runHealthRequest(
          claim->ctx, host, [&](const Context& c) { return dialHealthProxy(c, instance, host); },
          settings.roots);
    } catch (const std::system_error&) {
      // Out of threads for the probe's own tasks: the probe did not get out.
      out = {"transport", 0};
    }
    status = out.status;
    httpStatus = out.httpStatus;
    // Quality is measured only after a good reply, so a degraded result still carries httpStatus
    // 204.
    if (status == "ok") {
      try {
        checkQuality(claim->ctx, instance, claim->epoch);
      } catch (const std::system_error&) {
        // No measurement this round; the last one stands.
      }
      if (qualityDegraded(claim->epoch)) status = "quality_degraded";
    }
    {
      tivane::platform::sync::MutexLock lock(state.mu);
      // A stop overrides even "ok": a probe claimed at epoch 7 finds 8 and reports "cancelled". An
      // expired deadline is not Canceled, so a timeout keeps its own word.
      if (state.instance != claim->instance || state.epoch != claim->epoch ||
          claim->ctx.Err() == kctx::Canceled()) {
        status = "cancelled";
      }
      // Done() is one object per context: it tells this claim from a later one.
      if (state.healthWork && &state.healthWork->ctx.Done() == &claim->ctx.Done()) state.healthWork.reset();
    }
    // Cancelling comes after the verdict; done earlier, it would make every probe look cancelled.
    claim->cancel();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return encode(epoch, endpoint, status, elapsed, httpStatus);
}

}  // namespace tivane::engine

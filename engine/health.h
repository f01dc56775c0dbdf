#pragma once

// The health probe: one HTTPS GET /generate_204 to a public host, through
// the outbound "proxy" only, classified into one status word and returned
// as one JSON object. At most one probe runs at a time (its claim lives in
// the engine state); a start or stop meanwhile makes it report "cancelled".

#include <functional>
#include <memory>
#include <string>

#include "engine/probe_http.h"

namespace tivane::engine {

// {"epoch":N,"endpoint":N,"status":"...","elapsedMs":N,"httpStatus":N}.
// Never fails: every failure is a status word.
std::string ProbeHealth(int endpoint, int timeoutMs);

struct healthOutcome {
  std::string status;
  int httpStatus = 0;
  friend bool operator==(const healthOutcome&, const healthOutcome&) = default;
};

using healthDial = std::function<Result<ConnPtr>(const Context& ctx)>;

// One request to https://host/generate_204 over what dial returns, bound to
// the context: when it ends the connection is closed at once. Null roots:
// the system's trusted roots.
healthOutcome runHealthRequest(const Context& ctx, const std::string& host, const healthDial& dial,
                               std::shared_ptr<const ptls::RootStore> roots);

Result<ConnPtr> dialHealthProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host);

}  // namespace tivane::engine

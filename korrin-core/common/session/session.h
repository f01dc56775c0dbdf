#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/context/context.h"
#include "common/ctx/session_id.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/network.h"

namespace korrin::common::protocol {
struct MemoryUser;
}
namespace korrin::common::signal {
class ActivityTimer;
}
namespace korrin::common::geodata {
class DomainMatcher;
class IPMatcher;
}
namespace korrin::features::outbound {
class Handler;
}
namespace korrin::transport::internet {
struct MemoryStreamConfig;
}

namespace korrin::common::session {

using ctx::ID;

// A random non-zero id, only for telling flows apart in the log.
ID NewID();

// An int that both copy directions of a flow may read while one writes.
class SpliceState {
 public:
  SpliceState(int v = 0) : v_(v) {}  // NOLINT
  SpliceState(const SpliceState& o) : v_(o.Load()) {}
  SpliceState& operator=(const SpliceState& o) {
    v_.store(o.Load(), std::memory_order_relaxed);
    return *this;
  }
  int Load() const { return v_.load(std::memory_order_acquire); }
  void Store(int v) { v_.store(v, std::memory_order_release); }
  operator int() const { return Load(); }  // NOLINT

 private:
  std::atomic<int> v_;
};

// Splice states: not decided, may splice, may once flow control allows, must not.
inline constexpr int kSpliceUndecided = 0;
inline constexpr int kSpliceYes = 1;
inline constexpr int kSpliceAfterFlow = 2;
inline constexpr int kSpliceNo = 3;

struct Inbound {
  net::Destination Source;
  net::Destination Local;
  net::Destination Gateway;
  std::string Tag;
  std::string Name;
  std::shared_ptr<const protocol::MemoryUser> User;
  std::uint16_t VlessRoute = 0;
  std::shared_ptr<net::Conn> Conn;
  std::shared_ptr<signal::ActivityTimer> Timer;
  SpliceState CanSpliceCopy;
};

struct Outbound {
  net::Destination OriginalTarget;
  net::Destination Target;
  net::Destination RouteTarget;
  net::Address Gateway;
  std::string Tag;
  std::string Name;
  SpliceState CanSpliceCopy;
};

struct SniffingRequest {
  std::shared_ptr<const geodata::DomainMatcher> ExcludeForDomain;
  std::shared_ptr<const geodata::IPMatcher> ExcludeForIP;
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

struct Content {
  std::string Protocol;
  session::SniffingRequest SniffingRequest;
  std::optional<std::map<std::string, std::string>> Attributes;
  bool SkipDNSResolve = false;

  void SetAttribute(const std::string& name, const std::string& value);
  // Empty when absent or when there is no attribute map.
  std::string Attribute(const std::string& name) const;
};

struct Sockopt {
  std::int32_t Mark = 0;
};

// Receives the error an outbound meets, on behalf of whoever started the flow.
class ErrorOriginator {
 public:
  virtual ~ErrorOriginator() = default;
  virtual void SubmitError(const error& err) = 0;
};

using OutboundList = std::vector<std::shared_ptr<Outbound>>;

Context ContextWithInbound(const Context& c, std::shared_ptr<Inbound> in);
std::shared_ptr<Inbound> InboundFromContext(const Context& c);
Context ContextWithOutbounds(const Context& c, OutboundList outs);
OutboundList OutboundsFromContext(const Context& c);
Context ContextWithContent(const Context& c, std::shared_ptr<Content> content);
std::shared_ptr<Content> ContentFromContext(const Context& c);
Context ContextWithIsReverseMux(const Context& c, bool v);
bool IsReverseMuxFromContext(const Context& c);
Context ContextWithSockopt(const Context& c, Sockopt s);
Context TrackedConnectionError(const Context& c, std::shared_ptr<ErrorOriginator> o);
void SubmitOutboundErrorToOriginator(const Context& c, const error& err);
Context ContextWithTimeoutOnly(const Context& c, bool v);
bool TimeoutOnlyFromContext(const Context& c);
Context ContextWithAllowedNetwork(const Context& c, net::Network n);
net::Network AllowedNetworkFromContext(const Context& c);
Context ContextWithFullHandler(const Context& c, std::shared_ptr<features::outbound::Handler> h);
std::shared_ptr<features::outbound::Handler> FullHandlerFromContext(const Context& c);
Context ContextWithMitmAlpn11(const Context& c, bool v);
bool MitmAlpn11FromContext(const Context& c);
Context ContextWithMitmServerName(const Context& c, std::string name);
std::string MitmServerNameFromContext(const Context& c);
Context ContextWithStreamSettings(const Context& c,
                                  std::shared_ptr<const transport::internet::MemoryStreamConfig> s);
std::shared_ptr<const transport::internet::MemoryStreamConfig> StreamSettingsFromContext(
    const Context& c);
Context ContextWithUDPReject(const Context& c, std::function<void()> reject);
void RejectUDP(const Context& c);
Context ContextWithPreconnect(const Context& c, bool v);
bool IsPreconnect(const Context& c);
Context ContextWithPreconnectDisabled(const Context& c, bool v);
bool IsPreconnectDisabled(const Context& c);

// Sets the "forcedOutboundTag" attribute in place, making a content when the
// context has none; returns the context that holds the content.
Context SetForcedOutboundTagToContext(const Context& c, const std::string& tag);
std::string GetForcedOutboundTagFromContext(const Context& c);

// A child for one stream of a multiplexed connection or one TUN flow: its own
// list of one empty outbound and its own copy of the content.
Context SubContextFromMuxInbound(const Context& c);

}  // namespace korrin::common::session

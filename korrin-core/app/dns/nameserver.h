#pragma once

// One configured name server of the DNS client: its transport, picked from
// the form of the configured address, and its policy (tag, families,
// timeout, expected and unexpected address filters, selection switches).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/dns/config.pb.h"
#include "app/dns/server.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/geodata/ip_matcher.h"
#include "common/net/destination.h"
#include "features/dns/localdns/client.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

inline constexpr std::chrono::milliseconds kDefaultServerTimeout{4000};
// How long a server that let a lookup of a name run out its deadline is
// passed over for that name while another server follows it: as long as the
// caches keep an answer that has no addresses.
inline constexpr std::chrono::seconds kSilentServerBackoff{300};

// A server URL split the way the transports need it.
struct ServerURL {
  std::string scheme;    // lower case
  std::string host;      // as written, with the port when there is one
  std::string hostname;  // without port and brackets
  std::string port;      // digits, or empty
  std::string rest;      // path, query and fragment, as written
  std::string Text() const { return scheme + "://" + host + rest; }
};
// "scheme://host[:port][/path][?query]"; a text without "://" is a host alone.
Result<ServerURL> ParseServerURL(std::string_view text);

struct ServerSpec {
  common::net::Address address;
  common::net::Port port;
  common::net::Network network = common::net::Unknown;
  // Routed transports open their flows through it; none for tests and the
  // local forms.
  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  bool disableCache = false;
  bool serveStale = false;
  std::uint32_t serveExpiredTTL = 0;
  std::vector<std::uint8_t> clientIP;
};

// The transport factory.
Result<std::shared_ptr<Server>> NewServer(const Context& ctx, const ServerSpec& spec);
using ServerFactory =
    std::function<Result<std::shared_ptr<Server>>(const Context& ctx, const ServerSpec& spec)>;

// The system's resolver, under the name "localhost"; it keeps no cache.
class LocalNameServer final : public Server {
 public:
  LocalNameServer();
  bool IsDisableCache() const override { return true; }
  std::string Name() const override { return "localhost"; }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;

 private:
  std::shared_ptr<features::dns::localdns::Client> client_;
};

// Runs once the client knows its server, telling whether it is the system
// resolver; the DNS client collects the server's domain rules then.
using RuleCollector = std::function<void(bool isSystem)>;

class Client {
 public:
  struct Settings {
    std::vector<std::uint8_t> clientIP;
    bool disableCache = false;
    bool serveStale = false;
    std::uint32_t serveExpiredTTL = 0;
    std::string tag;
    features::dns::IPOption ipOption;
    // Deadlines and the back-off after a lookup that got no answer in time.
    common::clock::Clock* clock = &common::clock::System();
  };
  static Result<std::shared_ptr<Client>> New(const Context& ctx, const NameServer& config,
                                             const Settings& settings,
                                             std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                             const RuleCollector& collect,
                                             const ServerFactory& factory = NewServer);
  // A client of an existing transport (the system resolver when none is configured).
  static std::shared_ptr<Client> Wrap(std::string id, std::shared_ptr<Server> server,
                                      features::dns::IPOption ipOption, std::string tag);

  std::string Name() const { return server_->Name(); }
  // The lookup under this client's deadline and tag, filtered by its
  // expected and unexpected addresses. A lookup that runs out the deadline
  // marks the name silent here for kSilentServerBackoff; an answer clears it.
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) const;
  // The server gave no answer in time for domain a moment ago.
  bool silentFor(const std::string& domain) const;

  const std::string& id() const { return id_; }
  const std::string& tag() const { return tag_; }
  Server& server() const { return *server_; }
  bool skipFallback() const { return skipFallback_; }
  bool finalQuery() const { return finalQuery_; }
  std::uint32_t policyID() const { return policyID_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const features::dns::IPOption& ipOption() const { return ipOption_; }

 private:
  std::string id_;
  std::shared_ptr<Server> server_;
  bool skipFallback_ = false;
  bool finalQuery_ = false;
  std::shared_ptr<common::geodata::IPMatcher> expectedIPs_, unexpectedIPs_;
  bool actPrior_ = false;
  bool actUnprior_ = false;
  std::string tag_;
  std::chrono::milliseconds timeout_ = kDefaultServerTimeout;
  features::dns::IPOption ipOption_;
  bool checkSystem_ = false;
  std::uint32_t policyID_ = 0;
  common::clock::Clock* clock_ = &common::clock::System();
  mutable tivane::platform::sync::Mutex silentMu_;
  // Name to the end of its back-off.
  mutable std::unordered_map<std::string, common::clock::TimePoint> silent_ GUARDED_BY(silentMu_);

  void noteSilence(const std::string& domain, bool silent) const;
};

}  // namespace korrin::app::dns

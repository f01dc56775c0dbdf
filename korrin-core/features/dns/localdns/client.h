#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/raw_conn.h"
#include "common/task/pool.h"
#include "features/dns/dns.h"

// The DNS client the core falls back on when its configuration has no DNS
// feature: names are resolved with the system's resolver configuration, but
// the name servers are dialed here, so that the registered dialer
// controllers and the DNS skip list apply to those sockets too.
namespace korrin::features::dns::localdns {

// Connect time-out of every name-server socket.
inline constexpr std::chrono::seconds kDialTimeout{16};
// Time-to-live reported for every answer.
inline constexpr std::uint32_t kTTLSeconds = 300;
// Lookups that may still run after their caller gave up at its deadline; a
// lookup beyond them is refused rather than queued.
inline constexpr int kMaxLookupsInFlight = 64;

// Runs on each new name-server socket before it connects, with the network
// name ("udp4", "tcp6"...), the server's address and the socket: the shape of
// the transport's dialer controllers.
using Controller = std::function<error(std::string_view network, std::string_view address,
                                       common::net::RawConn& raw)>;
using Controllers = std::vector<Controller>;

struct Options {
  // The resolver configuration, read again for every lookup.
  std::string resolv_conf = "/etc/resolv.conf";
  // The controllers run on each name-server socket (the core passes the
  // registered dialer controllers); empty: none.
  std::function<std::shared_ptr<const Controllers>()> controllers;
  // Name servers never dialed ("ip:port"; the core passes the dial path's
  // skip list); empty: none is skipped.
  std::function<bool(std::string_view address)> is_skipped;
};

// "udp" or "tcp" towards an "ip:port" address becomes "udp4"/"tcp4" for an
// IPv4 address (IPv4-mapped ones too) and "udp6"/"tcp6" for any other IP;
// everything else is left as it is.
std::string NameServerNetwork(std::string_view network, std::string_view address);

class Client final : public dns::Client {
 public:
  explicit Client(Options options);

  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

  // With at least one dialer controller: the configured name servers, asked
  // for A and AAAA; without: the system's own host lookup. TTL is always
  // kTTLSeconds; ErrEmptyAnswer when no address of an enabled family came.
  // A failed lookup comes back unchanged (a controller failure as the
  // combined failures of all controllers).
  LookupResult LookupIP(const std::string& domain, const IPOption& option) override;
  // The same, ending at the context's end: the system's lookup cannot be
  // interrupted, so it finishes on a task of this client's own while the
  // caller gets the context's error.
  LookupResult LookupIP(const Context& ctx, const std::string& domain, const IPOption& option);

  // A connected socket to one name server (descriptor owned by the caller):
  // refused for a skipped server ("skipped DNS server <address>"); every
  // controller runs on the new socket and any failure fails the dial with
  // all of them combined.
  Result<int> DialNameServer(std::string_view network, std::string_view address) const;

 private:
  Options options_;
  std::atomic<int> inFlight_{0};
  // Threads, not fibers: a system lookup blocks for as long as it takes.
  common::task::Pool tasks_{common::task::Pool::OnThreads{}};  // last: joined before the rest goes
};

// The core passes the dial path's controllers and skip list: a client made
// without them would open name-server sockets no controller sees.
std::shared_ptr<Client> New(Options options);

}  // namespace korrin::features::dns::localdns

/*
 * Resolves host names for the core by one of two paths: the system's host lookup when there are no
 * dialer controllers, or a resolver whose name-server sockets are opened by DialNameServer when
 * there are. Both paths yield one address list, which LookupIP then filters by the enabled
 * families. The overload taking a context runs that same lookup on a pool task, so that the caller
 * can leave early, and an atomic count limits how many such tasks exist at once.
 */
#include "features/dns/localdns/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/lookup.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"
#include "platform/dns/resolver.h"
#include "platform/sync/sync.h"

namespace korrin::features::dns::localdns {

namespace errors = common::errors;
namespace net = common::net;
namespace pdns = tivane::platform::dns;

namespace {

constexpr std::array<std::uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IP of an "ip:port" text, none when it is not one.
net::Address HostIP(std::string_view address) {
  std::string_view host, port;
  // A split error means there is no port part, so a bare address gives none here, as does a host
  // name below.
  if (net::SplitHostPort(address, &host, &port)) return {};
  net::Address a = net::ParseAddress(host);
  if (!a || !a.Family().IsIP()) return {};
  return a;
}

bool IsIPv4(const net::Address& a) {
  auto ip = a.IPView();
  if (ip.size() == 4) return true;
  return ip.size() == 16 && std::equal(kV4Mapped.begin(), kV4Mapped.end(), ip.begin());
}

using IPList = std::vector<net::Address>;

Result<IPList> SystemLookup(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = net::GetAddrInfo(domain.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM says only that the cause is in errno, so errno is read at once, before another
    // call can change it; other codes have their own text.
    error why = rc == EAI_SYSTEM ? SystemError("getaddrinfo", errno) : MakeError(gai_strerror(rc));
    return error(errors::New("lookup ", domain)->Base(why));
  }
  IPList out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    net::SocketAddr a =
        net::SocketAddrFromSys(net::SocketAddr::Kind::UDP, ai->ai_addr, ai->ai_addrlen);
    if (a) out.push_back(net::IPAddress(a.IP()));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

std::string NameServerNetwork(std::string_view network, std::string_view address) {
  std::string out(network);
  // Names that already carry a family, such as "udp4", leave here unchanged and never get a second
  // suffix.
  if (network != "udp" && network != "tcp") return out;
  net::Address ip = HostIP(address);
  if (!ip) return out;
  return out + (IsIPv4(ip) ? "4" : "6");
}

Client::Client(Options options) : options_(std::move(options)) {
  // Empty callbacks are replaced once here, because calling an empty std::function throws and the
  // lookups call both without checking.
  if (!options_.controllers) {
    options_.controllers = [none = std::make_shared<const Controllers>()] { return none; };
  }
  if (!options_.is_skipped) options_.is_skipped = [](std::string_view) { return false; };
}

Result<int> Client::DialNameServer(std::string_view network, std::string_view address) const {
  if (options_.is_skipped(address)) return error(errors::New("skipped DNS server ", address));
  std::string name = NameServerNetwork(network, address);
  auto controllers = options_.controllers();
  // Kept outside the callback because the dialer's status carries only text; this holds the error
  // object itself, so that it can be returned unchanged below.
  error refused;
  pdns::DialFunc dial = pdns::PlainDialer(
      kDialTimeout, [&](int fd, std::string_view net_name, std::string_view addr) -> pdns::Status {
        // Every controller runs, so that the log and the error tell all that failed.
        std::vector<error> failures;
        net::FdRawConn raw(fd);
        for (const auto& control : *controllers) failures.push_back(control(net_name, addr, raw));
        refused = errors::Combine(failures);
        if (!refused) return {};
        errors::LogInfoInner(Context(), refused, "failed to apply external controller");
        return pdns::Error(pdns::Errc::kDial, refused->Error());
      });
  pdns::Result<pdns::Socket> s = dial(name, address);
  if (!s) {
    // A refusal by the controllers goes back as it is; any other dial failure is wrapped with the
    // network name and the address.
    if (refused) return refused;
    return error(errors::New("dial ", name, " ", address)->Base(MakeError(s.err().message())));
  }
  return s->release();
}

LookupResult Client::LookupIP(const std::string& domain, const IPOption& option) {
  Result<IPList> found = IPList{};
  // The controllers are fetched for every lookup, so the path is chosen anew each time.
  if (options_.controllers()->empty()) {
    found = SystemLookup(domain);
  } else {
    pdns::Result<pdns::ResolverConfig> conf = pdns::LoadResolvConf(options_.resolv_conf);
    if (!conf) return {{}, 0, MakeError(conf.err().message())};
    // The dial's own error, which the resolver keeps only as text.
    auto dial_failure = std::make_shared<error>();
    pdns::DialFunc dial = [this, dial_failure](std::string_view network,
                                               std::string_view address) -> pdns::Result<pdns::Socket> {
      Result<int> fd = DialNameServer(network, address);
      if (!fd.ok()) {
        *dial_failure = fd.err();
        return pdns::Error(pdns::Errc::kDial, fd.err()->Error());
      }
      return pdns::Socket(*fd);
    };
    pdns::Resolver resolver(std::move(conf).value(), std::move(dial));
    // Both families are asked for whatever the option says; the filter below drops the unwanted
    // one, so a name with only IPv6 addresses ends in ErrEmptyAnswer for an IPv4-only caller.
    auto got = resolver.LookupIP(domain, true, true);
    if (!got) {
      // The saved error is that of the latest failed dial. It is used only when the resolver
      // itself ends with a dial error, since one server may fail to connect and another then
      // answer with a different error.
      if (got.err().code() == pdns::Errc::kDial && *dial_failure) return {{}, 0, *dial_failure};
      return {{}, 0, MakeError(got.err().message())};
    }
    IPList ips;
    for (const pdns::IPAddress& ip : *got) ips.push_back(net::IPAddress(ip.view()));
    found = std::move(ips);
  }
  if (!found.ok()) return {{}, 0, found.err()};

  IPList v4, v6;
  for (const net::Address& a : *found) {
    if (!a) continue;
    (a.Family().IsIPv4() ? v4 : v6).push_back(a);
  }
  // Stays empty when neither family is enabled, which also ends in ErrEmptyAnswer.
  IPList chosen;
  if (option.IPv4Enable && option.IPv6Enable) {
    // With both families wanted the original list is used rather than v4 followed by v6, so the
    // order the lookup gave is kept.
    chosen = std::move(*found);
    std::erase_if(chosen, [](const net::Address& a) { return !a; });
  } else if (option.IPv4Enable) {
    chosen = std::move(v4);
  } else if (option.IPv6Enable) {
    chosen = std::move(v6);
  }
  if (chosen.empty()) return {{}, 0, ErrEmptyAnswer()};
  return {std::move(chosen), kTTLSeconds, nullptr};
}

LookupResult Client::LookupIP(const Context& ctx, const std::string& domain, const IPOption& option) {
  // A context that can never end needs no task to wait beside, so the lookup runs on the caller's
  // thread and takes no slot.
  if (dynamic_cast<common::signal::Never*>(&ctx.Done())) return LookupIP(domain, option);
  if (error e = ctx.Err()) return {{}, 0, e};
  // fetch_add returns the count before this call: with 63 in flight the lookup becomes the 64th
  // and runs, with 64 it is refused and the count is put back.
  if (inFlight_.fetch_add(1) >= kMaxLookupsInFlight) {
    inFlight_.fetch_sub(1);
    return {{}, 0, errors::New("too many system lookups in flight")};
  }
  struct Pending {
    tivane::platform::sync::Mutex mu;
    LookupResult result GUARDED_BY(mu);
    common::signal::Notifier done;
  };
  // Shared between caller and task: a caller that gives up returns first, and the task must still
  // have somewhere to store its result.
  auto pending = std::make_shared<Pending>();
  tasks_.Go([this, pending, domain, option] {
    LookupResult r = LookupIP(domain, option);
    {
      tivane::platform::sync::MutexLock lock(pending->mu);
      pending->result = std::move(r);
    }
    // Signalled only after the result is stored, so a caller woken by it finds the answer in
    // place.
    pending->done.Signal();
    inFlight_.fetch_sub(1);
  });
  // Index 1 is the context's end. The task goes on and holds its slot until the lookup returns.
  if (common::signal::Select({&pending->done, &ctx.Done()}) == 1) return {{}, 0, ctx.Err()};
  tivane::platform::sync::MutexLock lock(pending->mu);
  return std::move(pending->result);
}

std::shared_ptr<Client> New(Options options) {
  return std::make_shared<Client>(std::move(options));
}

}  // namespace korrin::features::dns::localdns

/*
 * Routes a dial to the transport function registered under a name, "udp" for UDP and the settings'
 * protocol name for TCP. Registration and lookup share one mutex-guarded map, and a transport has
 * to be registered before a dial can find it.
 */
#include "transport/internet/dialer.h"

#include <map>
#include <mutex>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

namespace {

struct DialerRegistry {
  tivane::platform::sync::Mutex mu;
  std::map<std::string, TransportDialFunc, std::less<>> fns GUARDED_BY(mu);
};

DialerRegistry& Dialers() {
  static DialerRegistry r;
  return r;
}

// Returns a copy, so the lock is released before the transport runs and a slow dial doesn't hold
// up others. An unknown name gives an empty function, which callers must test before calling.
TransportDialFunc FindDialer(const std::string& name) {
  auto& r = Dialers();
  tivane::platform::sync::MutexLock lock(r.mu);
  auto it = r.fns.find(name);
  return it == r.fns.end() ? TransportDialFunc() : it->second;
}

// A value without a name is shown as its number, so the error text still identifies it.
std::string NetworkName(net::Network n) {
  const std::string& name = net::Network_Name(n);
  return name.empty() ? std::to_string(static_cast<int>(n)) : name;
}

}  // namespace

error RegisterTransportDialer(const std::string& name, TransportDialFunc fn) {
  auto& r = Dialers();
  tivane::platform::sync::MutexLock lock(r.mu);
  // try_emplace leaves an existing entry untouched, and its false result is what signals the
  // duplicate.
  if (!r.fns.try_emplace(name, std::move(fn)).second) {
    return errors::New(name, " dialer already registered");
  }
  return nullptr;
}

Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings) {
  if (dest.Network == net::TCP) {
    if (!settings) {
      auto d = ToMemoryStreamConfig(nullptr);
      if (!d.ok()) {
        return error(errors::New("failed to create default stream settings")->Base(d.err()));
      }
      settings = std::move(d).value();
    }
    // The lookup reads ProtocolName before settings is moved into the call below; after that move
    // the pointer can no longer be used here.
    TransportDialFunc fn = FindDialer(settings->ProtocolName);
    if (!fn) return error(errors::New(settings->ProtocolName, " dialer not registered"));
    return fn(ctx, dest, std::move(settings));
  }
  if (dest.Network == net::UDP) {
    TransportDialFunc fn = FindDialer("udp");
    if (!fn) return error(errors::New("UDP dialer not registered"));
    return fn(ctx, dest, std::move(settings));
  }
  return error(errors::New("unknown network ", NetworkName(dest.Network)));
}

}  // namespace korrin::transport::internet

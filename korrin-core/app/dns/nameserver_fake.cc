/*
 * Answers lookups with addresses from the fake DNS engine and sends nothing to a name server
 * itself. The engine can be set or replaced at any time, so each lookup takes its own reference
 * under the lock.
 */
#include "app/dns/nameserver_fake.h"

#include "common/errors/errors.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace net = common::net;

void FakeDNSServer::setEngine(std::shared_ptr<features::dns::FakeDNSEngine> engine) {
  tivane::platform::sync::MutexLock lock(mu_);
  engine_ = std::move(engine);
}

features::dns::LookupResult FakeDNSServer::QueryIP(const Context& ctx, const std::string& domain,
                                                   const features::dns::IPOption& option) {
  std::shared_ptr<features::dns::FakeDNSEngine> engine;
  {
    // Only the pointer is copied under the lock. The engine call runs outside it, and the copy
    // keeps the engine alive if setEngine replaces it meanwhile.
    tivane::platform::sync::MutexLock lock(mu_);
    engine = engine_;
  }
  if (!engine) return {{}, 0, errors::New("Unable to locate a fake DNS Engine")};
  std::vector<net::Address> got;
  if (auto* rev0 = dynamic_cast<features::dns::FakeDNSEngineRev0*>(engine.get())) {
    got = rev0->GetFakeIPForDomain3(domain, option.IPv4Enable, option.IPv6Enable);
  } else {
    // Other engines take no family switches, so option has no effect here.
    got = engine->GetFakeIPForDomain(domain);
  }
  std::vector<net::Address> ips;
  std::string text = "[";
  for (const net::Address& a : got) {
    // One unusable address fails the whole lookup, even after good ones.
    if (!a || !a.Family().IsIP()) {
      return {{}, 0,
              errors::New("Unable to convert IP to net ip")->Base(errors::New("not an IP address: ", a.String()))};
    }
    ips.push_back(net::IPAddress(a.IPView()));
    text += (ips.size() > 1 ? " " : "") + ips.back().String();
  }
  errors::LogInfo(ctx, "FakeDNS", " got answer: ", domain, " -> ", text + "]");
  if (ips.empty()) return {{}, 0, features::dns::ErrEmptyAnswer()};
  return {std::move(ips), kFakeTTLSeconds, nullptr};
}

}  // namespace korrin::app::dns

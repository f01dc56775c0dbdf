/*
 * Registers the reverse proxy with the core at load time and runs its bridges and portals as one
 * feature. The creator waits for a dispatcher and an outbound manager, then Init builds the
 * objects from the config, and Start and Close pass through to them. It also holds the helpers
 * both sides share for recognising a domain target and padding control messages.
 */
#include "app/reverse/reverse.h"

#include <openssl/rand.h>

#include <random>

#include "app/proxyman/sniffing.h"
#include "app/reverse/bridge.h"
#include "app/reverse/portal.h"
#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "core/core.h"
#include "proxy/vless/outbound/reverse.h"

namespace korrin::app::reverse {

namespace errors = common::errors;

namespace {

// Runs during static initialization; the value exists only to trigger the two registrations.
const bool kRegistered = [] {
  // The VLESS reverse path's sniffing settings are this layer's type.
  proxy::vless::outbound::SetReverseSniffingBuilder(
      [](const std::string& encoded) -> Result<common::session::SniffingRequest> {
        proxyman::SniffingConfig config;
        if (!config.ParseFromString(encoded)) return errors::New("invalid sniffing settings");
        return proxyman::BuildSniffingRequest(&config);
      });
  return common::RegisterCreator<Config>([](const korrin::Context& ctx, const Config& config) {
    return core::InitWithFeatures<features::routing::Dispatcher, features::outbound::Manager>(
        ctx, std::make_shared<Reverse>(),
        [config](Reverse& r, std::shared_ptr<features::routing::Dispatcher> d,
                 std::shared_ptr<features::outbound::Manager> o) {
          return r.Init(config, std::move(d), std::move(o));
        });
  });
}();

}  // namespace

// Calling this makes the linker keep this object file when it sits in a static library; otherwise
// the registrations above could be dropped.
void LinkConfig() { (void)kRegistered; }

// The checks run in this order so that the domain is read only from an address that is set and is
// a domain.
bool isDomain(const common::net::Destination& dest, std::string_view domain) {
  return !dest.Address.IsNone() && dest.Address.Family().IsDomain() && dest.Address.Domain() == domain;
}

void FillInRandom(Control& c) {
  // One generator per thread, seeded on first use, so concurrent heartbeats need no lock.
  static thread_local std::mt19937 gen{::korrin::common::RandomSeed()};
  std::size_t n = std::uniform_int_distribution<std::size_t>(1, 64)(gen);
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // The bytes only vary the message's length and look; any will do.
    for (auto& b : bytes) b = static_cast<char>(gen());
  }
  c.set_random(std::move(bytes));
}

// Stops at the first invalid entry; objects built before it stay in the lists.
error Reverse::Init(const Config& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
                    std::shared_ptr<features::outbound::Manager> ohm) {
  for (const auto& bc : config.bridge_config()) {
    auto b = NewBridge(bc, dispatcher, clock_);
    if (!b.ok()) return b.err();
    bridges_.push_back(std::move(b).value());
  }
  for (const auto& pc : config.portal_config()) {
    auto p = NewPortal(pc, ohm, clock_);
    if (!p.ok()) return p.err();
    portals_.push_back(std::move(p).value());
  }
  return nullptr;
}

error Reverse::Start() {
  for (const auto& b : bridges_) {
    if (error e = b->Start()) return e;
  }
  for (const auto& p : portals_) {
    if (error e = p->Start()) return e;
  }
  return nullptr;
}

// Closes every bridge and portal even when an earlier one fails, then reports the errors together.
error Reverse::Close() {
  std::vector<error> errs;
  for (const auto& b : bridges_) errs.push_back(b->Close());
  for (const auto& p : portals_) errs.push_back(p->Close());
  return errors::Combine(errs);
}

}  // namespace korrin::app::reverse

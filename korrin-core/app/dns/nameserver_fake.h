#pragma once

// The name server that answers from the fake-DNS engine ("fakedns"). The
// engine arrives once the core has it; until then lookups fail.

#include <memory>
#include <mutex>
#include <string>

#include "app/dns/server.h"
#include "features/dns/dns.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

// Fake answers are meant to be asked for again soon.
inline constexpr std::uint32_t kFakeTTLSeconds = 1;

class FakeDNSServer final : public Server {
 public:
  explicit FakeDNSServer(std::shared_ptr<features::dns::FakeDNSEngine> engine = nullptr)
      : engine_(std::move(engine)) {}

  std::string Name() const override { return "FakeDNS"; }
  bool IsDisableCache() const override { return true; }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;

  void setEngine(std::shared_ptr<features::dns::FakeDNSEngine> engine);

 private:
  tivane::platform::sync::Mutex mu_;
  std::shared_ptr<features::dns::FakeDNSEngine> engine_ GUARDED_BY(mu_);
};

}  // namespace korrin::app::dns

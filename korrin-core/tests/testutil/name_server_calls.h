#pragma once

// What the name-server tests share: lookups with a deadline, their answers
// as text, and a dispatcher that counts the flows a server opens.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/server.h"
#include "common/context/context.h"
#include "features/routing/dispatcher.h"

namespace korrin::testutil {

inline constexpr features::dns::IPOption kBoth{true, true, false};
inline constexpr features::dns::IPOption kV4{true, false, false};

inline std::vector<std::string> Texts(const features::dns::LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ips) out.push_back(a.String());
  return out;
}

inline features::dns::LookupResult Query(app::dns::Server& s, const std::string& name,
                                         features::dns::IPOption o,
                                         std::chrono::milliseconds t = std::chrono::seconds(5)) {
  auto [ctx, cancel] = common::context::WithTimeout(Context(), t);
  auto r = s.QueryIP(ctx, name, o);
  cancel();
  return r;
}

class CountingDispatcher final : public features::routing::Dispatcher {
 public:
  explicit CountingDispatcher(std::shared_ptr<features::routing::Dispatcher> d) : d_(std::move(d)) {}
  Result<transport::Link> Dispatch(const Context& ctx, const common::net::Destination& dest) override {
    ++count;
    return d_->Dispatch(ctx, dest);
  }
  error DispatchLink(const Context& ctx, const common::net::Destination& dest, transport::Link link) override {
    return d_->DispatchLink(ctx, dest, std::move(link));
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::atomic<int> count{0};

 private:
  std::shared_ptr<features::routing::Dispatcher> d_;
};

}  // namespace korrin::testutil

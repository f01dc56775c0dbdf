// Installing and removing the full protected route list (0.0.0.0/0 and ::/0:
// sixteen routes) through an own utun, beside `ip -batch` doing the same
// sixteen adds and deletes in the same run (and ip's start-up alone). Runs in a network namespace of
// its own; needs root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "bench/own_netns.h"
#include "proxy/tun/tun_darwin.h"

namespace {

namespace tun = korrin::proxy::tun;

std::unique_ptr<tun::DarwinTun>& Device(std::string* why) {
  static std::unique_ptr<tun::DarwinTun> dev;
  static std::string reason = [] {
    std::string r = EnterOwnNetns();
    if (!r.empty()) return r;
    tun::DeviceOptions o;
    o.name = "utun7";
    o.mtu = 1400;
    o.routes = {"0.0.0.0/0", "::/0"};
    auto d = tun::NewTun(o);
    if (!d.ok()) return d.err()->Error();
    dev = std::move(d).value();
    return std::string();
  }();
  *why = reason;
  return dev;
}

void BM_InstallAndRemoveRoutes(benchmark::State& state) {
  std::string why;
  auto& dev = Device(&why);
  if (!dev) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    if (dev->setSystemRoutes() || dev->unsetSystemRoutes()) {
      state.SkipWithError("route change failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_InstallAndRemoveRoutes)->Unit(benchmark::kMicrosecond);

void BM_IpBatchSameRoutes(benchmark::State& state) {
  std::string why;
  auto& dev = Device(&why);
  if (!dev) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* path = "/tmp/korrin-route-bench.batch";
  {
    std::ofstream f(path);
    auto list = tun::buildDarwinSystemRoutes({"0.0.0.0/0", "::/0"});
    for (const auto& p : *list) {
      f << (p.addr.family == AF_INET ? "route add " + p.String() + " via 169.254.10.1"
                                     : "route add " + p.String() + " dev utun7")
        << "\n";
    }
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      f << "route del " << it->String() << "\n";
  }
  for (auto _ : state) {
    if (std::system((std::string("ip -batch ") + path).c_str()) != 0) {
      state.SkipWithError("ip -batch failed");
      return;
    }
  }
  std::remove(path);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_IpBatchSameRoutes)->Unit(benchmark::kMicrosecond);

// The spawning of `ip -batch` alone, to take from the figure above.
void BM_IpBatchNothing(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("ip -batch /dev/null") != 0) {
      state.SkipWithError("ip -batch failed");
      return;
    }
  }
}
BENCHMARK(BM_IpBatchNothing)->Unit(benchmark::kMicrosecond);

}  // namespace

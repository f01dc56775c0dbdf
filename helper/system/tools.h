#pragma once
// The interpreter of the helper's fixed tool vocabulary: the argument lists
// and scripts the plans build for ifconfig, route, netstat, arp, pfctl,
// scutil, networksetup, dscacheutil and killall are carried out here with
// rtnetlink, nftables and the system's resolver, and answered with what
// those tools print where the helper reads their output. Nothing named in
// an argument list is ever executed; the only programs started are nft
// (ruleset on standard input) and resolvectl, with fixed arguments.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/system/resolver.h"
#include "helper/system/system.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

// What a tool printed (standard output and error together) and, when it
// would not have exited with status 0, its failure. A failure keeps the
// output: the system logs the two together.
struct ToolRun {
  std::string output;
  std::optional<Error> error;
};

class Tools {
 public:
  struct Config {
    std::string nft = "/usr/sbin/nft";
    Resolver* resolver = nullptr;
  };
  explicit Tools(Config c) : c_(std::move(c)) {}

  ToolRun run(const Args& args, std::string_view input);

 private:
  ToolRun ifconfig(const Args& a);
  ToolRun route(const Args& a);
  ToolRun routeGet(const Args& a);
  ToolRun netstat(const Args& a);
  ToolRun arp(const Args& a);
  ToolRun pfctl(const Args& a, std::string_view input);
  ToolRun scutil(std::string_view script);
  ToolRun networksetup(const Args& a);
  ToolRun nft(const std::string& ruleset);
  ToolRun anchorRules();
  ToolRun status();

  Config c_;
  std::atomic<std::uint64_t> tokens_{0};
  platform::sync::ThreadMutex loadedMu_;
  // The table as last loaded, in the form nftTableListing compares; empty
  // when none is (or after the anchor was emptied).
  std::string loaded_ GUARDED_BY(loadedMu_);
};

}  // namespace tivane::helper

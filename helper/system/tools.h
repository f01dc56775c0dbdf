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
#include <string>
#include <string_view>

#include "helper/system/resolver.h"
#include "helper/system/system.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

class Tools {
 public:
  struct Config {
    std::string nft = "/usr/sbin/nft";
    Resolver* resolver = nullptr;
  };
  explicit Tools(Config c) : c_(std::move(c)) {}

  // Output (standard output and error together) and an error text, empty
  // when the tool would have exited with status 0.
  CommandResult run(const Args& args, std::string_view input);

 private:
  CommandResult ifconfig(const Args& a);
  CommandResult route(const Args& a);
  CommandResult routeGet(const Args& a);
  CommandResult netstat(const Args& a);
  CommandResult arp(const Args& a);
  CommandResult pfctl(const Args& a, std::string_view input);
  CommandResult scutil(std::string_view script);
  CommandResult networksetup(const Args& a);
  CommandResult nft(const std::string& ruleset);
  CommandResult anchorRules();
  CommandResult status();

  Config c_;
  std::atomic<std::uint64_t> tokens_{0};
  platform::sync::ThreadMutex loadedMu_;
  // The table as last loaded, in the form nftTableListing compares; empty
  // when none is (or after the anchor was emptied).
  std::string loaded_ GUARDED_BY(loadedMu_);
};

}  // namespace tivane::helper

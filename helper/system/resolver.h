#pragma once
// The system's resolver in place of the dynamic store's DNS service: with
// systemd-resolved running, per-link settings on the tunnel; otherwise
// /etc/resolv.conf rewritten, its original (file, link or absence) kept in
// the state folder until it is put back, across crashes and reboots.
#include <mutex>
#include <string>
#include <vector>
#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr const char* kResolvOriginal = "resolv.conf.original";

class Resolver {
 public:
  struct Paths {
    std::string resolvConf = "/etc/resolv.conf";
    std::string stateDir;
    std::string resolvectl = "/usr/bin/resolvectl";
    bool resolved = false;  // systemd-resolved runs
  };
  explicit Resolver(Paths p) : p_(std::move(p)) {}

  // The servers become the system's resolvers. Error text or empty.
  std::string publish(const std::vector<std::string>& servers, const std::string& interface);
  // Puts back what publish found; nothing when nothing is kept.
  std::string restore();
  // True while the system resolves through exactly what publish set.
  bool ours();
  // The servers the system resolves through now.
  std::vector<std::string> servers();
  void flushCaches();

  static bool resolvedRuns();

 private:
  std::string saveOriginalLocked() REQUIRES(mu_);
  std::string oursText() const REQUIRES(mu_);
  Paths p_;
  platform::sync::ThreadMutex mu_;
  std::vector<std::string> published_ GUARDED_BY(mu_);
  std::string interface_ GUARDED_BY(mu_);
};

}  // namespace tivane::helper

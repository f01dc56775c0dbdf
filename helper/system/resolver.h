#pragma once
// The system's resolver in place of the dynamic store's DNS service: with
// systemd-resolved running, per-link settings on the tunnel; otherwise
// /etc/resolv.conf rewritten, its original (file, link or absence) kept in
// the state folder until it is put back, across crashes and reboots.
//
// A resolv.conf that is a link (resolvconf, NetworkManager, a stopped
// systemd-resolved) stays a link: the helper writes its target instead,
// which under the unit's sandbox is the only way (/etc is read-only). It does
// so only when the target's folder resolves, all links followed, to one
// under a root of linkRoots (/run and /etc), owned by root and writable by
// no one else, and the target is not itself a link; missing folders of a
// dangling link are made and removed again. A link anywhere else is never
// followed: it is replaced by a file and put back on restore, where /etc
// allows it.
#include <functional>
#include <mutex>
#include <optional>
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
    std::vector<std::string> linkRoots = {"/run", "/etc"};
    std::function<void(const std::string&)> log;  // one line; none when empty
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
  struct Through {
    std::string link;                  // the link's own text
    std::string target;                // the file it leads to, resolved
    std::vector<std::string> missing;  // folders to make, outermost first
  };
  std::optional<Through> throughLink(const std::string& linkText) const;
  std::optional<Through> throughLinkNow() const;
  std::string restoreThrough(const std::string& body) const;
  std::string saveOriginalLocked(const std::optional<Through>& through) REQUIRES(mu_);
  std::string withoutOriginal() const;
  // The text the system reads now (through a followed link) and its path.
  std::optional<std::string> shownText(std::string& path) const;
  std::string oursText() const REQUIRES(mu_);
  Paths p_;
  platform::sync::ThreadMutex mu_;
  std::vector<std::string> published_ GUARDED_BY(mu_);
  std::string interface_ GUARDED_BY(mu_);
};

}  // namespace tivane::helper

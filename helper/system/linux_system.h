#pragma once
// The system interface on Linux. The plans' command lines and scripts go to
// the tool interpreter; clocks, processes, the engine account and the
// session record come from /proc, the user database and the state folder.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helper/blocked/blocked.h"
#include "helper/system/engine_child.h"
#include "helper/system/resolver.h"
#include "helper/system/system.h"
#include "helper/system/tools.h"
#include "platform/sync/mutex.h"

namespace tivane::platform::route {
class Events;
}

namespace tivane::helper {

inline constexpr std::int64_t kEngineUidMin = 200, kEngineUidMax = 400;

class LinuxSystem : public System {
 public:
  struct Config {
    std::string engine;
    std::string stateDir;
    BlockedTotals* blocked = nullptr;
    std::function<void(const std::string&)> log;  // one line, without its stamp
    std::string resolvConf = "/etc/resolv.conf";
    // The folders a linked resolv.conf may lead into (see Resolver).
    std::vector<std::string> resolvLinkRoots = {"/run", "/etc"};
    std::string nft = "/usr/sbin/nft";
    std::string engineAccount = "_tivanevpn";
    std::chrono::milliseconds engineReadyWait = std::chrono::seconds(15);
  };
  explicit LinuxSystem(Config c);
  ~LinuxSystem() override;

  std::string bootID() override;
  Result<Account> engineUser() override;
  void flushDNS() override;
  std::optional<Record> loadRecord() override;
  void log(std::string line) override;
  Result<std::string> pfctl(const Args& args, std::string_view input) override;
  std::optional<std::int64_t> processStart(pid_t pid) override;
  void removeRecord() override;
  Result<Done> run(const Args& args) override;
  Result<Done> saveRecord(const Record& r) override;
  Result<std::string> scutil(std::string_view script) override;
  void stopRecordedEngine(pid_t pid, std::int64_t startMicros) override;
  std::int64_t uptimeNanos() override;
  std::int64_t nowUnixSeconds() override;
  void sleepNanos(std::int64_t d) override;
  Result<std::unique_ptr<Tunnel>> createTun() override;
  Result<std::unique_ptr<EngineProcess>> startEngine(const Params& p, Tunnel& tun,
                                                     const Account& runAs) override;
  Result<Uplink> uplink() override;
  std::vector<std::string> publicRouteInterfaces() override;
  std::optional<std::int64_t> interfaceIndex(const std::string& name) override;
  std::string scopedRouteInterface(const std::string& interface, const std::string& destination) override;
  std::string routeInterface(const std::string& destination) override;
  Result<Uplink> physicalUplink(const std::string& hint) override;
  OneSlot& networkEvents() override;
  Result<std::vector<std::uint8_t>> networkSalt() override;
  std::optional<RouterInfo> router(const Uplink& up) override;

  // The quiet runner: standard output only, nothing logged.
  Result<std::string> output(const Args& args, std::string_view input = {});
  std::string interfaceKind(const std::string& name);

 private:
  void readEvents();
  std::string recordPath() const { return c_.stateDir + "/session.json"; }

  Config c_;
  Resolver resolver_;
  Tools tools_;
  platform::sync::ThreadMutex kindMu_;
  std::map<std::string, std::string> kinds_ GUARDED_BY(kindMu_);
  std::once_flag eventsOnce_;
  OneSlot events_;
  std::unique_ptr<platform::route::Events> eventSource_;
  std::thread eventReader_;
  // The engines' standard error, one limit for all of them.
  std::shared_ptr<LogLimit> engineErrors_ =
      engineErrorLog([this](std::string line) { log(std::move(line)); });
};

// Route changes that wake the watch loop: not host routes, not cloned ones.
bool routeEventCounts(int family, int dstBits, std::uint32_t flags);

}  // namespace tivane::helper

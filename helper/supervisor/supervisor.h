#pragma once
// The one tunnel session of the machine and every change it made, journaled
// in the session record and undone on teardown. All operations run under mu_
// but the wait for an engine's end; the system is reached only through its
// interface.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/blocked/blocked.h"
#include "helper/netid/netid.h"
#include "helper/protocol/request.h"
#include "helper/supervisor/recovery.h"
#include "helper/system/system.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

struct Session {
  std::uint64_t serial = 0;  // tells a replaced session from this one
  std::int64_t owner = 0;
  std::int64_t ownerStart = 0;
  std::int64_t expiry = 0;  // Unix seconds
  Params params;
  std::vector<std::string> allow;
  std::unique_ptr<Tunnel> tun;
  std::unique_ptr<EngineProcess> engine;
  Account runAs;
  Uplink up;
  Args serverRemove;
  std::vector<Args> routesRemove;
  std::vector<Args> allowRemove;
  bool serviceSet = false;
  bool dnsProtected = false;
  std::optional<PFRecord> pf;
  bool holding = false;
  std::int64_t holdSince = 0;
  bool ownerGone = false;
  std::int64_t ownerGoneAt = 0;
  bool noAppleAnchor = false;
  std::string netID;
  std::int64_t changedAt = 0;
  std::int64_t netAt = 0;
  bool netEvent = false;
};

// What the three pfctl reads of a watch tick found.
struct PFReading {
  bool ok = false;
  bool disabled = false;
  bool appleAnchor = false;
  bool anchorLoaded = false;
};

// The reply record; keys are written in their fixed order, empty ones left out.
struct Reply {
  std::string health;
  std::int64_t healthAt = 0;
  std::string networkScope;
  bool ok = false;
  std::string error;
  std::string state;
  std::string interface;
  std::int64_t expiresAt = 0;
  bool dnsProtected = false;
  std::vector<BlockedDay> blocked;
  std::string line() const;  // JSON and a newline
};

class Supervisor {
 public:
  Supervisor(System& sys, BlockedTotals* blocked) : sys_(sys), blocked_(blocked) {}

  Reply handle(const Request& r, pid_t asker) EXCLUDES(mu_);
  void recover(bool undo) EXCLUDES(mu_);
  void stopping(std::string_view reason) EXCLUDES(mu_);  // teardown at SIGTERM/SIGINT
  // Drops the tunnel but keeps the packet-filter hold and the record for the
  // next helper (an update); without pf it tears down.
  void suspend(std::string_view reason) EXCLUDES(mu_);
  // Suspends (when updateUnderWay says so) or tears down, and keeps the lock
  // for good: the caller ends the process right after.
  void endForSignal(const std::function<bool()>& updateUnderWay) ACQUIRE(mu_);
  bool active() EXCLUDES(mu_);
  // Signalled after each connect; the watch task waits on it while idle.
  OneSlot& wakeups() { return wake_; }
  // One tick of the once-a-second watch; takes the lock itself and releases
  // it around the slow probes.
  void watch(std::int64_t tick) EXCLUDES(mu_);
  // The packet-filter check of a watch tick, at once: for a change to the
  // ruleset that the kernel announced.
  void checkFirewall() EXCLUDES(mu_);
  // The lifetime checks of one watch tick: owner, lease, engine, hold limit.
  // False when the session ended (or there was none).
  bool checkSession() EXCLUDES(mu_);

  // Exposed for the tests of the state machine.
  Session* sessionForTest() NO_THREAD_SAFETY_ANALYSIS { return s_.get(); }

 private:
  bool checkSessionLocked() REQUIRES(mu_);
  Reply statusLocked(pid_t asker) REQUIRES(mu_);
  Reply networkReply() EXCLUDES(mu_);
  NetIdentity& idsLocked() REQUIRES(mu_);
  PFReading readPF() EXCLUDES(mu_);
  void keepPFLocked(const PFReading& r) REQUIRES(mu_);
  void followInterfaceLocked() REQUIRES(mu_);
  void followUplinkLocked(const Uplink& found, bool changed, const std::string& newID,
                          std::int64_t t) REQUIRES(mu_);
  bool ownerAliveLocked(const Session& s) REQUIRES(mu_);
  std::string connectLocked(std::int64_t expiry, pid_t owner, std::vector<std::string> allow,
                            Params p) REQUIRES(mu_);
  std::string moveLocked(std::int64_t expiry, std::vector<std::string> allow, Params p)
      REQUIRES(mu_);
  std::string holdAfterFailedMoveLocked(std::string_view reason, std::string code) REQUIRES(mu_);
  void holdLocked(std::string_view reason) REQUIRES(mu_);
  void addAllowRoutesLocked() REQUIRES(mu_);
  void dropTunnelLocked() REQUIRES(mu_);
  void teardownLocked(std::string_view reason) REQUIRES(mu_);
  void suspendLocked(std::string_view reason) REQUIRES(mu_);
  std::string addServerRouteLocked(const std::string& address) REQUIRES(mu_);
  std::optional<Params> withInterfaceLocked(const Uplink& up, Params p) REQUIRES(mu_);
  void engineStartedLocked() REQUIRES(mu_);
  void waitForTunnelRoutesLocked() REQUIRES(mu_);
  void armPFLocked() REQUIRES(mu_);
  bool loadAnchorLocked() REQUIRES(mu_);
  void releasePFLocked() REQUIRES(mu_);
  std::vector<std::string> allowTableLocked() const REQUIRES(mu_);
  void applyDNSLocked() REQUIRES(mu_);
  void publishServiceLocked() REQUIRES(mu_);
  bool tunnelIsPrimary();
  void restoreDNSLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);
  // Takes the session's engine out and asks it to end. Waiting for that end
  // comes after mu_ is released (finishRetired): a child that takes its time
  // must hold up no status and no teardown.
  void retireEngineLocked() REQUIRES(mu_);
  // Waits for the ends of the engines this thread retired, so that an
  // operation's reply follows its own engine's end and never another's;
  // with all, for every retired engine.
  void finishRetired(bool all = false) EXCLUDES(retiredMu_);
  // Declared before the lock of a public operation, so that it runs after it.
  struct FinishRetired {
    Supervisor& s;
    ~FinishRetired() { s.finishRetired(); }
  };

  System& sys_;
  BlockedTotals* blocked_;
  platform::sync::Mutex mu_;
  std::unique_ptr<Session> s_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  bool background_ GUARDED_BY(mu_) = false;  // outlives sessions
  std::uint64_t serials_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<NetIdentity> ids_ GUARDED_BY(mu_);  // made once, then used unlocked
  OneSlot wake_;
  platform::sync::ThreadMutex retiredMu_;
  struct Retired {
    std::thread::id by;
    std::unique_ptr<EngineProcess> engine;
  };
  std::vector<Retired> retired_ GUARDED_BY(retiredMu_);
};

inline constexpr std::int64_t kCalmRecheck = 15'000'000'000;    // 15 s
inline constexpr std::int64_t kBusyRecheck = 3'000'000'000;     // 3 s
inline constexpr std::int64_t kBusyAfterChange = 600'000'000'000;  // 600 s
inline constexpr std::int64_t kPFCheckEvery = 3;                  // ticks

inline constexpr std::string_view kEngineAccount = "_tivanevpn";
inline constexpr int kTunnelRouteTries = 10;
inline constexpr int kDNSTries = 20;
inline constexpr std::int64_t kPollPause = 100'000'000;  // 100 ms

}  // namespace tivane::helper

#pragma once
// The one tunnel session of the machine and every change it made, journaled
// in the session record and undone on teardown. All operations run under mu_;
// the system is reached only through its interface.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/blocked/blocked.h"
#include "helper/protocol/request.h"
#include "helper/supervisor/recovery.h"
#include "helper/system/system.h"

namespace tivane::helper {

struct Session {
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
  std::int64_t changedAt = 0;
  std::int64_t netAt = 0;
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

  Reply handle(const Request& r, pid_t asker);
  void recover(bool undo);
  void stopping(std::string_view reason);  // teardown at SIGTERM/SIGINT
  bool active();
  // The lifetime checks of one watch tick: owner, lease, engine, hold limit.
  // False when the session ended (or there was none).
  bool checkSession();

  // Exposed for the tests of the state machine.
  Session* sessionForTest() { return s_.get(); }

 private:
  bool checkSessionLocked();
  Reply statusLocked(pid_t asker);
  bool ownerAliveLocked(const Session& s);
  std::string connectLocked(std::int64_t expiry, pid_t owner, std::vector<std::string> allow, Params p);
  std::string moveLocked(std::int64_t expiry, std::vector<std::string> allow, Params p);
  std::string holdAfterFailedMoveLocked(std::string_view reason, std::string code);
  void holdLocked(std::string_view reason);
  void addAllowRoutesLocked();
  void dropTunnelLocked();
  void teardownLocked(std::string_view reason);
  std::string addServerRouteLocked(const std::string& address);
  std::optional<Params> withInterfaceLocked(const Uplink& up, Params p);
  void engineStartedLocked();
  void waitForTunnelRoutesLocked();
  void armPFLocked();
  bool loadAnchorLocked();
  void releasePFLocked();
  std::vector<std::string> allowTableLocked() const;
  void applyDNSLocked();
  void publishServiceLocked();
  bool tunnelIsPrimary();
  void restoreDNSLocked();
  void saveLocked();

  System& sys_;
  BlockedTotals* blocked_;
  std::mutex mu_;
  std::unique_ptr<Session> s_;  // guarded by mu_
  bool background_ = false;     // guarded by mu_; outlives sessions
};

inline constexpr std::string_view kEngineAccount = "_tivanevpn";
inline constexpr int kTunnelRouteTries = 10;
inline constexpr int kDNSTries = 20;
inline constexpr std::int64_t kPollPause = 100'000'000;  // 100 ms

}  // namespace tivane::helper

#pragma once

// UDP flows that outlive the multiplexed link that opened them: a later link
// that names the same global id picks the flow up again.

#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <memory>
#include <mutex>

#include "common/clock/clock.h"
#include "common/mux/frame.h"
#include "common/mux/session.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {

// Flows kept at a time; a new global id beyond it is refused.
inline constexpr std::size_t kMaxXUDPRecords = 4096;
// How long a parked flow waits for a link to pick it up, and the sweep period.
inline constexpr clock::Duration kXUDPExpire = std::chrono::seconds(60);

enum class XUDPStatus : int { Binding = 0, Active = 1, Expiring = 2 };

// Status, Expire and Mux change under XUDPTable::Get().mu(): one process-wide
// lock that a record, reached through shared pointers, cannot name to the
// analysis.
struct XUDP {
  mux::GlobalID GlobalID{};
  XUDPStatus Status = XUDPStatus::Binding;
  clock::TimePoint Expire{};
  // The session bound to it, which keeps the dispatcher flow alive.
  std::shared_ptr<Session> Mux;
  // Ends the dispatcher flow the record kept alive.
  void Interrupt();
};

// The id as 16 hex digits, for log lines.
std::string GlobalIDText(const mux::GlobalID& id);

// The process-wide table, with its sweep task (joined at exit).
class XUDPTable {
 public:
  static XUDPTable& Get();
  ~XUDPTable();
  tivane::platform::sync::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  std::map<mux::GlobalID, std::shared_ptr<XUDP>>& records() REQUIRES(mu_) { return records_; }
  // One sweep pass at time now.
  void Sweep(clock::TimePoint now);
  clock::Clock& clock() { return *clock_; }
  // Tests only: the clock of Expire and of the sweeps.
  void SetClock(clock::Clock& clk) { clock_ = &clk; }

 private:
  XUDPTable();
  void Loop();

  tivane::platform::sync::Mutex mu_;
  std::map<mux::GlobalID, std::shared_ptr<XUDP>> records_
      GUARDED_BY(mu_);  // at most kMaxXUDPRecords
  clock::Clock* clock_ = &clock::System();
  tivane::platform::sync::CondVar stop_cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread sweeper_;
};

}  // namespace korrin::common::mux

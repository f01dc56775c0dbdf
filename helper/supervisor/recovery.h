#pragma once
// Undoing what a previous run left behind, before anyone is served.
#include <cstdint>
#include <optional>

#include "helper/system/system.h"

namespace tivane::helper {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kHoldLimit = 2100 * kSecond;       // 35 minutes
inline constexpr std::int64_t kOwnerGoneLimit = 180 * kSecond;

// A session without tunnel whose traffic stays held by the packet filter.
struct HeldSession {
  std::int64_t owner = 0;
  std::int64_t ownerStart = 0;
  std::int64_t holdSince = 0;
  bool ownerGone = false;
  std::int64_t ownerGoneAt = 0;
  Account runAs;
  PFRecord pf;
  bool operator==(const HeldSession&) const = default;
};

std::optional<HeldSession> heldAfterRestart(System& sys, const Record& r);
// The held session to adopt, if recovery kept the hold.
std::optional<HeldSession> recoverCrash(System& sys, bool undo);

// Packet-filter and DNS steps shared with the supervisor.
void flushAnchor(System& sys);
void releasePF(System& sys, const PFRecord& pf);
void removeTunnelService(System& sys);
void restoreLegacyDNS(System& sys, const Record& r);

Record recordOf(const HeldSession& s);

}  // namespace tivane::helper

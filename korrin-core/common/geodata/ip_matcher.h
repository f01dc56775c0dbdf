#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/geodata/ip_set.h"

namespace korrin::common::geodata {

// IPs as the core carries them: 4 or 16 bytes. Entries of any other length
// are invalid: they never match, and list operations skip or drop them as
// each one says.
using IP = std::vector<std::uint8_t>;
using IPList = std::span<const IP>;

struct FilteredIPs {
  std::vector<IP> matched;
  std::vector<IP> unmatched;
};

// Answers whether IPs fall under a rule list. Queries never fail and may run
// from any number of threads at once, also beside SetReverse and
// ToggleReverse, which they see either before or after.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  // True when at least one entry matches.
  virtual bool AnyMatch(IPList ips) const = 0;
  // Every valid entry lands in exactly one list (duplicates kept); invalid
  // entries are dropped. The order within each list is not fixed.
  virtual FilteredIPs FilterIPs(IPList ips) const = 0;
  virtual bool Match(std::span<const std::uint8_t> ip) const = 0;
  // True when every entry matches; false for an empty list or any invalid entry.
  virtual bool Matches(IPList ips) const = 0;
  virtual void SetReverse(bool reverse) = 0;
  virtual void ToggleReverse() = 0;
};

// One IPSet with a reverse flag. With every prefix of a family at most /24
// (IPv4) or /64 (IPv6), list queries test one address per such group.
class HeuristicIPMatcher final : public IPMatcher {
 public:
  HeuristicIPMatcher(std::shared_ptr<const IPSet> set, bool reverse);

  bool AnyMatch(IPList ips) const override;
  FilteredIPs FilterIPs(IPList ips) const override;
  bool Match(std::span<const std::uint8_t> ip) const override;
  bool Matches(IPList ips) const override;
  void SetReverse(bool reverse) override {
    reverse_.store(reverse ? 1 : 0, std::memory_order_relaxed);
  }
  void ToggleReverse() override { reverse_.fetch_xor(1, std::memory_order_relaxed); }

  // The address test of a converted IP. A family without prefixes never
  // matches, reversed or not.
  bool Test(const IPValue& v) const;
  bool Groups4() const { return set_->max4 <= kGroup4; }
  bool Groups6() const { return set_->max6 <= kGroup6; }
  bool GroupsAny() const { return Groups4() || Groups6(); }
  bool Groups(const PrefixKey& k) const { return k.family == 4 ? Groups4() : Groups6(); }
  const IPSet& Set() const { return *set_; }

 private:
  std::shared_ptr<const IPSet> set_;
  std::atomic<std::uint8_t> reverse_;  // read beside SetReverse by lookups
};

// An OR over two to four single matchers, in the order built.
class HeuristicMultiIPMatcher final : public IPMatcher {
 public:
  explicit HeuristicMultiIPMatcher(std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers);

  bool AnyMatch(IPList ips) const override;
  FilteredIPs FilterIPs(IPList ips) const override;
  bool Match(std::span<const std::uint8_t> ip) const override;
  // True when one member matches every entry.
  bool Matches(IPList ips) const override;
  // Overrides the members' own flags (those of negated rules too).
  void SetReverse(bool reverse) override;
  void ToggleReverse() override;

  const std::vector<std::unique_ptr<HeuristicIPMatcher>>& Members() const { return matchers_; }

 private:
  std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers_;
};

}  // namespace korrin::common::geodata

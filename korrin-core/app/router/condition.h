/*
 * Declares the tests a routing rule is built from, all behind one Apply call that takes a routing
 * context and answers yes or no. ConditionChan owns a list of them and is itself a Condition, so a
 * whole rule can be evaluated through a single pointer. Matchers are filled in while a rule is
 * being built and are then used through const methods, which lets concurrent picks share them
 * without a lock here.
 */
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/geodata/domain_matcher.h"
#include "common/geodata/ip_matcher.h"
#include "common/net/port.h"
#include "features/routing/routing.h"

namespace korrin::app::router {

using features::routing::Context;

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const Context& ctx) const = 0;
};

// True when every member applies, tested in order.
class ConditionChan final : public Condition {
 public:
  // Takes ownership. The order of Add calls is the order of testing, so costly members belong at
  // the end.
  void Add(std::unique_ptr<Condition> c) { list_.push_back(std::move(c)); }
  std::size_t Len() const { return list_.size(); }
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::unique_ptr<Condition>> list_;
};

// The answer is fixed at construction; BuildCondition compares the configured names with the
// platform once, and the flow plays no part.
class LocalOSMatcher final : public Condition {
 public:
  explicit LocalOSMatcher(bool matched) : matched_(matched) {}
  bool Apply(const Context&) const override { return matched_; }

 private:
  bool matched_;
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::string> tags_;
};

class NetworkMatcher final : public Condition {
 public:
  explicit NetworkMatcher(const std::vector<int>& networks);
  bool Apply(const Context& ctx) const override;

 private:
  // Indexed by the numeric network value. The braces start every slot as false, so a network that
  // was not configured is refused.
  std::array<bool, 8> list_{};
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::string> protocols_;
};

class PortMatcher final : public Condition {
 public:
  // Selects which number of the flow is tested. kVlessRoute takes the route number and runs it
  // through the same range check as a port.
  enum AsType { kLocal = 0, kSource = 1, kTarget = 2, kVlessRoute = 3 };
  PortMatcher(std::vector<common::net::MemoryPortRange> port, AsType as)
      : port_(std::move(port)), as_(as) {}
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<common::net::MemoryPortRange> port_;
  AsType as_;
};

class UserMatcher final : public Condition {
 public:
  bool Apply(const Context& ctx) const override;

 private:
  friend std::unique_ptr<UserMatcher> NewUserMatcher(const std::vector<std::string>& users);
  std::vector<std::string> user_;
  // Held by pointer because RE2 objects can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<re2::RE2>> pattern_;
};
std::unique_ptr<UserMatcher> NewUserMatcher(const std::vector<std::string>& users);

class AttributeMatcher final : public Condition {
 public:
  // Keys lower-cased; values compiled. An expression that does not compile
  // fails the build of the rule.
  static Result<std::unique_ptr<AttributeMatcher>> New(
      const std::vector<std::pair<std::string, std::string>>& attrs);
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<re2::RE2>>> configured_;
};

class IPMatcher final : public Condition {
 public:
  enum AsType { kLocal = 0, kSource = 1, kTarget = 2 };
  IPMatcher(std::shared_ptr<common::geodata::IPMatcher> m, AsType as)
      : matcher_(std::move(m)), as_(as) {}
  bool Apply(const Context& ctx) const override;

 private:
  // Must not be null, since Apply dereferences it without a check.
  std::shared_ptr<common::geodata::IPMatcher> matcher_;
  AsType as_;
};
Result<std::unique_ptr<IPMatcher>> NewIPMatcher(const std::vector<common::geodata::IPRule>& rules,
                                                IPMatcher::AsType as);

class DomainMatcher final : public Condition {
 public:
  explicit DomainMatcher(std::shared_ptr<common::geodata::DomainMatcher> m) : m_(std::move(m)) {}
  bool Apply(const Context& ctx) const override { return ApplyDomain(ctx.GetTargetDomain()); }
  bool ApplyDomain(const std::string& domain) const;

 private:
  std::shared_ptr<common::geodata::DomainMatcher> m_;
};

class ProcessNameMatcher final : public Condition {
 public:
  bool Apply(const Context& ctx) const override;

  // Filled by NewProcessNameMatcher, which keeps a trailing slash on each folder, a slash inside
  // each absolute path and no slash in a process name.
  std::vector<std::string> ProcessNames, AbsPaths, Folders;
  // Compared by process id, so it accepts this running process only, whereas a "korrin/" entry
  // compares the executable path and also accepts other processes started from the same file.
  bool MatchKorrinSelf = false;
};
std::unique_ptr<ProcessNameMatcher> NewProcessNameMatcher(const std::vector<std::string>& entries);

}  // namespace korrin::app::router

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/error_value.h"
#include "common/clock/clock.h"

namespace korrin::transport::internet {

namespace clock = common::clock;

// True when e, or a failure it lists (a retry keeps only their texts), is
// the process or the system out of descriptors (EMFILE, ENFILE).
bool OutOfDescriptors(const error& e);

// Counts flows refused for want of a descriptor and reports them once per
// burst: the first refusal arms a timer, which then logs
// "refused N flows: out of file descriptors" with those refused meanwhile.
// A shortage that lasts gives one line a period, whatever the flows.
class DescriptorRefusals {
 public:
  using Sink = std::function<void(const std::string& line)>;
  DescriptorRefusals(clock::Clock& clk, clock::Duration period, Sink sink);
  // Stops a pending report; its refusals are dropped.
  ~DescriptorRefusals();
  DescriptorRefusals(const DescriptorRefusals&) = delete;
  DescriptorRefusals& operator=(const DescriptorRefusals&) = delete;

  void Refused();

 private:
  void Report();

  clock::Clock& clock_;
  const clock::Duration period_;
  const Sink sink_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> armed_{false};
  std::atomic<clock::TimerHandle> timer_{};
};

// The process's one counter, on the system clock and the core's log.
DescriptorRefusals& FlowsRefusedForDescriptors();

}  // namespace korrin::transport::internet

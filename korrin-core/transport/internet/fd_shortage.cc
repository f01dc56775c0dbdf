#include "transport/internet/fd_shortage.h"

#include <cerrno>
#include <cstring>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

bool OutOfDescriptors(const error& e) {
  for (error x = e; x; x = x->Unwrap()) {
    const int n = ErrnoOf(x);
    if (n == EMFILE || n == ENFILE) return true;
  }
  if (!e) return false;
  const std::string text = e->Error();
  return text.find(std::strerror(EMFILE)) != std::string::npos ||
         text.find(std::strerror(ENFILE)) != std::string::npos;
}

DescriptorRefusals::DescriptorRefusals(clock::Clock& clk, clock::Duration period, Sink sink)
    : clock_(clk), period_(period), sink_(std::move(sink)) {}

DescriptorRefusals::~DescriptorRefusals() { clock_.Cancel(timer_.load(std::memory_order_acquire)); }

void DescriptorRefusals::Refused() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  if (armed_.exchange(true, std::memory_order_acq_rel)) return;
  clock::TimerHandle h = clock_.Arm(period_, [this] { Report(); });
  // A full timer table: the burst is reported now rather than never.
  if (!h) return Report();
  timer_.store(h, std::memory_order_release);
}

void DescriptorRefusals::Report() {
  // Disarmed first: a refusal from here on arms the next report, and one
  // counted before the exchange below is reported now (the next finds 0).
  armed_.store(false, std::memory_order_release);
  const std::uint64_t n = count_.exchange(0, std::memory_order_acq_rel);
  if (n == 0) return;
  sink_("refused " + std::to_string(n) + " flows: out of file descriptors");
}

DescriptorRefusals& FlowsRefusedForDescriptors() {
  // Never destroyed: a report may be due while the process exits.
  static DescriptorRefusals* const r = new DescriptorRefusals(
      clock::System(), std::chrono::seconds(1),
      [](const std::string& line) { errors::LogWarning(common::context::Background(), line); });
  return *r;
}

}  // namespace korrin::transport::internet

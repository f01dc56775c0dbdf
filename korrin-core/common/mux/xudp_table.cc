/*
 * Holds the process-wide records of UDP flows by global id and ends those parked too long. One
 * thread sweeps every kXUDPExpire under the lock that also guards each record's status and
 * deadline; a closing session sets both.
 */
#include "common/mux/xudp_table.h"

#include <vector>

#include "common/errors/errors.h"

namespace korrin::common::mux {

namespace {

std::string Hex(const mux::GlobalID& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::string GlobalIDText(const mux::GlobalID& id) { return Hex(id); }

void XUDP::Interrupt() {
  std::shared_ptr<Session> s = Mux;
  if (!s) return;
  if (auto* i = dynamic_cast<Interruptible*>(s->input.get())) i->Interrupt();
  // Interrupt is tried before Close, the reverse of CloseOutput: an expired flow is not left to
  // drain.
  if (auto* i = dynamic_cast<Interruptible*>(s->output.get())) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<Closable*>(s->output.get())) {
    (void)c->Close();
  }
}

XUDPTable& XUDPTable::Get() {
  static XUDPTable table;
  return table;
}

XUDPTable::XUDPTable() : sweeper_([this] { Loop(); }) {}

XUDPTable::~XUDPTable() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void XUDPTable::Loop() {
  tivane::platform::sync::MutexLock lock(mu_);
  while (!stop_) {
    if (stop_cv_.wait_for(lock, kXUDPExpire, [this]() REQUIRES(mu_) { return stop_; })) return;
    // Sweep takes mu_ itself.
    lock.unlock();
    Sweep(clock_->Now());
    lock.lock();
  }
}

void XUDPTable::Sweep(clock::TimePoint now) {
  std::vector<std::shared_ptr<XUDP>> gone;
  tivane::platform::sync::MutexLock lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    // Expiry waits for a sweep: with sweeps at seconds 60 and 120, a flow parked at second 10 has
    // Expire 70 and ends at 120.
    if (it->second->Status == XUDPStatus::Expiring && it->second->Expire < now) {
      it->second->Interrupt();
      errors::LogDebug(Context(), "XUDP del ", Hex(it->first));
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace korrin::common::mux

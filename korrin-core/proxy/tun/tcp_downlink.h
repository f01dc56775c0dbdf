#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/buf/multi_buffer.h"
#include "common/base/lifecycle.h"
#include "common/fiber/runtime.h"
#include "common/stats/counter.h"
#include "platform/sync/sync.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun {

// Downlink of a TCP flow: counts what reached the application.
// Closing it ends the application's stream with a FIN once everything written
// is out, as a socket's half close would; interrupting it (the far end failed)
// resets it.
//
// A bulk download's writes go through a fiber of their own on the next worker:
// the TUN write carries each batch through the kernel into the application's
// socket, and that work then runs beside the reading and decryption of the
// next batch instead of after it. A small write with nothing queued stays
// inline, so that a request's answer takes no extra hop.
class TCPDownlink final : public common::buf::Writer,
                          public common::Closable,
                          public common::Interruptible {
 public:
  // Writes of at least this many bytes start the pump.
  static constexpr std::int64_t kHandOff = 16 * 1024;
  // Bytes queued for the pump at most, besides the batch it is writing.
  static constexpr std::int64_t kMaxQueued = 256 * 1024;

  TCPDownlink(std::shared_ptr<FlowConn> w, std::shared_ptr<common::stats::Counter> c)
      : writer_(std::move(w)), counter_(std::move(c)) {}
  // Waits for the pump to write what it holds.
  ~TCPDownlink() override;
  TCPDownlink(const TCPDownlink&) = delete;
  TCPDownlink& operator=(const TCPDownlink&) = delete;

  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  error Close() override;
  void Interrupt() override;

  // Whether later writes go through the pump (tests).
  bool Pumping() const;

 private:
  void pump();
  // Lets the pump write all it holds and end; true once it has.
  void drain();
  void count(std::int64_t n) {
    if (counter_) counter_->Add(n);
  }

  std::shared_ptr<FlowConn> writer_;
  std::shared_ptr<common::stats::Counter> counter_;
  mutable tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar ready_, space_;
  common::buf::MultiBuffer queue_;  // guarded by mu_
  std::int64_t queued_ = 0;         // guarded by mu_
  // The pump waits for a batch / the writer for room: each side wakes the
  // other only when it waits.
  bool pump_idle_ = false;   // guarded by mu_
  bool writer_full_ = false;  // guarded by mu_
  bool closing_ = false;     // guarded by mu_
  // Set once a write failed or the flow was interrupted; every later write
  // returns it.
  error failed_;  // guarded by mu_
  // No fiber could be started for the pump: writes stay inline.
  bool no_pump_ = false;                 // guarded by mu_
  common::fiber::FiberHandle pump_;  // set under mu_, joined by drain
};

}  // namespace korrin::proxy::tun

/*
 * Sends a flow's answer bytes to its FlowConn, either inline in the caller or through a pump fiber
 * fed by a queue. A write of at least kHandOff bytes starts the pump, and from then on
 * WriteMultiBuffer queues and pump() writes, so the order is kept. Both sides share mu_, which is
 * let go around each call to writer_. A drain lets the queue run out, while Interrupt or a failed
 * write discards it.
 */
#include "proxy/tun/tcp_downlink.h"

#include <mutex>
#include <utility>

#include "common/base/error_value.h"

namespace korrin::proxy::tun {

namespace buf = common::buf;
namespace fiber = common::fiber;
namespace io = korrin::io;

TCPDownlink::~TCPDownlink() { drain(); }

bool TCPDownlink::Pumping() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(pump_);
}

error TCPDownlink::WriteMultiBuffer(buf::MultiBuffer mb) {
  const std::int64_t n = mb.Len();
  std::unique_lock lk(mu_);
  if (failed_ || closing_) {
    buf::ReleaseMulti(mb);
    return failed_ ? failed_ : io::ErrClosedPipe();
  }
  if (!pump_ && (no_pump_ || n < kHandOff)) {
    lk.unlock();
    if (error e = writer_->WriteMultiBuffer(std::move(mb))) return e;
    count(n);
    return nullptr;
  }
  if (!pump_) {
    fiber::Runtime* rt = fiber::CurrentRuntime();
    Result<fiber::FiberHandle> started =
        rt != nullptr && rt->Workers() > 1 ? rt->SpawnBeside([this] { pump(); })
                                           : Result<fiber::FiberHandle>(fiber::ErrStopping());
    if (!started.ok()) {
      // The flow goes on as it would without the pump.
      no_pump_ = true;
      lk.unlock();
      if (error e = writer_->WriteMultiBuffer(std::move(mb))) return e;
      count(n);
      return nullptr;
    }
    // The pump's first step is to take mu_, which is held here, so it sees nothing before pump_ is
    // set.
    pump_ = *started;
  }
  // Room is checked before the batch is added: with 250 KiB queued, a 64 KiB batch still goes in
  // whole and makes 314 KiB.
  while (!failed_ && !closing_ && queued_ >= kMaxQueued) {
    writer_full_ = true;
    space_.wait(lk);
    writer_full_ = false;
  }
  // A close meanwhile may have let the pump end: nothing would take this.
  if (failed_ || closing_) {
    buf::ReleaseMulti(mb);
    return failed_ ? failed_ : io::ErrClosedPipe();
  }
  for (auto& b : mb) queue_.push_back(std::move(b));
  mb.clear();
  queued_ += n;
  if (pump_idle_) ready_.notify_one();
  return nullptr;
}

void TCPDownlink::pump() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!failed_ && !closing_ && queue_.empty()) {
      pump_idle_ = true;
      ready_.wait(lk);
      pump_idle_ = false;
    }
    // Closing alone does not end the loop: batches queued before it are still written.
    if (failed_ || queue_.empty()) break;
    buf::MultiBuffer batch = std::move(queue_);
    queue_ = buf::MultiBuffer();
    const std::int64_t n = queued_;
    queued_ = 0;
    if (writer_full_) space_.notify_one();
    lk.unlock();
    error e = writer_->WriteMultiBuffer(std::move(batch));
    if (!e) count(n);
    lk.lock();
    if (e && !failed_) failed_ = e;
  }
  buf::ReleaseMulti(queue_);
  queued_ = 0;
  space_.notify_all();
}

void TCPDownlink::drain() {
  fiber::FiberHandle pump;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    // Joined after the lock is released, since the pump needs mu_ to finish.
    pump = pump_;
    if (pump_idle_) ready_.notify_one();
    if (writer_full_) space_.notify_all();
  }
  if (pump) pump.Join();
}

error TCPDownlink::Close() {
  drain();
  return writer_->CloseWrite();
}

void TCPDownlink::Interrupt() {
  {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = io::ErrClosedPipe();
    ready_.notify_all();
    space_.notify_all();
  }
  // Ends a write of the pump's that waits for the window.
  (void)writer_->Reset();
}

}  // namespace korrin::proxy::tun

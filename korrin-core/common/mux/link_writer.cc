/*
 * Merges the writes of many tasks into one writer at a time on the inner writer. Each task appends
 * to queued_ under mu_, and whoever finds flushing_ unset writes batches with the lock released
 * until the queue is empty. The first error stays in err_ and ends all later writes.
 */
#include "common/mux/link_writer.h"

#include "common/io/io.h"

namespace korrin::common::mux {

error LinkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  tivane::platform::sync::MutexLock lock(mu_);
  // Room is tested before the append, so the queue may pass the limit: with a limit of 100 and 99
  // queued, a write of 50 still enters.
  room_.wait(lock, [&]() REQUIRES(mu_) { return err_ || queued_.Len() < limit_; });
  if (err_) {
    error e = err_;
    lock.unlock();
    buf::ReleaseMulti(mb);
    return e;
  }
  buf::MergeMulti(queued_, mb);
  // Null here means queued, not written; a failure of that batch shows up in later writes.
  if (flushing_) return nullptr;  // the task writing now takes it along
  flushing_ = true;
  while (!queued_.IsEmpty() && !err_) {
    buf::MultiBuffer batch = std::move(queued_);
    queued_ = buf::MultiBuffer();
    room_.notify_all();
    lock.unlock();
    error e = inner_->WriteMultiBuffer(std::move(batch));
    lock.lock();
    if (e && !err_) err_ = e;
  }
  flushing_ = false;
  if (!err_) return nullptr;
  buf::MultiBuffer dropped = std::move(queued_);
  queued_ = buf::MultiBuffer();
  error e = err_;
  lock.unlock();
  room_.notify_all();
  buf::ReleaseMulti(dropped);
  return e;
}

void LinkWriter::fail(error e) {
  buf::MultiBuffer dropped;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (!err_) err_ = std::move(e);
    // A flusher owns nothing queued after its batch; drop it here.
    if (!flushing_) {
      dropped = std::move(queued_);
      queued_ = buf::MultiBuffer();
    }
  }
  room_.notify_all();
  buf::ReleaseMulti(dropped);
}

error LinkWriter::Close() {
  // Failing first wakes the writers waiting for room before the inner writer is closed.
  fail(io::ErrClosedPipe());
  if (auto* c = dynamic_cast<Closable*>(inner_.get())) return c->Close();
  if (auto* i = dynamic_cast<Interruptible*>(inner_.get())) i->Interrupt();
  return nullptr;
}

void LinkWriter::Interrupt() {
  fail(io::ErrClosedPipe());
  if (auto* i = dynamic_cast<Interruptible*>(inner_.get())) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<Closable*>(inner_.get())) {
    (void)c->Close();
  }
}

}  // namespace korrin::common::mux

#include "transport/pipe/pipe.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/signal/done/done.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::transport::pipe {

using common::buf::MultiBuffer;
using common::buf::ReadResult;
namespace signal = common::signal;

namespace {

// The pipe's error queue of capacity 1. Selectable by any number of readers:
// it stays passable while it holds an error, and Take decides who gets it.
class ErrorSlot final : public signal::Waitable {
 public:
  bool TryTake() override {
    tivane::platform::sync::MutexLock lock(mu_);
    return err_ != nullptr;
  }

  error Take() {
    error e;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      e = std::move(err_);
      err_ = nullptr;
    }
    if (e) room_.Signal();
    return e;
  }

  void Put(error e) {
    for (;;) {
      {
        tivane::platform::sync::MutexLock lock(mu_);
        if (!err_) {
          err_ = std::move(e);
          break;
        }
      }
      signal::Wait(room_);
    }
    WakeWaiters();
  }

 private:
  tivane::platform::sync::Mutex mu_;
  error err_ GUARDED_BY(mu_);
  signal::Notifier room_;
};

enum class State : std::uint8_t { open, closed, interrupted };

}  // namespace

class Pipe {
 public:
  explicit Pipe(const PipeOption& o) : reader_(this), writer_(this), option_(o) {}

  ReadResult Read();
  ReadResult ReadTimeout(common::clock::Duration d);
  error Write(MultiBuffer mb);
  void Close();
  void Interrupt();
  std::int32_t Len();
  void ReturnAnError(error e) { errors_.Put(std::move(e)); }
  error Recover() { return errors_.Take(); }

  Reader reader_;
  Writer writer_;

 private:
  enum class Admit { ok, full, refused };

  bool TryRead(ReadResult& out);

  tivane::platform::sync::Mutex mu_;
  MultiBuffer data_ GUARDED_BY(mu_);
  std::int64_t held_ GUARDED_BY(mu_) = 0;  // bytes in data_
  State state_ GUARDED_BY(mu_) = State::open;
  signal::Notifier readSignal_;   // raised after a write
  signal::Notifier writeSignal_;  // raised after a read
  signal::done::Instance done_;   // raised by the first close or interrupt
  ErrorSlot errors_;
  const PipeOption option_;
};

// Takes everything held, or the reason why not; false while open and empty.
bool Pipe::TryRead(ReadResult& out) {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (state_ == State::interrupted) {
      out.err = ErrPipeClosed();
    } else if (held_ > 0) {
      out.mb = std::move(data_);
      held_ = 0;
    } else if (state_ == State::closed) {
      out.err = io::ErrEOF();
    } else {
      return false;
    }
  }
  writeSignal_.Signal();
  return true;
}

ReadResult Pipe::Read() {
  ReadResult out;
  while (!TryRead(out)) {
    // Wakes are hints; TryRead checks again.
    if (signal::Select({&errors_, &done_, &readSignal_}) == 0) {
      if (error e = errors_.Take()) {
        out.err = std::move(e);
        break;
      }
    }
  }
  return out;
}

ReadResult Pipe::ReadTimeout(common::clock::Duration d) {
  ReadResult out;
  signal::done::Instance expired;
  std::unique_ptr<common::clock::Timer> timer;
  while (!TryRead(out)) {
    // Started at the first wait: a read that finds data needs no timer.
    if (!timer) timer = option_.clock->AfterFunc(d, [&expired] { expired.Close(); });
    if (signal::Select({&readSignal_, &done_, &expired}) == 2) {
      out.err = common::buf::ErrIOTimeout();
      break;
    }
  }
  // Stop waits for a callback that is running, so expired may go after it.
  if (timer) timer->Stop();
  return out;
}

error Pipe::Write(MultiBuffer mb) {
  std::int64_t n = mb.Len();
  if (n == 0) return nullptr;  // nothing to hand over; wakes nobody
  bool waited = false;
  for (;;) {
    Admit admit;
    bool room_left = false;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      if (state_ != State::open) {
        admit = Admit::refused;
      } else if (option_.limit >= 0 && held_ > option_.limit) {
        admit = Admit::full;
      } else {
        common::buf::MergeMulti(data_, mb);
        held_ += n;
        admit = Admit::ok;
        room_left = option_.limit < 0 || held_ <= option_.limit;
      }
    }
    switch (admit) {
      case Admit::ok:
        readSignal_.Signal();
        // One read wakes one waiting writer; pass the wake on while there is
        // room, so that other waiting writers get to check too.
        if (waited && room_left) writeSignal_.Signal();
        return nullptr;
      case Admit::full:
        if (option_.discardOverflow) return nullptr;  // mb released here
        if (signal::Select({&writeSignal_, &done_}) == 1) return ErrPipeClosed();
        waited = true;
        break;
      case Admit::refused:
        readSignal_.Signal();
        return ErrPipeClosed();
    }
  }
}

void Pipe::Close() {
  bool raise = false;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (state_ == State::open) {
      state_ = State::closed;
      raise = true;
    }
  }
  if (raise) done_.Close();
}

void Pipe::Interrupt() {
  MultiBuffer dropped;  // released after the lock is let go
  bool raise = false;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (held_ > 0) {
      dropped = std::move(data_);
      held_ = 0;
      if (state_ == State::closed) state_ = State::interrupted;
    }
    if (state_ == State::open) {
      state_ = State::interrupted;
      raise = true;
    }
  }
  if (raise) done_.Close();
}

std::int32_t Pipe::Len() {
  tivane::platform::sync::MutexLock lock(mu_);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(held_, std::numeric_limits<std::int32_t>::max()));
}

ReadResult Reader::ReadMultiBuffer() { return p_->Read(); }
ReadResult Reader::ReadMultiBufferTimeout(common::clock::Duration timeout) {
  return p_->ReadTimeout(timeout);
}
void Reader::Interrupt() { p_->Interrupt(); }
void Reader::ReturnAnError(error err) { p_->ReturnAnError(std::move(err)); }
error Reader::Recover() { return p_->Recover(); }

error Writer::WriteMultiBuffer(MultiBuffer mb) { return p_->Write(std::move(mb)); }
error Writer::Close() {
  p_->Close();
  return nullptr;
}
void Writer::Interrupt() { p_->Interrupt(); }
std::int32_t Writer::Len() { return p_->Len(); }

const error& ErrPipeClosed() { return io::ErrClosedPipe(); }

Option WithoutSizeLimit() {
  return [](PipeOption& o) { o.limit = -1; };
}
Option WithSizeLimit(std::int32_t limit) {
  return [limit](PipeOption& o) { o.limit = limit; };
}
Option DiscardOverflow() {
  return [](PipeOption& o) { o.discardOverflow = true; };
}
Option WithClock(common::clock::Clock& clock) {
  return [&clock](PipeOption& o) { o.clock = &clock; };
}

std::vector<Option> OptionsForBufferSize(std::int32_t per_connection) {
  if (per_connection < 0) return {WithoutSizeLimit()};
  return {WithSizeLimit(per_connection)};
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(
    const std::vector<Option>& options) {
  PipeOption o;
  for (const auto& opt : options) opt(o);
  auto p = std::make_shared<Pipe>(o);
  // Both ends live inside the pipe and share its one allocation.
  return {std::shared_ptr<Reader>(p, &p->reader_), std::shared_ptr<Writer>(p, &p->writer_)};
}

}  // namespace korrin::transport::pipe

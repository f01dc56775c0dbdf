/*
 * Bounds the wait of a reader that may block for as long as it likes. A timed read goes straight
 * to a reader that can bound its own waits; otherwise it runs on a task while the caller waits for
 * either the result or a timer. done_ marks that a read is pending, and both kinds of read check
 * it first, so the inner reader is not entered twice at once.
 */
#include "common/buf/timeout_reader.h"

#include <system_error>

#include "common/signal/waitable.h"
#include "common/task/task.h"

namespace korrin::common::buf {

TimeoutWrapperReader::TimeoutWrapperReader(std::shared_ptr<buf::Reader> reader,
                                           std::shared_ptr<common::stats::Counter> counter,
                                           clock::Clock& clk)
    : reader_(std::move(reader)),
      counter_(std::move(counter)),
      clock_(clk),
      deadline_(&clk == &clock::System() ? dynamic_cast<DeadlineReader*>(reader_.get()) : nullptr) {
}

TimeoutWrapperReader::~TimeoutWrapperReader() = default;

void TimeoutWrapperReader::Count(const ReadResult& r) {
  if (counter_) counter_->Add(r.mb.Len());
}

ReadResult TimeoutWrapperReader::Collect() {
  // The join must come before pending_ is moved out, and done_ may only go once the thread that
  // raises it has ended.
  task_.join();  // done_ is raised: the thread is at its end
  done_.reset();
  ReadResult r = std::move(pending_);
  pending_ = ReadResult{};
  Count(r);
  return r;
}

ReadResult TimeoutWrapperReader::ReadMultiBuffer() {
  if (done_) {
    signal::Wait(*done_);
    return Collect();
  }
  ReadResult r = reader_->ReadMultiBuffer();
  Count(r);
  return r;
}

ReadResult TimeoutWrapperReader::ReadMultiBufferTimeout(clock::Duration timeout) {
  // A pending read rules out this shortcut: its result has to be collected first.
  if (!done_ && deadline_ != nullptr) {
    ReadResult r = deadline_->ReadMultiBufferWithin(timeout);
    Count(r);
    return r;
  }
  if (!done_) {
    done_ = std::make_unique<signal::done::Instance>();
    try {
      task_ = task::Owned([this, done = done_.get()] {
        // pending_ is filled before done is raised, because whoever sees done raised takes the
        // result.
        pending_ = reader_->ReadMultiBuffer();
        done->Close();
      });
    } catch (const std::system_error&) {
      done_.reset();  // no read is pending: the next read goes straight to the reader
      return {{}, task::ErrNoTask()};
    }
  }
  if (done_->Done()) return Collect();  // finished already: no timer needed
  signal::done::Instance expired;
  auto timer = clock_.AfterFunc(timeout, [&expired] { expired.Close(); });
  std::size_t which = signal::Select({done_.get(), &expired});
  timer->Stop();  // waits for a running callback, so expired may go after it
  // On expiry done_ stays set, which is what makes the next read collect this one.
  if (which == 1) return {};
  return Collect();
}

std::int64_t TimeoutWrapperReader::Add(std::int64_t delta) {
  return counter_ ? counter_->Add(delta) : 0;
}
std::int64_t TimeoutWrapperReader::Set(std::int64_t v) { return counter_ ? counter_->Set(v) : 0; }
std::int64_t TimeoutWrapperReader::Value() { return counter_ ? counter_->Value() : 0; }

}  // namespace korrin::common::buf

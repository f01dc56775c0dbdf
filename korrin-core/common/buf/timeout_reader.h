#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/signal/done/done.h"
#include "common/stats/counter.h"
#include "common/task/owned.h"

namespace korrin::common::buf {

// Gives timed reads to any Reader. A timed read that runs out of time returns
// no list and no error and leaves its read pending on a thread of its own; the
// next read of either kind collects that result, so nothing is lost and reads
// never overlap. Bytes collected are added to the counter when one is set.
// Serves one caller at a time. Destroying the wrapper waits for a pending
// read: end the inner reader first (interrupt or close it) when one may be
// blocked; a result nobody collected is released.
class TimeoutWrapperReader final : public TimeoutReader, public DeadlineReader {
 public:
  explicit TimeoutWrapperReader(std::shared_ptr<buf::Reader> reader,
                                std::shared_ptr<common::stats::Counter> counter = nullptr,
                                clock::Clock& clk = clock::System());
  ~TimeoutWrapperReader() override;

  ReadResult ReadMultiBuffer() override;
  ReadResult ReadMultiBufferTimeout(clock::Duration timeout) override;
  // A wrapper around a wrapper (the dispatcher's around an inbound's) passes
  // its timed reads down, so that neither starts a task for a reader that
  // bounds its own waits.
  ReadResult ReadMultiBufferWithin(clock::Duration timeout) override {
    return ReadMultiBufferTimeout(timeout);
  }

  // The counter's operations; 0 without a counter.
  std::int64_t Add(std::int64_t delta);
  std::int64_t Set(std::int64_t v);
  std::int64_t Value();

  const std::shared_ptr<buf::Reader>& reader() const { return reader_; }

 private:
  ReadResult Collect();
  void Count(const ReadResult& r);

  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<common::stats::Counter> counter_;
  clock::Clock& clock_;
  DeadlineReader* deadline_;  // reader_ itself when it bounds its own waits on the system clock
  // The pending read: its thread fills pending_, then raises done_. Null when
  // no read is pending.
  std::unique_ptr<signal::done::Instance> done_;
  ReadResult pending_;
  task::Owned task_;  // last: joined before the rest goes
};

}  // namespace korrin::common::buf

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/io/io.h"
#include "common/signal/activity_updater.h"
#include "common/stats/counter.h"

namespace korrin::common::buf {

// Called with every non-empty MultiBuffer the copy loop reads, before it is written.
using DataHandler = std::function<void(const MultiBuffer&)>;

struct CopyHandler {
  std::vector<DataHandler> onData;
};

// An action applied to the copy loop's handler before the loop starts.
using CopyOption = std::function<void(CopyHandler&)>;

struct SizeCounter {
  std::int64_t Size = 0;
};

// Each non-empty MultiBuffer calls updater.Update(). The updater must outlive the copy.
CopyOption UpdateActivity(signal::ActivityUpdater& updater);
// Adds each MultiBuffer's Len to counter->Size. The counter must outlive the copy.
CopyOption CountSize(SizeCounter* counter);
// Adds each MultiBuffer's Len to the counter; a null counter adds nothing.
CopyOption AddToStatCounter(std::shared_ptr<common::stats::Counter> counter);

// Moves MultiBuffers from reader to writer until one of them fails. Returns no
// error when the reader ended with end of stream (data that came with it is
// written first); otherwise the failure wrapped so that IsWriteError tells a
// write failure from a read failure (the text and Cause are the inner
// error's). Options run in order. Copy never closes or interrupts either side.
error Copy(Reader& reader, Writer& writer, const std::vector<CopyOption>& options = {});

// True exactly for the wrapper Copy puts around a write failure.
bool IsWriteError(const error& err);

// One timed read and, when it brought data without error, one write.
// ErrNotATimeoutReader, reading nothing, for a reader without timed reads.
error CopyOnceTimeout(Reader& reader, Writer& writer, clock::Duration timeout);

// Writes until every byte is taken or a write fails; the bytes taken are added
// to the counter (when given) in both cases.
error WriteAllBytes(io::Writer& w, std::span<const std::uint8_t> payload,
                    common::stats::Counter* counter = nullptr);

}  // namespace korrin::common::buf

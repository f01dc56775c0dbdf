#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/common.h"
#include "common/context/context.h"

namespace korrin::transport::pipe {

struct PipeOption {
  std::int32_t limit = -1;  // bytes; negative: no limit
  bool discardOverflow = false;
  common::clock::Clock* clock = &common::clock::System();  // for timed reads
};

// An action applied to the options of a new pipe, in order.
using Option = std::function<void(PipeOption&)>;

Option WithoutSizeLimit();
// A writer waits while the pipe holds more than limit bytes. A write into a
// pipe holding at most limit is taken whole, so the pipe may then hold more.
Option WithSizeLimit(std::int32_t limit);
// A write into a full pipe is dropped (the data is lost) instead of waiting.
Option DiscardOverflow();
// The clock of timed reads, for tests.
Option WithClock(common::clock::Clock& clock);

// The size limit a caller's buffer policy gives per connection: one option,
// no limit for a negative size. The pipe reads no policy of its own.
std::vector<Option> OptionsForBufferSize(std::int32_t per_connection);

// "io: read/write on closed pipe": writes into a closed or interrupted pipe,
// reads from an interrupted one. Compared by identity.
const error& ErrPipeClosed();

class Pipe;

// The reading end. Reads hand over everything held, in write order, in one
// list; a closed pipe is drained first, then gives ErrEOF.
class Reader final : public common::buf::TimeoutReader, public common::Interruptible {
 public:
  // Blocks until data, an error from ReturnAnError, the close or the interrupt.
  common::buf::ReadResult ReadMultiBuffer() override;
  // As ReadMultiBuffer, but no list and ErrIOTimeout after the timeout.
  // Errors from ReturnAnError are left for ReadMultiBuffer.
  common::buf::ReadResult ReadMultiBufferTimeout(common::clock::Duration timeout) override;
  // Drops what is held and ends the pipe for both ends.
  void Interrupt() override;
  // Hands an error to a blocked ReadMultiBuffer; waits while one is waiting already.
  void ReturnAnError(error err);
  // Takes the error waiting from ReturnAnError, if any, without waiting.
  error Recover();

 private:
  friend class Pipe;
  explicit Reader(Pipe* p) : p_(p) {}
  Pipe* p_;
};

// The writing end. A write takes the list whatever happens: a refused list is
// released. Writes into a full pipe wait for a read, the close or the interrupt.
class Writer final : public common::buf::Writer,
                     public common::Closable,
                     public common::Interruptible {
 public:
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // Ends writing; what is held stays readable. Always succeeds.
  error Close() override;
  void Interrupt() override;
  // Bytes held.
  std::int32_t Len();

 private:
  friend class Pipe;
  explicit Writer(Pipe* p) : p_(p) {}
  Pipe* p_;
};

// A new open pipe. The two ends share it; it is freed, releasing what it
// holds, when neither end is held any more. Any number of threads may use
// either end at once.
std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(
    const std::vector<Option>& options = {});

}  // namespace korrin::transport::pipe

#pragma once

#include "common/base/error_value.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"

namespace korrin::common::buf {

// Yields one MultiBuffer per call. The list returned belongs to the caller,
// also when it comes with an error (bytes read before a failure come with it).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult ReadMultiBuffer() = 0;
};

// Consumes one MultiBuffer per call. The list belongs to the writer from the
// call on, whether the write succeeds or fails: the writer releases what it
// does not pass on, an empty list included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual error WriteMultiBuffer(MultiBuffer mb) = 0;
};

// A reader whose reads can give up after a time; a read that ran out of time
// returns no list, with ErrIOTimeout or, for some readers, no error.
class TimeoutReader : public Reader {
 public:
  virtual ReadResult ReadMultiBufferTimeout(clock::Duration timeout) = 0;
};

// A reader that bounds a read's wait on its own, with no task of its own:
// TimeoutWrapperReader uses it instead of a task per pending read, so that an
// idle flow waits with one task, not two.
class DeadlineReader {
 public:
  virtual ~DeadlineReader() = default;
  // As ReadMultiBuffer, or no list and no error once the timeout has passed.
  virtual ReadResult ReadMultiBufferWithin(clock::Duration timeout) = 0;
};

// "not a TimeoutReader" and "IO timeout": one value each, compared by identity.
const error& ErrNotATimeoutReader();
const error& ErrIOTimeout();

}  // namespace korrin::common::buf

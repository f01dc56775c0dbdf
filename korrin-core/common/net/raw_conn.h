#pragma once

#include <functional>

#include "common/base/error_value.h"

namespace korrin::common::net {

// Access to the descriptor of a socket connection, for system calls the
// connection itself does not offer (vectored reads, splice, socket options).
// The descriptor is non-blocking; every call below runs while the connection
// is guaranteed open, so the descriptor cannot be closed (and its number
// reused) under f.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs f once on the descriptor.
  virtual error Control(const std::function<void(int fd)>& f) = 0;
  // Calls f until it returns true ("done"); when it returns false (the call
  // would block), waits until the descriptor is readable, honouring the read
  // deadline (ErrDeadline) and Close (ErrClosed).
  virtual error Read(const std::function<bool(int fd)>& f) = 0;
  // The same for writability and the write deadline.
  virtual error Write(const std::function<bool(int fd)>& f) = 0;
  // A stream's reader tells that its last read got less than it asked for,
  // so the socket is empty: the next Read may wait before it calls f.
  virtual void ReadDrained() {}
  // With no call waiting on the descriptor: the next wait registers it
  // with the calling task's worker, for a connection handed to a task there.
  virtual void Rehome() {}
};

// The access to a socket that is still being set up by one thread (dialer
// and listener controllers run on it); Read and Write wait without deadlines.
class FdRawConn final : public RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  error Control(const std::function<void(int fd)>& f) override;
  error Read(const std::function<bool(int fd)>& f) override;
  error Write(const std::function<bool(int fd)>& f) override;

 private:
  int fd_;
};

// A connection with a descriptor offers its RawConn; others do not implement this.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  // Valid while the connection object lives.
  virtual RawConn& Raw() = 0;
};

}  // namespace korrin::common::net

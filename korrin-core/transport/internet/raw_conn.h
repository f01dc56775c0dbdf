#pragma once

#include <functional>

#include "common/errors/error_value.h"

namespace korrin::transport::internet {

// Access to the descriptor under a connection, for the few callers that need
// system calls of their own (socket options, vectored reads, splicing).
// Each function runs while the connection is guaranteed open: Close waits to
// release the descriptor until it has returned. After Close they fail with
// ErrClosed and do not run fn. fn must not keep the descriptor.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual error Control(const std::function<void(int fd)>& fn) = 0;
  // Calls fn until it returns true, waiting for the descriptor to become
  // readable after each false; a read deadline or Close ends the wait with
  // ErrDeadline or ErrClosed, as for Read.
  virtual error Read(const std::function<bool(int fd)>& fn) = 0;
  // The same for writability and the write deadline.
  virtual error Write(const std::function<bool(int fd)>& fn) = 0;
};

// The access to a socket that is still being set up by one thread (dialer
// and listener controllers run on it); Read and Write wait without deadlines.
class FdRawConn final : public RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  error Control(const std::function<void(int fd)>& fn) override;
  error Read(const std::function<bool(int fd)>& fn) override;
  error Write(const std::function<bool(int fd)>& fn) override;

 private:
  int fd_;
};

// Implemented by connections and listeners that sit on a descriptor, and by
// wrappers that pass it through.
class HasRawConn {
 public:
  virtual ~HasRawConn() = default;
  virtual RawConn& SyscallConn() = 0;
};

// The raw access of an object, or null when it sits on no descriptor.
template <class T>
RawConn* SyscallConnOf(T& obj) {
  auto* h = dynamic_cast<HasRawConn*>(&obj);
  return h ? &h->SyscallConn() : nullptr;
}

}  // namespace korrin::transport::internet

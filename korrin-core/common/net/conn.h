#pragma once

#include <memory>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/io/io.h"
#include "common/net/socket_addr.h"

namespace korrin::common::net {

// A stream connection: the interface every transport connection implements
// (sockets, TLS, REALITY, in-memory links). One reader thread, one writer
// thread and a closer may use it at once. Close wakes a blocked Read or Write,
// which then return an error; the descriptor (if any) is released only after
// every call inside it has left. Deadlines are steady-clock points;
// TimePoint{} clears one; a call past its deadline fails with ErrDeadline().
class Conn : public io::Reader, public io::Writer {
 public:
  virtual error Close() = 0;
  virtual SocketAddr LocalAddr() const = 0;
  virtual SocketAddr RemoteAddr() const = 0;
  virtual error SetDeadline(clock::TimePoint t) = 0;
  virtual error SetReadDeadline(clock::TimePoint t) = 0;
  virtual error SetWriteDeadline(clock::TimePoint t) = 0;
};

// The ends a TCP stream has besides its close, for connections that carry
// one: the write side alone (the peer reads the end of the stream while this
// side goes on reading) and an abortive close (the peer sees a reset, not an
// end of stream). Wrappers pass both on to the stream under them.
class HalfClosable {
 public:
  virtual ~HalfClosable() = default;
  virtual error CloseWrite() = 0;
  virtual error Reset() = 0;
};

// Connections that can wait for their next bytes without reading them, so
// that a reader of a quiet stream parks with few frames on its stack (a TLS
// stream's read parks under its record code).
class ReadWaitable {
 public:
  virtual ~ReadWaitable() = default;
  virtual error WaitReadable() = 0;
};

// WaitReadable where the connection has it; else nothing, and the next read
// waits. Errors are left for that read.
void WaitReadable(Conn* c);
// CloseWrite where the connection has it; else nothing, and the peer learns
// of the end only at the close.
error CloseWrite(Conn* c);
// Reset where the connection has it, else Close.
error Reset(Conn* c);

// "i/o timeout": a read or write that passed its deadline; compared by identity.
const error& ErrDeadline();  // code kTimeout
// "use of closed network connection": a call on (or woken by) a closed connection.
const error& ErrClosed();  // code kClosed

}  // namespace korrin::common::net

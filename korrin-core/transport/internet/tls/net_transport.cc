#include "transport/internet/tls/net_transport.h"

#include <sys/socket.h>

#include "common/errors/errors.h"
#include "common/net/raw_conn.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_conn.h"

namespace korrin::transport::internet::tls {

using ptls::Code;

ptls::Error NetTransport::Failure(const error& e) const {
  if (shut() || Is(e, common::net::ErrClosed())) return ptls::Error(Code::kClosed, "the connection is closed");
  if (Is(e, common::net::ErrDeadline())) return ptls::Error(Code::kTimeout, "i/o timeout");
  return ptls::Error(Code::kIo, e->Error());
}

ptls::Result<size_t> NetTransport::Read(std::span<uint8_t> out) {
  if (shut()) return ptls::Error(Code::kClosed, "the connection is closed");
  io::IOResult r = conn_->Read(out);
  if (r.n > 0) return r.n;
  if (Is(r.err, io::ErrEOF()) && !shut()) return size_t{0};
  return Failure(r.err ? r.err : io::ErrEOF());
}

ptls::Status NetTransport::Write(std::span<const uint8_t> data) {
  if (shut()) return ptls::Error(Code::kClosed, "the connection is closed");
  io::IOResult r = conn_->Write(data);
  if (!r.err) return ptls::Ok();
  return Failure(r.err);
}

void NetTransport::SetDeadline(ptls::Deadline deadline) {
  (void)conn_->SetDeadline(deadline ? *deadline : common::clock::TimePoint{});
}

bool ShutdownSocket(common::net::Conn& conn) {
  auto down = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  if (RawConn* raw = SyscallConnOf(conn)) return !raw->Control(down);
  if (auto* s = dynamic_cast<common::net::SyscallConn*>(&conn)) return !s->Raw().Control(down);
  return false;
}

void NetTransport::Shutdown() {
  if (shut_.exchange(true)) return;
  if (!ShutdownSocket(*conn_)) {
    // No descriptor to shut down: a deadline in the past wakes the calls.
    (void)conn_->SetDeadline(common::clock::TimePoint{} + std::chrono::nanoseconds(1));
  }
}

ptls::Status NetTransport::CloseWrite() {
  if (auto* s = dynamic_cast<SocketConn*>(conn_.get())) {
    if (error e = s->CloseWrite()) return ptls::Error(Code::kIo, e->Error());
    return ptls::Ok();
  }
  return ptls::Error(Code::kUnsupported, "the connection has no half close");
}

error FromTLS(const ptls::Error& e) {
  switch (e.code()) {
    case Code::kOk:
      return nullptr;
    case Code::kEof:
      return io::ErrEOF();
    case Code::kTimeout:
      return common::net::ErrDeadline();
    case Code::kClosed:
      return common::net::ErrClosed();
    default:
      return common::errors::New("tls: ", e.message());
  }
}

}  // namespace korrin::transport::internet::tls

#include "transport/internet/tls/net_transport.h"

#include <sys/socket.h>

#include <cerrno>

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

ptls::Status NetTransport::WaitReadable() {
  if (shut()) return ptls::Error(Code::kClosed, "the connection is closed");
  // Only a plain socket: a wrapper may hold bytes it read ahead (a PROXY
  // header's tail) while its descriptor is quiet.
  auto* socket = dynamic_cast<SocketConn*>(conn_.get());
  if (socket == nullptr) return ptls::Ok();
  if (error e = socket->WaitReadable()) return Failure(e);
  return ptls::Ok();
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
  // A wrapper may offer raw access over no descriptor; only a shutdown that
  // took effect counts, else the caller falls back on a deadline.
  bool done = false;
  auto down = [&done](int fd) { done = fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0; };
  if (RawConn* raw = SyscallConnOf(conn)) return !raw->Control(down) && done;
  if (auto* s = dynamic_cast<common::net::SyscallConn*>(&conn)) return !s->Raw().Control(down) && done;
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
  if (auto* s = dynamic_cast<common::net::HalfClosable*>(conn_.get())) {
    if (error e = s->CloseWrite()) return ptls::Error(Code::kIo, e->Error());
    return ptls::Ok();
  }
  return ptls::Error(Code::kUnsupported, "the connection has no half close");
}

ErrorCode CodeOfTLS(Code code) {
  switch (code) {
    case Code::kOk:
      return ErrorCode::kNone;
    case Code::kEof:
      return ErrorCode::kEof;
    case Code::kIo:
      return ErrorCode::kTlsIo;
    case Code::kTimeout:
      return ErrorCode::kTimeout;
    case Code::kCancelled:
      return ErrorCode::kTlsCancelled;
    case Code::kClosed:
      return ErrorCode::kClosed;
    case Code::kDecode:
      return ErrorCode::kTlsDecode;
    case Code::kUnexpectedMessage:
      return ErrorCode::kTlsUnexpectedMessage;
    case Code::kBadRecordMac:
      return ErrorCode::kTlsBadRecordMac;
    case Code::kRecordOverflow:
      return ErrorCode::kTlsRecordOverflow;
    case Code::kIllegalParameter:
      return ErrorCode::kTlsIllegalParameter;
    case Code::kHandshakeFailure:
      return ErrorCode::kTlsHandshakeFailure;
    case Code::kProtocolVersion:
      return ErrorCode::kTlsProtocolVersion;
    case Code::kPeerAlert:
      return ErrorCode::kTlsPeerAlert;
    case Code::kUntrustedChain:
      return ErrorCode::kTlsUntrustedChain;
    case Code::kNameMismatch:
      return ErrorCode::kTlsNameMismatch;
    case Code::kCertificateExpired:
      return ErrorCode::kTlsCertificateExpired;
    case Code::kPinMismatch:
      return ErrorCode::kTlsPinMismatch;
    case Code::kBadCertificate:
      return ErrorCode::kTlsBadCertificate;
    case Code::kBadSignature:
      return ErrorCode::kTlsBadSignature;
    case Code::kBadFinished:
      return ErrorCode::kTlsBadFinished;
    case Code::kUnsupported:
      return ErrorCode::kTlsUnsupported;
    case Code::kConfig:
      return ErrorCode::kTlsConfig;
    case Code::kInternal:
    case Code::kWouldBlock:  // QUIC only; never over a stream
      return ErrorCode::kTlsInternal;
    case Code::kEchRejected:
      return ErrorCode::kTlsEchRejected;
  }
  return ErrorCode::kTlsInternal;
}

error FromTLS(const ptls::Error& e, std::string_view prefix, common::errors::SourceLoc loc) {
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
      break;
  }
  std::vector<common::serial::AnyValue> parts;
  if (!prefix.empty()) parts.emplace_back(std::string(prefix));
  parts.emplace_back(e.message());
  return std::make_shared<common::errors::Error>(std::move(parts), loc.file_name())
      ->WithCode(CodeOfTLS(e.code()));
}

}  // namespace korrin::transport::internet::tls

/*
 * Runs the platform TLS library over a core connection by forwarding each Transport call to conn_
 * and translating the outcome. Read and Write give deadline and closed errors codes of their own,
 * so the TLS side can tell them from other failures, which become kIo. FromTls goes the other way
 * and keeps only the message, not the code.
 */
#include "transport/internet/reality/conn_transport.h"

#include "common/errors/errors.h"
#include "transport/internet/socket_conn.h"

namespace korrin::transport::internet::reality {

namespace ptls = tivane::platform::tls;

ptls::Result<size_t> ConnTransport::Read(std::span<uint8_t> out) {
  auto r = conn_->Read(out);
  // Bytes go first: an error that came along with them is not reported by this call.
  if (r.n > 0) return r.n;
  // A clean end and an empty read without error both come out as 0.
  if (!r.err || Is(r.err, io::ErrEOF())) return size_t{0};
  if (Is(r.err, common::net::ErrDeadline())) return ptls::Error(ptls::Code::kTimeout, r.err->Error());
  if (Is(r.err, common::net::ErrClosed())) return ptls::Error(ptls::Code::kClosed, r.err->Error());
  return ptls::Error(ptls::Code::kIo, r.err->Error());
}

ptls::Status ConnTransport::Write(std::span<const uint8_t> data) {
  auto r = conn_->Write(data);
  if (!r.err) return ptls::Ok();
  if (Is(r.err, common::net::ErrDeadline())) return ptls::Error(ptls::Code::kTimeout, r.err->Error());
  if (Is(r.err, common::net::ErrClosed())) return ptls::Error(ptls::Code::kClosed, r.err->Error());
  return ptls::Error(ptls::Code::kIo, r.err->Error());
}

void ConnTransport::SetDeadline(ptls::Deadline deadline) { (void)conn_->SetDeadline(deadline.value_or(common::clock::TimePoint{})); }

void ConnTransport::Shutdown() { (void)conn_->Close(); }

ptls::Status ConnTransport::CloseWrite() {
  if (auto* s = dynamic_cast<SocketConn*>(conn_.get())) {
    if (error e = s->CloseWrite()) return ptls::Error(ptls::Code::kIo, e->Error());
    return ptls::Ok();
  }
  return ptls::Error(ptls::Code::kUnsupported, "the connection cannot half-close");
}

error FromTls(const ptls::Error& e) { return common::errors::New(e.message()); }

}  // namespace korrin::transport::internet::reality

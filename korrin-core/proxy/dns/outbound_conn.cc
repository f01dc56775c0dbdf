/*
 * Gives one flow a connection that is dialled lazily: the first Write makes it, a Read that comes
 * earlier sleeps on ready_ until then, and Close ends both. The transfers themselves run outside
 * access_, so a blocked read holds up neither writes nor Close.
 */
#include "proxy/dns/outbound_conn.h"

#include "common/errors/errors.h"
#include "common/signal/waitable.h"

namespace korrin::proxy::dns {

namespace errors = common::errors;

const error& ErrOutboundClosed() {
  static const error* const e = new error(MakeError("outbound connection closed"));
  return *e;
}

io::IOResult outboundConn::Write(std::span<const std::uint8_t> p) {
  std::shared_ptr<common::net::Conn> c;
  {
    tivane::platform::sync::MutexLock lock(access_);
    if (closed_) return {0, ErrOutboundClosed()};
    if (!conn_) {
      auto d = dial_();
      if (!d.ok()) {
        // conn_ stays empty after a failed dial, so the next write dials again and a waiting
        // reader goes on waiting.
        errors::LogWarningInner(ctx_, d.err(), "failed to dial outbound connection");
        return {0, d.err()};
      }
      conn_ = *d;
      ready_->Close();
    }
    c = conn_;
  }
  return c->Write(p);
}

io::IOResult outboundConn::Read(std::span<std::uint8_t> p) {
  std::shared_ptr<common::net::Conn> c;
  {
    tivane::platform::sync::MutexLock lock(access_);
    if (closed_) return {0, io::ErrEOF()};
    c = conn_;
  }
  if (!c) {
    // Waited for without the lock, which Write needs to dial and Close to set closed_. Either one
    // raises ready_, hence the second look at closed_.
    common::signal::Wait(ready_->Wait());
    tivane::platform::sync::MutexLock lock(access_);
    if (closed_) return {0, io::ErrEOF()};
    c = conn_;
  }
  io::IOResult r = c->Read(p);
  if (r.err) {
    // A read cut off by the flow's own end is the end of the stream.
    tivane::platform::sync::MutexLock lock(access_);
    if (closed_) r.err = io::ErrEOF();
  }
  return r;
}

void outboundConn::Close() {
  std::shared_ptr<common::net::Conn> c;
  {
    tivane::platform::sync::MutexLock lock(access_);
    if (closed_) return;
    closed_ = true;
    c = conn_;
  }
  ready_->Close();
  if (c) (void)c->Close();
}

}  // namespace korrin::proxy::dns

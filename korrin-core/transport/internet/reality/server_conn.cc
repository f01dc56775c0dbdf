#include "transport/internet/reality/server_conn.h"

#include "common/errors/errors.h"
#include "transport/internet/reality/record_io.h"

namespace korrin::transport::internet::reality {

namespace ptls = tivane::platform::tls;
namespace buf = common::buf;

io::IOResult Conn::Read(std::span<std::uint8_t> p) {
  auto r = conn_->tls().Read(p);
  if (r.ok()) return {*r, nullptr};
  return {0, FromTls(r.err())};
}

io::IOResult Conn::Write(std::span<const std::uint8_t> p) {
  ptls::Status s = conn_->tls().Write(p);
  if (s.ok()) return {p.size(), nullptr};
  return {0, FromTls(s)};
}

buf::ReadResult Conn::ReadMultiBuffer() { return ReadRecordsInto(conn_->tls(), FromTls); }

error Conn::WriteMultiBuffer(buf::MultiBuffer mb) {
  return WriteRecordsFrom(conn_->tls(), std::move(mb), FromTls);
}

error Conn::Close() {
  if (suppress_close_notify_.load()) return raw_->Close();
  (void)raw_->SetWriteDeadline(common::clock::System().Now() + std::chrono::milliseconds(250));
  // The TLS close only shuts the socket down; it is closed here, once no
  // call of ours can still be inside it.
  ptls::Status s = conn_->tls().Close();
  error closed = raw_->Close();
  if (!s.ok()) return FromTls(s);
  return closed;
}

error Conn::CloseWrite() {
  // The alert goes out even when Close is to send none: Vision suppresses it
  // once either direction left TLS, and a direction that left it half-closes
  // the socket itself. A direction ended here is still read through TLS by
  // the peer, which takes an end without the alert for a cut.
  ptls::Status s = conn_->tls().CloseWrite();
  if (!s.ok()) return FromTls(s);
  return nullptr;
}

error Conn::Reset() {
  suppress_close_notify_.store(true);
  conn_->tls().SuppressCloseNotify();
  return common::net::Reset(raw_.get());
}

std::optional<common::net::Address> Conn::HandshakeAddress() const {
  const std::string& name = conn_->tls().state().server_name;
  if (name.empty()) return std::nullopt;
  return common::net::ParseAddress(name);
}

Result<std::shared_ptr<Conn>> Server(std::shared_ptr<common::net::Conn> raw,
                                     const std::shared_ptr<ptls::RealityServer>& server, const Context& ctx) {
  ptls::HandshakeLimits limits;
  tls::ContextStop stop(ctx);
  limits.stop = stop.token();
  if (auto d = ctx.Deadline()) limits.deadline = *d;
  auto conn = server->Serve(std::make_unique<tls::NetTransport>(raw), limits);
  if (!conn.ok()) return FromTls(conn.err());
  return std::make_shared<Conn>(std::move(raw), std::move(*conn));
}

}  // namespace korrin::transport::internet::reality

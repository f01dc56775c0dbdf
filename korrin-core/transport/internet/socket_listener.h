#pragma once

#include <memory>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/socket_addr.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/socket_fd.h"
#include "transport/internet/sockopt.h"

namespace korrin::transport::internet {

namespace net = common::net;

// A listening stream socket. Accept blocks until a connection arrives, the
// deadline passes (ErrDeadline) or Close (ErrClosed, whose text holds
// "closed"); Close may come from any thread.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual Result<std::shared_ptr<net::Conn>> Accept() = 0;
  virtual error Close() = 0;
  virtual net::SocketAddr Addr() const = 0;
};

// A listening TCP or Unix socket; accepted TCP connections get the keep-alive
// given (left as the system makes them when it is off).
class SocketListener final : public StreamListener, public HasRawConn {
 public:
  // Adopts a listening, non-blocking socket; fd is closed on failure.
  static Result<std::shared_ptr<SocketListener>> New(int fd, net::SocketAddr::Kind kind,
                                                     KeepAlive accepted = {},
                                                     clock::Clock& clk = clock::System());

  Result<std::shared_ptr<net::Conn>> Accept() override;
  error Close() override { return s_->Close(); }
  net::SocketAddr Addr() const override { return addr_; }
  error SetDeadline(clock::TimePoint t) { return s_->SetDeadline(SocketFD::kRead, t); }
  // Before the first Accept: one fiber of each of the given number of
  // workers accepts (SocketFD::ReadOnWorkers).
  void AcceptOnWorkers(std::size_t workers) { s_->ReadOnWorkers(workers); }
  RawConn& SyscallConn() override { return raw_; }

  SocketListener(std::unique_ptr<SocketFD> s, net::SocketAddr::Kind kind, net::SocketAddr addr,
                 KeepAlive accepted, clock::Clock& clk);

 private:
  std::unique_ptr<SocketFD> s_;
  SocketRawConn raw_;
  const net::SocketAddr::Kind kind_;
  const net::SocketAddr addr_;
  const KeepAlive keep_;
  clock::Clock& clock_;
};

}  // namespace korrin::transport::internet

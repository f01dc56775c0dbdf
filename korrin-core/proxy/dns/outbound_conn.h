#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/io/io.h"
#include "common/net/conn.h"
#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::dns {

// "outbound connection closed": a relayed write after the flow ended.
const error& ErrOutboundClosed();

// The upstream connection of one flow, dialled at the first relayed message
// and kept for the rest of the flow. Reads before the dial wait for it; once
// closed, reads give the end of the stream and writes fail. Write and Read
// may run at once from two tasks; Close from any.
class outboundConn final : public io::Reader, public io::Writer {
 public:
  using DialFunc = std::function<Result<std::shared_ptr<common::net::Conn>>()>;
  outboundConn(Context ctx, DialFunc dial) : ctx_(std::move(ctx)), dial_(std::move(dial)) {}

  // Dials first when no connection exists; a failed dial is logged and
  // returned. The dial runs under the lock, so writes during it wait.
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  io::IOResult Read(std::span<std::uint8_t> p) override;
  // Once per flow; closes the connection if there is one.
  void Close();

 private:
  const Context ctx_;
  const DialFunc dial_;
  tivane::platform::sync::Mutex access_;
  std::shared_ptr<common::net::Conn> conn_ GUARDED_BY(access_);
  bool closed_ GUARDED_BY(access_) = false;
  // Raised when conn_ is set or the connection is closed.
  const std::shared_ptr<common::signal::done::Instance> ready_ = common::signal::done::New();
};

}  // namespace korrin::proxy::dns

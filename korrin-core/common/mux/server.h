#pragma once

// The server side of a multiplexed link: frames in, one dispatched flow per
// sub-stream, answers back as frames; UDP flows with a global id survive the
// link (XUDP).

#include <functional>
#include <memory>

#include "common/base/result.h"
#include "common/buf/link.h"
#include "common/context/context.h"
#include "common/mux/session.h"
#include "common/net/destination.h"
#include "common/signal/done/done.h"

namespace korrin::common::mux {

// Idle links are checked this often; one idle for a whole period ends.
inline constexpr clock::Duration kServerIdleCheck = std::chrono::seconds(60);

// Opens one flow to a destination: the routing dispatcher's Dispatch.
using DispatchFunc = std::function<Result<buf::Link>(const Context&, const net::Destination&)>;

class ServerWorker : public std::enable_shared_from_this<ServerWorker> {
 public:
  ServerWorker(DispatchFunc dispatch, buf::Link link, clock::Duration idleCheck);
  std::size_t ActiveConnections() const { return sessions_->Size(); }
  bool Closed() const;
  signal::Waitable& Done() { return *done_; }
  void WaitClosed();
  void Close() { done_->Close(); }

 private:
  friend std::shared_ptr<ServerWorker> NewServerWorker(const Context&, DispatchFunc, buf::Link,
                                                       clock::Duration);
  void Run(const Context& ctx);
  void Monitor();
  error HandleFrame(const Context& ctx, const std::shared_ptr<io::Reader>& reader);
  error HandleNew(const Context& ctx, const struct FrameMetadata& meta,
                  const std::shared_ptr<io::Reader>& reader);
  error HandleXUDP(const Context& ctx, const struct FrameMetadata& meta,
                   const std::shared_ptr<io::Reader>& reader);
  error HandleKeep(const struct FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader);
  void StartResponse(std::shared_ptr<Session> s);
  static void HandOver(Session& previous);

  DispatchFunc dispatch_;
  buf::Link link_;
  std::shared_ptr<SessionManager> sessions_ = NewSessionManager();
  std::shared_ptr<signal::done::Instance> done_ = signal::done::New();
  std::shared_ptr<signal::done::Instance> monitorDone_ = signal::done::New();
  // The frame loop has left: it may log on its way out.
  std::shared_ptr<signal::done::Instance> runEnded_ = signal::done::New();
  const clock::Duration idleCheck_;
};

// Starts the frame loop and the idle monitor of one link on tasks of their own.
std::shared_ptr<ServerWorker> NewServerWorker(const Context& ctx, DispatchFunc dispatch, buf::Link link,
                                              clock::Duration idleCheck = kServerIdleCheck);

}  // namespace korrin::common::mux

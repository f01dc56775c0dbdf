#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/signal/activity_updater.h"
#include "common/signal/done/done.h"
#include "common/stats/counter.h"

namespace korrin::proxy {

// A server's downlink once Vision left the outer layer: the copy from the
// target hands the bytes to the kernel (splice between the two sockets)
// instead of through the flow's pipe and the VLESS writer, as soon as the
// writer has sent all the pipe held. The VLESS side reports; the copy from
// the target waits for it and splices.
class SpliceHandoff {
 public:
  explicit SpliceHandoff(const common::net::Conn* outer) : outer_(outer) {}

  // The VLESS side, after each write to the client: the bytes taken off the
  // pipe so far, and the client's bare socket once the writer writes there.
  void Drained(std::int64_t taken, std::shared_ptr<common::net::Conn> raw);
  // The VLESS side is done with the downlink: the copy goes on as it was.
  void Abandon();

  // The connection the VLESS header came in on: the uplink's copy reads it
  // and never splices.
  const common::net::Conn* Outer() const { return outer_; }
  // The client's bare socket once the writer went there; null before.
  std::shared_ptr<common::net::Conn> Raw() const;
  // Waits until the VLESS side has written the pushed bytes the pipe got;
  // false when it gave up or ctx ended.
  bool WaitDrained(std::int64_t pushed, const Context& ctx);
  bool Abandoned() const { return abandoned_.load(); }
  // Bytes the kernel moved for this flow.
  std::int64_t Spliced() const { return spliced_.load(); }
  void AddSpliced(std::int64_t n) { spliced_.fetch_add(n); }

 private:
  const common::net::Conn* outer_;
  mutable std::mutex mu_;
  std::shared_ptr<common::net::Conn> raw_;
  std::atomic<std::int64_t> taken_{0};
  std::atomic<std::int64_t> target_{-1};
  std::atomic<bool> abandoned_{false};
  std::atomic<std::int64_t> spliced_{0};
  std::shared_ptr<common::signal::done::Instance> reached_ = common::signal::done::New();
};

Context WithSpliceHandoff(const Context& ctx, std::shared_ptr<SpliceHandoff> h);
std::shared_ptr<SpliceHandoff> SpliceHandoffFromContext(const Context& ctx);

// The copy from the target (src) into the flow's pipe (w) until the VLESS
// side has gone to the bare socket and written all the pipe held; from then
// on the kernel moves src to that socket.
error CopyThenSplice(const Context& ctx, SpliceHandoff& h,
                     const std::shared_ptr<common::net::Conn>& src, common::buf::Writer& w,
                     common::signal::ActivityUpdater* timer,
                     const std::shared_ptr<common::stats::Counter>& counter);

// Moves src to dst in the kernel until src ends; both are socket
// connections. moved counts the bytes.
error SpliceConns(common::net::Conn& src, common::net::Conn& dst,
                  common::signal::ActivityUpdater* timer,
                  const std::shared_ptr<common::stats::Counter>& counter, std::int64_t& moved);

}  // namespace korrin::proxy

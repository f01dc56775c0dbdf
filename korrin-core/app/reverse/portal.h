#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/reverse/config.pb.h"
#include "common/buf/link.h"
#include "common/clock/clock.h"
#include "common/mux/session.h"
#include "common/signal/activity_timer.h"
#include "common/signal/done/done.h"
#include "common/task/periodic.h"
#include "features/outbound/outbound.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::reverse {

inline constexpr common::clock::Duration kPortalHeartbeat = std::chrono::seconds(2);
inline constexpr common::clock::Duration kPortalCleanup = std::chrono::seconds(30);
inline constexpr common::clock::Duration kPortalWorkerTimeout = std::chrono::hours(24);
// Sub-sessions a bridge connection carries before it is told to drain.
inline constexpr std::uint16_t kPortalDrainAfter = 256;

// The client end of a multiplexed link: each dispatched flow becomes one
// sub-stream. Only what the portal needs: no idle monitor (the control
// sub-stream keeps every portal link busy) and no XUDP.
class MuxClient : public std::enable_shared_from_this<MuxClient> {
 public:
  static std::shared_ptr<MuxClient> New(transport::Link link, common::mux::ClientStrategy strategy);
  ~MuxClient();
  // False when full or closed. Returns at once when the flow's reader is a
  // pipe reader, else once the context or the sub-stream ends.
  bool Dispatch(const Context& ctx, transport::Link link);
  bool IsFull() const;
  bool Closed() const { return done_->Done(); }
  common::signal::Waitable& Done() { return *done_; }
  std::size_t Size() const { return sessions_->Size(); }
  std::uint16_t Count() const { return sessions_->Count(); }
  void Close();

 private:
  MuxClient(transport::Link link, common::mux::ClientStrategy strategy);
  void fetch();

  transport::Link link_;
  common::mux::ClientStrategy strategy_;
  std::shared_ptr<common::mux::SessionManager> sessions_ = common::mux::NewSessionManager();
  std::shared_ptr<common::signal::done::Instance> done_ = common::signal::done::New();
  std::shared_ptr<common::signal::done::Instance> fetched_ = common::signal::done::New();
};

class PortalWorker {
 public:
  static Result<std::shared_ptr<PortalWorker>> New(std::shared_ptr<MuxClient> client, common::clock::Clock& clock);
  ~PortalWorker();
  error heartbeat();
  bool IsFull() const { return client->IsFull(); }
  bool Closed() const { return client->Closed(); }
  bool Draining() const { return draining_.load(); }

  std::shared_ptr<MuxClient> client;
  std::shared_ptr<common::signal::ActivityTimer> timer;

 private:
  std::shared_ptr<transport::pipe::Writer> writer_;  // heartbeat task only
  std::shared_ptr<transport::pipe::Reader> reader_;
  std::atomic<bool> draining_{false};
  std::uint32_t counter_ = 0;  // heartbeat task only
  std::unique_ptr<common::task::Periodic> control_;
};

class StaticMuxPicker {
 public:
  explicit StaticMuxPicker(common::clock::Clock& clock);
  ~StaticMuxPicker();
  Result<std::shared_ptr<MuxClient>> PickAvailable();
  void AddWorker(std::shared_ptr<PortalWorker> w);
  error cleanup();
  std::size_t Len() const;
  std::vector<std::shared_ptr<PortalWorker>> Workers() const;

 private:
  mutable std::mutex access_;
  std::vector<std::shared_ptr<PortalWorker>> workers_;  // guarded by access_
  std::unique_ptr<common::task::Periodic> cTask_;
};

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  Portal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm, common::clock::Clock& clock);
  error Start();
  error Close();
  error HandleConnection(const Context& ctx, transport::Link link);
  StaticMuxPicker& Picker() { return *picker_; }
  const std::string& Tag() const { return tag_; }

 private:
  // The client manager's choice: up to 16 picks until one client takes it.
  error dispatchToBridge(const Context& ctx, transport::Link link);

  std::shared_ptr<features::outbound::Manager> ohm_;
  std::string tag_;
  std::string domain_;
  common::clock::Clock& clock_;
  std::unique_ptr<StaticMuxPicker> picker_;
};

// The outbound handler under the portal's tag.
class Outbound final : public features::outbound::Handler {
 public:
  Outbound(std::shared_ptr<Portal> portal, std::string tag) : portal_(std::move(portal)), tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  void Dispatch(const Context& ctx, transport::Link link) override;
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }

 private:
  std::shared_ptr<Portal> portal_;
  std::string tag_;
};

Result<std::shared_ptr<Portal>> NewPortal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm,
                                          common::clock::Clock& clock = common::clock::System());

}  // namespace korrin::app::reverse

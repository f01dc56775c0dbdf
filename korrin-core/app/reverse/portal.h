/*
 * Declares the portal side of the reverse proxy: a pool of mux clients running over connections
 * that bridges opened, and the outbound handler that sends flows into it. Outbound forwards to
 * Portal, Portal fills the pool and dispatches through ClientManager, and ClientManager asks
 * StaticMuxPicker for a client. Workers and picker each own a periodic task that calls back into
 * them, so those tasks must end before the objects they use.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/reverse/config.pb.h"
#include "common/buf/link.h"
#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/mux/client.h"
#include "common/signal/activity_timer.h"
#include "common/signal/done/done.h"
#include "features/outbound/outbound.h"
#include "platform/sync/sync.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::reverse {

// The interval between checks, not between messages: a state message goes out on one beat in five.
inline constexpr common::clock::Duration kPortalHeartbeat = std::chrono::seconds(2);
// A closed client can stay in the pool for about this long before it is removed.
inline constexpr common::clock::Duration kPortalCleanup = std::chrono::seconds(30);
// Counted from the last message the heartbeat sent, so regular messages keep pushing it back.
inline constexpr common::clock::Duration kPortalWorkerTimeout = std::chrono::hours(24);
// Sub-sessions a bridge connection carries before it is told to drain.
inline constexpr std::uint16_t kPortalDrainAfter = 256;

// One pooled bridge connection: the mux client, its control sub-stream and the task that beats on
// it.
class PortalWorker {
 public:
  // Fails if the control sub-stream cannot be dispatched; closing the client is then left to the
  // caller.
  static Result<std::shared_ptr<PortalWorker>> New(
      std::shared_ptr<common::mux::ClientWorker> client, common::clock::Clock& clock);
  ~PortalWorker();
  error heartbeat();
  bool IsFull() const { return client->IsFull(); }
  bool Closed() const { return client->Closed(); }
  // Turns true once and is not reset; a draining worker can still be picked when no other has
  // room.
  bool Draining() const { return draining_.load(); }

  std::shared_ptr<common::mux::ClientWorker> client;
  std::shared_ptr<common::signal::ActivityTimer> timer;

 private:
  std::shared_ptr<transport::pipe::Writer> writer_;  // heartbeat task only
  std::shared_ptr<transport::pipe::Reader> reader_;
  // Atomic because picks read it on flow tasks while the heartbeat sets it.
  std::atomic<bool> draining_{false};
  std::uint32_t counter_ = 0;  // heartbeat task only
  // Declared last, so it is destroyed before the members its callback uses.
  std::unique_ptr<common::clock::Periodic> control_;
};

class StaticMuxPicker final : public common::mux::WorkerPicker {
 public:
  explicit StaticMuxPicker(common::clock::Clock& clock);
  ~StaticMuxPicker() override;
  Result<std::shared_ptr<common::mux::ClientWorker>> PickAvailable() override;
  void AddWorker(std::shared_ptr<PortalWorker> w);
  error cleanup();
  std::size_t Len() const;
  std::vector<std::shared_ptr<PortalWorker>> Workers() const;

 private:
  mutable tivane::platform::sync::Mutex access_;
  std::vector<std::shared_ptr<PortalWorker>> workers_ GUARDED_BY(access_);
  std::unique_ptr<common::clock::Periodic> cTask_;
};

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  Portal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm, common::clock::Clock& clock);
  error Start();
  error Close();
  error HandleConnection(const Context& ctx, transport::Link link);
  // Valid only as long as the portal, since it refers to the portal's own picker.
  StaticMuxPicker& Picker() { return *picker_; }
  const std::string& Tag() const { return tag_; }

 private:
  std::shared_ptr<features::outbound::Manager> ohm_;
  std::string tag_;
  std::string domain_;
  common::clock::Clock& clock_;
  // Shared with client_, so workers added here are the ones flows are matched to.
  std::shared_ptr<StaticMuxPicker> picker_;
  common::mux::ClientManager client_;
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
  // Keeps the portal alive for as long as the handler is registered or in use.
  std::shared_ptr<Portal> portal_;
  std::string tag_;
};

Result<std::shared_ptr<Portal>> NewPortal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm,
                                          common::clock::Clock& clock = common::clock::System());

}  // namespace korrin::app::reverse

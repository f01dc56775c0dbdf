#pragma once

// The client side of multiplexing: flows become sub-streams of a few
// multiplexed connections, a new one opened when every one is full, idle ones
// closed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "common/buf/link.h"
#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/context/context.h"
#include "common/mux/session.h"
#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {

// Idle connections are checked this often; one idle for a whole period ends.
inline constexpr clock::Duration kClientIdleCheck = std::chrono::seconds(16);
// How long a new sub-stream waits for its first payload to ride in the New frame.
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(100);
// Workers whose connection ended are dropped this often.
inline constexpr clock::Duration kPickerCleanup = std::chrono::seconds(30);
// Picks refused in a row before a flow is given up.
inline constexpr int kMaxPicks = 16;

// One multiplexed connection.
class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  ClientWorker(buf::Link link, ClientStrategy strategy, clock::Clock& clk);

  // True when the flow was taken as a sub-stream.
  bool Dispatch(const Context& ctx, buf::Link link);
  bool IsFull() const;
  bool IsClosing() const;
  std::uint16_t TotalConnections() const { return sessions_->Count(); }
  std::size_t ActiveConnections() const { return sessions_->Size(); }
  bool Closed() const { return done_->Done(); }
  signal::Waitable& WaitClosed() { return *done_; }
  void Close() { done_->Close(); }
  // Until the monitor has closed the sub-streams and the link, and every
  // task of this worker has left.
  void WaitTornDown();

 private:
  friend Result<std::shared_ptr<ClientWorker>> NewClientWorker(buf::Link, ClientStrategy, clock::Clock&);
  void FetchInput(const Context& ctx, std::shared_ptr<Session> s);
  void FetchOutput();
  error HandleFrame(const std::shared_ptr<io::Reader>& reader, bool& stop);
  error HandleKeep(const struct FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader);
  void Monitor();

  buf::Link link_;
  const ClientStrategy strategy_;
  clock::Clock& clock_;
  std::shared_ptr<SessionManager> sessions_ = NewSessionManager();
  std::shared_ptr<signal::done::Instance> done_ = signal::done::New();
  std::shared_ptr<signal::done::Instance> tornDown_ = signal::done::New();
  std::shared_ptr<signal::done::Instance> readerEnded_ = signal::done::New();
  tivane::platform::sync::Mutex tasksMu_;
  tivane::platform::sync::CondVar tasksLeft_;
  int inputTasks_ GUARDED_BY(tasksMu_) = 0;
};

// Starts the frame reader and the idle monitor on tasks of their own.
Result<std::shared_ptr<ClientWorker>> NewClientWorker(buf::Link link, ClientStrategy strategy,
                                                      clock::Clock& clk = clock::System());

class ClientWorkerFactory {
 public:
  virtual ~ClientWorkerFactory() = default;
  virtual Result<std::shared_ptr<ClientWorker>> Create() = 0;
};

class WorkerPicker {
 public:
  virtual ~WorkerPicker() = default;
  virtual Result<std::shared_ptr<ClientWorker>> PickAvailable() = 0;
};

// Hands out the first worker with room, making a new one when all are full.
class IncrementalWorkerPicker final : public WorkerPicker {
 public:
  explicit IncrementalWorkerPicker(std::shared_ptr<ClientWorkerFactory> factory,
                                   clock::Clock& clk = clock::System())
      : Factory(std::move(factory)), clock_(clk) {}
  ~IncrementalWorkerPicker() override;
  Result<std::shared_ptr<ClientWorker>> PickAvailable() override;
  // Workers held, for tests and reports.
  std::size_t Workers();

  std::shared_ptr<ClientWorkerFactory> Factory;

 private:
  error CleanupFunc();

  clock::Clock& clock_;
  tivane::platform::sync::Mutex mu_;
  std::vector<std::shared_ptr<ClientWorker>> workers_ GUARDED_BY(mu_);
  std::unique_ptr<clock::Periodic> cleanupTask_;  // made under mu_; last, so it goes first
};

class ClientManager {
 public:
  // "unable to find an available mux client" after kMaxPicks refusals.
  error Dispatch(const Context& ctx, buf::Link link);

  bool Enabled = false;
  std::shared_ptr<WorkerPicker> Picker;
};

}  // namespace korrin::common::mux

/*
 * Carries many sub-streams over one link and chooses the link a new one goes to.
 * ClientManager::Dispatch asks the picker for a worker, which allocates a session and starts a
 * task that copies the input into frames. Each worker also has a task that reads the frames coming
 * back and a monitor that closes it when it is idle or its reader ends. These tasks share the
 * session table and the link, and closing done_ is how the reader tells the monitor to tear down.
 */
#include "common/mux/client.h"

#include "common/buf/buffered_reader.h"
#include "common/buf/copy.h"
#include "common/buf/timeout_reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/mux/frame.h"
#include "common/mux/link_writer.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "common/xudp/xudp.h"

namespace korrin::common::mux {

namespace {

using protocol::TransferType;

// Prefers Interrupt to Close, and does nothing for a null writer or one that offers neither.
void InterruptEnd(buf::Writer* w) {
  if (auto* i = dynamic_cast<Interruptible*>(w)) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<Closable*>(w)) {
    (void)c->Close();
  }
}

// A pipe's reading end (seen through the dispatcher's timed wrapper): its
// writer lives elsewhere, so the caller need not stay. A caller that reads a
// socket of its own must, or it would close the socket under the sub-stream.
bool IsPipeReader(buf::Reader* r) {
  if (auto* t = dynamic_cast<buf::TimeoutWrapperReader*>(r)) r = t->reader().get();
  return dynamic_cast<Interruptible*>(r) != nullptr && dynamic_cast<buf::TimeoutReader*>(r) != nullptr;
}

}  // namespace

ClientWorker::ClientWorker(buf::Link link, ClientStrategy strategy, clock::Clock& clk)
    : link_{std::move(link.Reader), std::make_shared<LinkWriter>(std::move(link.Writer))},
      strategy_(strategy),
      clock_(clk) {}

Result<std::shared_ptr<ClientWorker>> NewClientWorker(buf::Link link, ClientStrategy strategy,
                                                      clock::Clock& clk) {
  auto w = std::make_shared<ClientWorker>(std::move(link), strategy, clk);
  task::Go([w] { w->FetchOutput(); });
  task::Go([w] { w->Monitor(); });
  return w;
}

// The limit is inclusive: with MaxConnection 3, a Count() of 3 already refuses new sessions. A
// limit of 0 is no limit.
bool ClientWorker::IsClosing() const {
  return strategy_.MaxConnection > 0 && sessions_->Count() >= strategy_.MaxConnection;
}

bool ClientWorker::IsFull() const {
  if (IsClosing() || Closed()) return true;
  return strategy_.MaxConcurrency > 0 && sessions_->Size() >= strategy_.MaxConcurrency;
}

// Only waits and starts no teardown. Called from Monitor, the reader or an input task, it would
// wait for its own caller to end.
void ClientWorker::WaitTornDown() {
  signal::Select({tornDown_.get()});
  signal::Select({readerEnded_.get()});
  tivane::platform::sync::MutexLock lock(tasksMu_);
  tasksLeft_.wait(lock, [&]() REQUIRES(tasksMu_) { return inputTasks_ == 0; });
}

bool ClientWorker::Dispatch(const Context& ctx, buf::Link link) {
  if (IsFull()) return false;
  const bool pipe = IsPipeReader(link.Reader.get());
  auto s = sessions_->Allocate(strategy_, link.Reader, link.Writer);
  // Allocate can still refuse after IsFull has passed, for instance when another Dispatch took the
  // last place. The false lets the caller offer the same link to another worker.
  if (!s) return false;
  auto self = shared_from_this();
  {
    tivane::platform::sync::MutexLock lock(tasksMu_);
    // Counted before the task starts, so WaitTornDown cannot see zero while a task is about to
    // run.
    ++inputTasks_;
  }
  task::Go([self, ctx, s] {
    self->FetchInput(ctx, s);
    tivane::platform::sync::MutexLock lock(self->tasksMu_);
    if (--self->inputTasks_ == 0) self->tasksLeft_.notify_all();
  });
  if (!pipe) signal::Select({&ctx.Done(), s->done.get()});
  return true;
}

void ClientWorker::FetchInput(const Context& ctx, std::shared_ptr<Session> s) {
  auto outs = session::OutboundsFromContext(ctx);
  net::Destination target = outs.empty() ? net::Destination{} : outs.back()->Target;
  const TransferType type = target.Network == net::UDP ? TransferType::Packet : TransferType::Stream;
  std::shared_ptr<const session::Inbound> inbound;
  if (session::IsReverseMuxFromContext(ctx)) inbound = session::InboundFromContext(ctx);
  auto w = NewWriter(s->ID, target, link_.Writer, type, xudp::GetGlobalID(ctx), inbound);
  errors::LogInfo(ctx, "dispatching request to ", target.String());
  bool go = true;
  // Gives the input up to kFirstPayloadWait to deliver data. Running out of time, or having a
  // reader that cannot time out, is no failure; other errors end the sub-stream.
  if (error e = buf::CopyOnceTimeout(*s->input, *w, kFirstPayloadWait)) {
    const error cause = errors::Cause(e);
    if (cause == buf::ErrIOTimeout() || cause == buf::ErrNotATimeoutReader()) {
      // The New frame goes without data; the payload follows in Keep frames.
      if (error we = w->WriteMultiBuffer({})) {
        errors::LogInfoInner(ctx, we, "failed to write first payload");
        w->SetError();
        go = false;
      }
    } else {
      errors::LogInfoInner(ctx, e, "failed to write first payload");
      w->SetError();
      go = false;
    }
  }
  if (go) {
    if (error e = buf::Copy(*s->input, *w)) {
      errors::LogInfoInner(ctx, e, "failed to fetch all input");
      w->SetError();
    }
  }
  w->Close();
  s->Close(false);
}

void ClientWorker::FetchOutput() {
  auto reader = std::make_shared<buf::BufferedReader>(link_.Reader);
  for (;;) {
    bool stop = false;
    error e = HandleFrame(reader, stop);
    if (e) {
      if (errors::Cause(e) != io::ErrEOF()) errors::LogInfoInner(Context(), e, "failed to process data");
      break;
    }
    if (stop) break;
  }
  // Closing done_ wakes Monitor, which closes the sessions; readerEnded_ lets WaitTornDown go on.
  done_->Close();
  readerEnded_->Close();
}

error ClientWorker::HandleFrame(const std::shared_ptr<io::Reader>& reader, bool& stop) {
  auto meta = Unmarshal(*reader, false);
  if (!meta.ok()) {
    if (errors::Cause(meta.err()) != io::ErrEOF()) errors::LogInfoInner(Context(), meta.err(), "failed to read metadata");
    stop = true;
    return nullptr;
  }
  switch (meta->Status) {
    case SessionStatus::New:
    case SessionStatus::KeepAlive:
      return DiscardData(*meta, reader);
    case SessionStatus::End:
      if (auto s = sessions_->Get(meta->SessionID)) s->Close(false);
      // The data is discarded even when no session has this ID, or the next Unmarshal would take
      // payload bytes for metadata.
      return DiscardData(*meta, reader);
    case SessionStatus::Keep:
      return HandleKeep(*meta, reader);
  }
  errors::LogError(Context(), "unknown status: ", static_cast<int>(meta->Status));
  stop = true;
  return nullptr;
}

error ClientWorker::HandleKeep(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& reader) {
  return ForwardKeepFrame(meta, reader, *sessions_, link_.Writer,
                          "failed to write to downstream. closing session ");
}

void ClientWorker::Monitor() {
  for (;;) {
    // Both numbers are taken before the wait and handed over after it, so the idle check can
    // compare the table with how it stood one interval earlier.
    const std::size_t size = sessions_->Size();
    const std::uint16_t count = sessions_->Count();
    auto tick = signal::done::New();
    auto t = clock_.AfterFunc(kClientIdleCheck, [tick] { tick->Close(); });
    const std::size_t which = signal::Select({tick.get(), done_.get()});
    t->Stop();
    // Index 0 is the tick. When done_ wins, which is 1 and the loop ends without an idle check.
    if (which == 0 && !sessions_->CloseIfNoSessionAndIdle(size, count)) continue;
    break;
  }
  // Interrupting the reader can free a FetchOutput blocked in a read. tornDown_ comes last because
  // WaitTornDown takes it to mean that the steps before it are finished.
  done_->Close();
  sessions_->Close();
  InterruptEnd(link_.Writer.get());
  if (auto* i = dynamic_cast<Interruptible*>(link_.Reader.get())) i->Interrupt();
  tornDown_->Close();
}

IncrementalWorkerPicker::~IncrementalWorkerPicker() {
  std::unique_ptr<clock::Periodic> t;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    t = std::move(cleanupTask_);
  }
  // Outside the lock: the destructor waits for a pass, which takes it.
  t.reset();
}

std::size_t IncrementalWorkerPicker::Workers() {
  tivane::platform::sync::MutexLock lock(mu_);
  return workers_.size();
}

Result<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::PickAvailable() {
  clock::Periodic* start = nullptr;
  std::shared_ptr<ClientWorker> picked;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i]->IsFull()) continue;
      // Moving the choice to the back spreads the load: with A, B, C all open, the first call
      // returns A and leaves C, B, A, so the next returns C.
      std::swap(workers_[i], workers_.back());
      return workers_.back();
    }
    std::erase_if(workers_, [](const auto& w) { return w->Closed(); });
    auto w = Factory->Create();
    if (!w.ok()) return w.err();
    picked = *w;
    workers_.push_back(picked);
    if (!cleanupTask_) {
      cleanupTask_ = std::make_unique<clock::Periodic>(
          kPickerCleanup, [this] { return CleanupFunc(); }, clock_);
    }
    // Started after the lock is released, as CleanupFunc takes the same mutex.
    start = cleanupTask_.get();
  }
  // The task lives as long as the picker, and a start of a running task does nothing.
  (void)start->Start();
  return picked;
}

error IncrementalWorkerPicker::CleanupFunc() {
  tivane::platform::sync::MutexLock lock(mu_);
  // Checked before erasing, so the pass that removes the last worker still succeeds and only a
  // pass that finds the list empty fails.
  if (workers_.empty()) return errors::New("no worker");
  std::erase_if(workers_, [](const auto& w) { return w->Closed(); });
  return nullptr;
}

error ClientManager::Dispatch(const Context& ctx, buf::Link link) {
  // A worker may fill up between the pick and its Dispatch, so a refusal leads to another pick,
  // while a picker error ends the search at once. For a link that is not a pipe the call returns
  // only when the session or the context ends.
  for (int i = 0; i < kMaxPicks; ++i) {
    auto w = Picker->PickAvailable();
    if (!w.ok()) return w.err();
    if ((*w)->Dispatch(ctx, link)) return nullptr;
  }
  return errors::New("unable to find an available mux client");
}

}  // namespace korrin::common::mux

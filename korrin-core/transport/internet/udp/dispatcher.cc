/*
 * Carries one client's datagrams through a single shared routed flow. Dispatch takes the flow from
 * GetInboundRay, which reuses the live one or builds a link, an idle timer and an input task, and
 * writes the payload into it. HandleInput reads the answers on that task and passes them to the
 * callback. A flow ends through its timer, whose expiry runs Terminate: the flow is marked closed,
 * its context cancelled and both link ends interrupted. mu_ guards the current flow, the
 * dispatcher's closed flag and the task list.
 */
#include "transport/internet/udp/dispatcher.h"

#include <system_error>
#include <utility>

#include "common/buf/multi_buffer.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"

namespace korrin::transport::internet::udp {

namespace errors = common::errors;
namespace net = common::net;
namespace buf = common::buf;

namespace {

// Interrupt when the end can be interrupted, else close it.
template <class End>
void InterruptEnd(const std::shared_ptr<End>& end) {
  // An end that has both interfaces is only interrupted; a null end, or one with neither, is left
  // alone.
  if (auto* i = dynamic_cast<common::Interruptible*>(end.get())) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<common::Closable*>(end.get())) {
    (void)c->Close();
  }
}

}  // namespace

// One routed flow.
class Dispatcher::ConnEntry {
 public:
  ConnEntry(Link link, common::context::CancelFunc cancel)
      : link_(std::move(link)), cancel_(std::move(cancel)) {}

  const Link& link() const { return link_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The timer's callback refers to the entry, so the timer can only be made afterwards.
  // MarkActivity and Close dereference it unchecked, hence Arm must come before either.
  void Arm(std::shared_ptr<common::signal::ActivityTimer> t) { timer_ = std::move(t); }
  void MarkActivity() { timer_->Update(); }
  // Ends the flow now: the timer fires at once unless it already has.
  void Close() { timer_->SetTimeout(common::clock::Duration::zero()); }

  // Runs once, from the timer.
  void Terminate() {
    // The flag is set before the teardown starts, so a concurrent GetInboundRay already sees this
    // flow as dead and makes a new one instead of writing into a closing link.
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
      errors::LogError(Context(), "terminate called more than once");
      return;
    }
    cancel_();
    InterruptEnd(link_.Reader);
    InterruptEnd(link_.Writer);
  }

 private:
  const Link link_;
  const common::context::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<common::signal::ActivityTimer> timer_;  // set once, before sharing
};

Dispatcher::Dispatcher(std::shared_ptr<features::routing::Dispatcher> routing,
                       ResponseCallback callback, Options options)
    : routing_(std::move(routing)), callback_(std::move(callback)), options_(std::move(options)) {}

Dispatcher::~Dispatcher() {
  // This sets closed_ first, so no input task can be added after the swap below, and the joins
  // need not wait for the idle timeout.
  RemoveRay();
  std::vector<InputTask> tasks;
  {
    // The tasks are joined without mu_: a callback still running may call Dispatch, which takes
    // mu_, and would deadlock against a join made under it.
    tivane::platform::sync::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  // The flow is interrupted, so each input task is leaving its read.
  for (InputTask& t : tasks) t.thread.join();
}

void Dispatcher::Dispatch(const Context& ctx, const net::Destination& dest,
                          buf::BufferPtr payload) {
  errors::LogDebug(ctx, "dispatch request to: ", dest);
  Result<std::shared_ptr<ConnEntry>> entry = GetInboundRay(ctx, dest);
  if (!entry.ok()) {
    errors::LogInfoInner(ctx, entry.err(), "failed to get inbound");
    return;  // the payload goes with this frame
  }
  if (error e = (*entry)->link().Writer->WriteMultiBuffer(buf::MultiBuffer(std::move(payload)))) {
    errors::LogInfoInner(ctx, e, "failed to write first UDP payload");
    (*entry)->Close();
  }
}

void Dispatcher::RemoveRay() {
  std::shared_ptr<ConnEntry> entry;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    closed_ = true;
    entry = std::move(conn_);
  }
  // Outside the lock: ending the flow interrupts its pipes.
  if (entry) entry->Close();
}

Result<std::shared_ptr<Dispatcher::ConnEntry>> Dispatcher::GetInboundRay(
    const Context& ctx, const net::Destination& dest) {
  // Held through routing and task start, so two concurrent first datagrams cannot build two flows.
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_) return error(errors::New("dispatcher is closed"));
  if (conn_) {
    // A flow that ended by itself stays in conn_ until this check finds it closed.
    if (!conn_->closed()) return conn_;
    conn_.reset();
  }
  errors::LogInfo(ctx, "establishing new connection for ", dest);
  auto [flow_ctx, cancel] = common::context::WithCancel(ctx);
  Result<Link> link = routing_->Dispatch(flow_ctx, dest);
  if (!link.ok()) {
    cancel();
    return error(errors::New("failed to dispatch request to ", dest)->Base(link.err()));
  }
  auto entry = std::make_shared<ConnEntry>(std::move(link).value(), std::move(cancel));
  // The entry owns the timer and the timer owns this callback, so a strong pointer here would be a
  // cycle that keeps the entry alive.
  std::weak_ptr<ConnEntry> weak = entry;
  entry->Arm(common::signal::CancelAfterInactivity(
      flow_ctx,
      [weak] {
        if (auto e = weak.lock()) e->Terminate();
      },
      kIdleTimeout, *options_.clock));
  conn_ = entry;

  ReapTasksLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The raw this stays valid because the destructor joins the task; the shared entry keeps the
    // link alive while it is read, even after conn_ has moved on to a newer flow.
    tasks_.push_back(
        InputTask{done, common::task::Owned([this, flow_ctx = flow_ctx, entry, dest, done] {
                    HandleInput(flow_ctx, entry, dest);
                    done->store(true, std::memory_order_release);
                  })});
  } catch (const std::system_error&) {
    // Out of threads: this flow is refused, the dispatcher stays usable.
    conn_.reset();
    lock.unlock();
    entry->Close();
    return error(common::task::ErrNoTask());
  }
  return entry;
}

void Dispatcher::ReapTasksLocked() {
  std::erase_if(tasks_, [](InputTask& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    // done is stored after HandleInput returns, so the thread being joined no longer needs mu_,
    // which is held here.
    t.thread.join();  // it has left its body; the join is immediate
    return true;
  });
}

void Dispatcher::HandleInput(const Context& ctx, const std::shared_ptr<ConnEntry>& entry,
                             const net::Destination& dest) {
  // Answers without an address count as coming from the destination that opened the flow until one
  // names its sender. Buffers marked none, A, none are thus reported as dest, A, A, also across
  // separate reads.
  auto source = std::make_shared<const net::Destination>(dest);
  while (!ctx.Err()) {
    buf::ReadResult r = entry->link().Reader->ReadMultiBuffer();
    if (r.err) {
      if (r.err != io::ErrEOF()) errors::LogInfoInner(ctx, r.err, "failed to handle UDP input");
      break;
    }
    entry->MarkActivity();
    for (buf::BufferPtr& b : r.mb) {
      if (!b) continue;
      // A buffer without an address comes from where the last one did.
      if (b->UDP) source = b->UDP;
      callback_(ctx, Packet{std::move(b), *source, {}});
    }
  }
  entry->Close();
  if (options_.call_close) options_.call_close();
}

}  // namespace korrin::transport::internet::udp

/*
 * Turns the callback answers to an activation request into one awaited result. activate suspends
 * its caller and posts the submission to the main executor; the request's Delegate maps each
 * answer to a Result, and the activator hands it to the Waiter, which posts the resumption. The
 * shared waiting_ pointer marks the current request, so answers for an older one are dropped.
 */
#include "TivaneKit/system_extension.h"

#include <coroutine>

namespace tivane::kit {

namespace async = platform::async;

// A one-shot result and the coroutine waiting for it, resumed from the loop.
struct SystemExtensionActivator::Waiter {
  std::optional<Result> result;
  std::coroutine_handle<> h;
  async::Executor* executor = nullptr;
  void deliver(Result r) {
    // The first result wins: an approval prompt ends the wait, and a later finish or failure
    // changes nothing.
    if (result) return;
    result = r;
    // Posted rather than resumed in place, so the coroutine does not run inside the delegate's
    // callback.
    if (h) executor->post([h = h] { h.resume(); });
  }
};

class SystemExtensionActivator::Delegate final : public ActivationDelegate {
 public:
  explicit Delegate(SystemExtensionActivator* owner, std::weak_ptr<Waiter> waiter)
      : owner_(owner), waiter_(std::move(waiter)) {}
  Replacement actionForReplacingExtension() override { return Replacement::replace; }
  void needsUserApproval() override { deliver(Result::needsApproval); }
  void didFinish(Finished r) override {
    // A finish that still needs a reboot is reported as needsApproval.
    deliver(r == Finished::completed ? Result::activated : Result::needsApproval);
  }
  void didFail() override { deliver(Result::failed); }

 private:
  // Only the request that is still waited for may deliver.
  void deliver(Result r) {
    auto w = waiter_.lock();
    if (w && owner_->waiting_ == w) owner_->deliver(r);
  }
  SystemExtensionActivator* owner_;
  std::weak_ptr<Waiter> waiter_;
};

SystemExtensionActivator::SystemExtensionActivator(async::Executor& main,
                                                   std::shared_ptr<ExtensionManager> manager)
    : main_(main), manager_(std::move(manager)) {}

void SystemExtensionActivator::deliver(Result r) {
  // Emptied before delivery, so a further answer from the same delegate fails its waiting_
  // comparison.
  auto w = std::move(waiting_);
  waiting_.reset();
  if (w) w->deliver(r);
}

async::Task<SystemExtensionActivator::Result> SystemExtensionActivator::activate(
    std::string identifier) {
  auto waiter = std::make_shared<Waiter>();
  waiter->executor = &main_;
  struct Await {
    std::shared_ptr<Waiter> w;
    SystemExtensionActivator* self;
    std::string id;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      w->h = h;
      self->main_.post([w = w, self = self, id = id] {
        if (self->waiting_) self->deliver(Result::failed);  // an earlier call ends first
        self->waiting_ = w;
        self->manager_->submitActivation(id, std::make_shared<Delegate>(self, w));
      });
    }
    Result await_resume() const { return *w->result; }
  };
  Await wait{waiter, this, std::move(identifier)};
  Result result = co_await wait;
  co_return result;
}

}  // namespace tivane::kit

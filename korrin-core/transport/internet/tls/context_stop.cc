/*
 * The watcher waits on two signals; only the context's end, index 0, requests the stop, while the
 * destructor's quit_ just wakes the thread for joining.
 */
#include "transport/internet/tls/context_stop.h"

#include "common/signal/waitable.h"

namespace korrin::transport::internet::tls {

ContextStop::ContextStop(const Context& ctx) {
  if (dynamic_cast<common::signal::Never*>(&ctx.Done())) return;
  watcher_ = common::task::Owned([this, ctx] {
    if (common::signal::Select({&ctx.Done(), &quit_}) == 0) source_.request_stop();
  });
}

ContextStop::~ContextStop() {
  if (watcher_.joinable()) {
    quit_.Signal();
    watcher_.join();
  }
}

}  // namespace korrin::transport::internet::tls

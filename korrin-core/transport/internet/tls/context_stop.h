#pragma once

#include <stop_token>
#include <thread>

#include "common/context/context.h"
#include "common/signal/notifier.h"
#include "common/task/owned.h"

namespace korrin::transport::internet::tls {

// A stop token that is requested when a context ends, for the platform
// handshake. A context that cannot end costs no thread; otherwise one
// watcher lives exactly as long as this object.
class ContextStop {
 public:
  explicit ContextStop(const Context& ctx);
  ~ContextStop();
  ContextStop(const ContextStop&) = delete;
  ContextStop& operator=(const ContextStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  common::signal::Notifier quit_;
  common::task::Owned watcher_;  // last: started once the rest exists
};

}  // namespace korrin::transport::internet::tls

/*
 * Stands in for the place a mux server sends its flows: each dispatch makes two pipes, gives the
 * worker one end of each and keeps the opposite ends for the test.
 */
#pragma once

#include <mutex>
#include <vector>

#include "app/proxyman/inbound/mux_server.h"
#include "common/mux/server.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::mux {

// The origin's ends of every flow the worker dispatched.
struct FakeDispatcher {
  struct Flow {
    net::Destination dest;
    std::shared_ptr<transport::pipe::Reader> fromWorker;
    std::shared_ptr<transport::pipe::Writer> toWorker;
  };
  std::mutex mu;
  std::vector<Flow> flows;

  DispatchFunc Func() {
    // The lambda holds a bare this, so the dispatcher must outlive every worker given it.
    return [this](const Context&, const net::Destination& d) -> Result<buf::Link> {
      auto [upR, upW] = transport::pipe::New();
      auto [downR, downW] = transport::pipe::New();
      std::lock_guard lock(mu);
      flows.push_back({d, upR, downW});
      return buf::Link{app::proxyman::inbound::NewFlowReader(downR), upW};
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return flows.size();
  }
  Flow At(std::size_t i) {
    std::lock_guard lock(mu);
    return flows.at(i);
  }
};

}  // namespace korrin::common::mux

#pragma once

#include <memory>
#include <vector>

#include "common/clock/clock.h"
#include "common/signal/done/done.h"
#include "proxy/blackhole/config.pb.h"
#include "proxy/proxy.h"

namespace korrin::proxy::blackhole {

// Swallows a flow: an optional fixed answer, then the end; UDP flows stay
// open, their datagrams dropped, until they fall idle.
class Handler final : public common::Object, public common::Closable, public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Handler>> New(const Config& config);

  error Process(const Context& ctx, transport::Link link,
                transport::internet::Dialer& dialer) override;
  // Ends every waiting UDP flow, and every later one at once.
  error Close() override;

  const std::vector<std::uint8_t>& Response() const { return response_; }
  // Before use: the clock of the answer's pause and the idle timers.
  void SetClock(common::clock::Clock& clk) { clock_ = &clk; }

 private:
  std::vector<std::uint8_t> response_;
  common::signal::done::Instance closed_;
  common::clock::Clock* clock_ = &common::clock::System();
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::proxy::blackhole

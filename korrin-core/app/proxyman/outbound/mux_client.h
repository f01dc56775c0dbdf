#pragma once

#include <memory>

#include "common/mux/client.h"
#include "proxy/proxy.h"
#include "transport/internet/dialer.h"

namespace korrin::app::proxyman::outbound {

// Sub-streams carried at once by one connection when the settings say 0,
// and over one connection's life.
inline constexpr std::uint32_t kDefaultMuxConcurrency = 8;
inline constexpr std::uint32_t kMuxMaxConnection = 128;
// Bytes each direction of a dialled mux connection holds.
inline constexpr std::int32_t kMuxPipeLimit = 64 << 10;

// Each worker is one flow of the proxy toward the mux marker destination,
// dialled by its own task.
class DialingWorkerFactory final : public common::mux::ClientWorkerFactory {
 public:
  // The proxy's Process with its dialer bound; the binding keeps what it
  // needs alive while a connection runs.
  using ProcessFunc = std::function<error(const Context&, transport::Link)>;

  DialingWorkerFactory(ProcessFunc proxy, common::mux::ClientStrategy strategy,
                       common::clock::Clock& clk = common::clock::System())
      : Proxy(std::move(proxy)), Strategy(strategy), clock_(clk) {}
  Result<std::shared_ptr<common::mux::ClientWorker>> Create() override;

  ProcessFunc Proxy;
  common::mux::ClientStrategy Strategy;

 private:
  common::clock::Clock& clock_;
};

// A manager whose picker makes workers through a DialingWorkerFactory.
std::shared_ptr<common::mux::ClientManager> NewDialingClientManager(DialingWorkerFactory::ProcessFunc proxy,
                                                                    common::mux::ClientStrategy strategy,
                                                                    bool enabled);

}  // namespace korrin::app::proxyman::outbound

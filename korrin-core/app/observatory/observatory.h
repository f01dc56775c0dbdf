#pragma once

// The observatory: probes the selected outbounds with one HTTP GET each, at
// a fixed pace, and keeps whether each answered and how long it took.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/observatory/config.pb.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "features/extension/observatory.h"
#include "features/outbound/outbound.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"

namespace korrin::app::observatory {

using core::app::observatory::Config;
using core::app::observatory::ObservationResult;
using core::app::observatory::OutboundStatus;
using core::app::observatory::ProbeResult;

// The delay of a dead outbound, in milliseconds.
inline constexpr std::int64_t kDeadDelay = 99999999;
// What a probe asks for when the configuration names no URL.
inline constexpr const char* kDefaultProbeURL = "https://www.google.com/generate_204";

// Gathers what the outbound handlers report about one probe's connection.
class errorCollector final : public common::session::ErrorOriginator {
 public:
  void SubmitError(const error& e) override;
  error UnderlyingError() const;

 private:
  mutable tivane::platform::sync::Mutex mu_;
  std::shared_ptr<common::errors::Error> report_ GUARDED_BY(mu_);
};

class Observer final : public features::extension::Observatory {
 public:
  // Requires the outbound manager and the dispatcher of the context's
  // instance; pauses and time stamps are measured on clk.
  static Result<std::shared_ptr<Observer>> New(const Context& ctx, const Config& config,
                                               common::clock::Clock& clk = common::clock::System());
  ~Observer() override;

  error Start() override;
  // Ends the loop: a pause in progress is cut short, a probe in progress
  // finishes within its limit. Joins the loop's task.
  error Close() override;
  Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const Context&) override;

  ProbeResult probe(const std::string& tag);
  void updateStatusForResult(const std::string& tag, const ProbeResult& r);

 private:
  Observer(const Context& ctx, Config config, common::clock::Clock& clk)
      : ctx_(ctx), config_(std::move(config)), clk_(clk) {}
  void background();
  // False when done was signalled before the pause ended.
  bool sleep(common::clock::Duration d);
  bool finished() const;
  std::vector<std::string> selectTags();

  const Context ctx_;
  const Config config_;
  common::clock::Clock& clk_;
  std::shared_ptr<features::outbound::Manager> ohm_;          // set once by New
  std::shared_ptr<features::routing::Dispatcher> dispatcher_;  // set once by New

  tivane::platform::sync::Mutex statusLock;
  std::vector<OutboundStatus> status_ GUARDED_BY(statusLock);

  mutable tivane::platform::sync::Mutex done_mu_;
  tivane::platform::sync::CondVar done_cv_;
  bool started_ GUARDED_BY(done_mu_) = false;
  bool done_ GUARDED_BY(done_mu_) = false;
  std::jthread loop_;
};

// Keeps the package's configuration creator in a static link.
void LinkConfig();

}  // namespace korrin::app::observatory

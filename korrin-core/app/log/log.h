#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/log/config.pb.h"
#include "common/base/result.h"
#include "common/log/log.h"
#include "features/feature.h"
#include "platform/sync/sync.h"

namespace korrin::app::log {

struct HandlerCreatorOptions {
  std::string Path;
};

using HandlerCreator = std::function<Result<std::shared_ptr<common::log::Handler>>(
    LogType, const HandlerCreatorOptions&)>;

// Replaces the creator of a log type; none is refused ("nil HandlerCreator").
error RegisterHandlerCreator(LogType t, HandlerCreator creator);

struct MaskBits {
  std::int64_t mask4 = 0;
  std::int64_t mask6 = 0;
};
// "", "full", "half", "quarter", or "/A+/B" prefix lengths kept visible.
Result<MaskBits> ParseMaskAddress(const std::string& text);
// The text with IP addresses masked to the given prefix lengths.
std::string MaskAddresses(const std::string& text, const MaskBits& m);

// The log feature: becomes the process-wide log handler when made, routes
// general messages to the error log (up to its level) and access and DNS
// records to the access log. Its level is the whole core's threshold.
class Instance final : public features::Feature,
                       public common::log::Handler,
                       public common::log::SeverityLogger,
                       public std::enable_shared_from_this<Instance> {
 public:
  static Result<std::shared_ptr<Instance>> New(const Context& ctx, const Config& config);

  error Start() override;
  error Close() override;
  features::FeatureType Type() const override { return features::TypeOf<Instance>(); }

  void Handle(std::shared_ptr<const common::log::Message> msg) override;
  common::log::Severity GetSeverity() const override { return config_.error_log_level(); }

 private:
  Instance(Config c, MaskBits m) : config_(std::move(c)), masks_(m), dns_(config_.enable_dns_log()) {}
  error SetUpLocked() REQUIRES(mu_);

  mutable tivane::platform::sync::SharedMutex mu_;
  const Config config_;
  std::shared_ptr<common::log::Handler> access_logger_ GUARDED_BY(mu_);
  std::shared_ptr<common::log::Handler> error_logger_ GUARDED_BY(mu_);
  bool active_ GUARDED_BY(mu_) = false;
  const MaskBits masks_;
  const bool dns_;
};

}  // namespace korrin::app::log

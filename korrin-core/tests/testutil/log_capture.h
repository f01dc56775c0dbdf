#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace korrin::testutil {

// Registers itself as the process-wide log handler for its lifetime and keeps
// the text of every message; the threshold is fixed at construction.
class LogCapture {
 public:
  explicit LogCapture(common::log::Severity threshold = common::log::Debug)
      : handler_(std::make_shared<Handler>(threshold)) {
    common::log::RegisterHandler(handler_);
  }
  ~LogCapture() {
    common::log::RegisterHandler(common::log::NewLogger(common::log::CreateStdoutLogWriter()));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }

 private:
  struct Handler final : common::log::Handler, common::log::SeverityLogger {
    explicit Handler(common::log::Severity s) : threshold(s) {}
    void Handle(std::shared_ptr<const common::log::Message> m) override {
      std::lock_guard lock(mu);
      lines.push_back(m->String());
    }
    common::log::Severity GetSeverity() const override { return threshold; }
    common::log::Severity threshold;
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Handler> handler_;
};

}  // namespace korrin::testutil

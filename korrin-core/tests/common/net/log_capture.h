#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace korrin::common::net::testing {

// Takes the process-wide log handler for the life of the object and keeps
// every record; the stdout logger is put back afterwards.
class LogCapture {
 public:
  struct Entry {
    log::Severity severity;
    std::string text;  // the content, without the severity tag
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { log::RegisterHandler(sink_); }
  ~LogCapture() { log::RegisterHandler(log::NewLogger(log::CreateStdoutLogWriter())); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> Entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }

 private:
  struct Sink final : log::Handler {
    void Handle(std::shared_ptr<const log::Message> msg) override {
      std::lock_guard lock(mu);
      if (auto* g = dynamic_cast<const log::GeneralMessage*>(msg.get())) {
        entries.push_back({g->severity, g->content.ToString()});
      } else {
        entries.push_back({log::Unknown, msg->String()});
      }
    }
    std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace korrin::common::net::testing

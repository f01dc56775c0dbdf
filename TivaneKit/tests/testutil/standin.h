#pragma once

#include <sys/types.h>

#include <string>

namespace tivane::kit::testing {

// tools/service-standin on 127.0.0.1 under its own test CA; stopped by its
// pid and its folder removed on destruction.
class StandIn {
 public:
  struct Options {
    std::string token = "session-token";
    double clockShift = 0;  // seconds the service's clock is ahead
    int leaseSeconds = 120;
  };
  explicit StandIn(Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url(const std::string& path) const;
  const std::string& caFile() const { return ca_; }
  // The public half of the key the stand-in signs update manifests with.
  std::string updateKey() const;
  // What the stand-in has counted so far under `name` ("enrolled",
  // "returned", "challenges", "browser", …), asked with curl.
  int count(const std::string& name) const;

 private:
  std::string dir_;
  std::string ca_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tivane::kit::testing

#pragma once

// dnsmasq, a name server nobody here wrote, on 127.0.0.1 at a free port
// (UDP and TCP), with the caller's records; stopped when the object goes.

#include <memory>
#include <string>
#include <vector>

namespace tivane::engine::testing {

class Dnsmasq {
 public:
  // Null with the reason when dnsmasq is missing or does not answer.
  static std::unique_ptr<Dnsmasq> Start(const std::vector<std::string>& records, std::string* why);
  ~Dnsmasq();
  uint16_t port() const { return port_; }

 private:
  Dnsmasq() = default;
  int pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tivane::engine::testing

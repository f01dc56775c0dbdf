#pragma once

// Real TLS 1.3 sites on loopback for the tests of what a site sends after
// its handshake: `openssl s_server` and nginx, over one self-signed
// certificate. Each is killed when its object goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "testutil/reality_peers.h"

namespace korrin::testutil {

class TlsSite {
 public:
  // s_server -tls1_3 with these extra arguments (e.g. "-num_tickets 3").
  static std::unique_ptr<TlsSite> SServer(const std::string& args = "");
  static std::unique_ptr<TlsSite> Nginx();

  uint16_t port() const { return port_; }
  std::string dest() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TlsSite();
  TempFolder dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> process_;
};

}  // namespace korrin::testutil

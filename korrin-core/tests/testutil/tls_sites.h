#pragma once

// Real TLS 1.3 sites on loopback for the tests of what a site sends after
// its handshake: `openssl s_server` and nginx, over the test PKI's leaf.
// Each is stopped when its object goes away.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki.h"
#include "s_server.h"
#include "testutil/reality_peers.h"

namespace korrin::testutil {

class TlsSite {
 public:
  // s_server -tls1_3 with these extra arguments (e.g. -num_tickets 3).
  static std::unique_ptr<TlsSite> SServer(const std::vector<std::string>& args = {});
  static std::unique_ptr<TlsSite> Nginx();

  uint16_t port() const { return port_; }

 private:
  TlsSite() = default;
  tivane::platform::tls::testing::TestPki pki_;
  uint16_t port_ = 0;
  std::unique_ptr<tivane::platform::tls::testing::SServer> s_server_;
  std::unique_ptr<Child> nginx_;
};

}  // namespace korrin::testutil

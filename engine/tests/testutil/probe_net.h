#pragma once

// A network namespace of the test's own (only its loopback), nginx inside
// it with a test CA, and a small core whose outbound "proxy" is the direct
// outbound, all removed when the object goes, also after a failure.
//
// Servers, all on port 443 (the namespace is private, so fixed ports meet
// nobody):
//   127.0.0.2  /generate_204 -> 204; /v1/quality-probe -> the 131072-byte file
//   127.0.0.3  204 that declares a body (Content-Length: 5)
//   127.0.0.4  200
//   127.0.0.5  301 (not followed)
//   127.0.0.6  a certificate of another CA
//   127.0.0.7  dropped by nftables (never answers)
//   127.0.0.8  plain HTTP, no TLS
//   127.0.0.9  nothing listens
//   127.0.0.10 /generate_204 -> 204 over TLS 1.2 only
//   /v1/quality-probe on port 8443:
//   127.0.0.2:8443  the 131072-byte file at 8 KiB/s
//   127.0.0.3:8443  a file of 131071 bytes
//   127.0.0.4:8443  204
//   127.0.0.5:8443  the 131072-byte file at 48 KiB/s

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/tls/root_store.h"

namespace tivane::engine::testing {

class ProbeNet {
 public:
  // Null with the reason when the machine cannot (not root, tools missing).
  static std::unique_ptr<ProbeNet> Make(std::string* why);
  ~ProbeNet();

  const std::string& name() const { return ns_; }
  // The test CA's roots: every server but 127.0.0.6 verifies against them.
  std::shared_ptr<const platform::tls::RootStore> roots() const { return roots_; }
  // The test CA's certificate, as PEM.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // The core (created inside the namespace), with "proxy" = direct.
  const std::shared_ptr<korrin::core::Instance>& core() const { return core_; }

  // Runs fn on a thread that entered the namespace; what it dials (and the
  // threads it starts) lives there.
  void In(const std::function<void()>& fn) const;
  bool Sh(const std::string& cmd) const;
  // The requests 127.0.0.2:443 saw, one line each:
  // request line|Host|User-Agent|Accept-Encoding|Connection.
  std::string Requests() const;

 private:
  ProbeNet() = default;
  bool Setup(std::string* why);

  std::string ns_;
  std::string dir_;
  std::vector<int> pids_;
  std::shared_ptr<const platform::tls::RootStore> roots_;
  std::shared_ptr<korrin::core::Instance> core_;
};

}  // namespace tivane::engine::testing

// Declares `net`, a fresh ProbeNet, or skips the test when the machine
// cannot build one (and fails it when building went wrong half-way).
#define NEED_PROBE_NET(net)                                                 \
  std::string why;                                                          \
  auto net = ::tivane::engine::testing::ProbeNet::Make(&why);               \
  if (!net) {                                                               \
    if (HasFailure()) return;                                               \
    GTEST_SKIP() << why;                                                    \
  }

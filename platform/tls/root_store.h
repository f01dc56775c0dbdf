#pragma once

// A set of trust anchors. Built only from what the caller configures: a
// store that fails to build is an error, never a reason to use other roots.
// Every certificate in a store is an anchor, CA or not (a configured
// intermediate ends a chain). Shared read-only between connections.

#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

class RootStore {
 public:
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Every certificate of the PEM text; fails if there is none or one does not parse.
  static Result<std::shared_ptr<const RootStore>> FromPem(std::string_view pem);
  static Result<std::shared_ptr<const RootStore>> FromDer(const std::vector<Bytes>& certificates);
  // The operating system's trust store; only when the caller asks for it.
  static Result<std::shared_ptr<const RootStore>> System();

  X509_STORE* store() const { return store_; }
  size_t size() const { return count_; }

 private:
  RootStore();
  X509_STORE* store_;
  size_t count_ = 0;
};

}  // namespace tivane::platform::tls

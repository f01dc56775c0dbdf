#pragma once

// A set of trust anchors. Built only from what the caller configures: a
// store that fails to build is an error, never a reason to use other roots.
// Every certificate in a store is an anchor, CA or not (a configured
// intermediate ends a chain). Shared read-only between connections.

#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

using Sha256 = std::array<uint8_t, 32>;

// A root trusted only for certificates issued up to a date: a chain ending
// in it is refused when any of its certificates has a later not-before
// time. `text` is the date as the root bundle gives it, for the error.
struct DistrustAfter {
  std::time_t after = 0;
  std::string text;
};
// By the SHA-256 of the root's DER encoding.
using DistrustList = std::map<Sha256, DistrustAfter>;

class RootStore {
 public:
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Every certificate of the PEM text; fails if there is none or one does not parse.
  static Result<std::shared_ptr<const RootStore>> FromPem(std::string_view pem);
  static Result<std::shared_ptr<const RootStore>> FromDer(const std::vector<Bytes>& certificates,
                                                          DistrustList distrust = {});
  // The operating system's trust store; only when the caller asks for it.
  static Result<std::shared_ptr<const RootStore>> System();

  X509_STORE* store() const { return store_; }
  size_t size() const { return count_; }
  const DistrustList& distrust() const { return distrust_; }
  // The constraints of the store a verification runs against; none for a
  // store that is no RootStore's.
  static const DistrustList* DistrustOf(X509_STORE* store);

 private:
  RootStore();
  X509_STORE* store_;
  size_t count_ = 0;
  DistrustList distrust_;
};

}  // namespace tivane::platform::tls

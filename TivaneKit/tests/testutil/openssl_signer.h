#pragma once

#include <cstdint>
#include <string>

#include "testutil/python.h"
#include <vector>

namespace tivane::kit::testing {

// Keys and signatures made by the openssl command line, in a temporary
// folder removed on destruction.
class OpensslSigner {
 public:
  OpensslSigner();
  ~OpensslSigner();
  OpensslSigner(const OpensslSigner&) = delete;
  OpensslSigner& operator=(const OpensslSigner&) = delete;

  // Makes an EC key named `name` on `curve` (prime256v1, secp384r1, ...).
  void makeKey(const std::string& name, const std::string& curve = "prime256v1");
  // Standard base64 of the key's DER SubjectPublicKeyInfo.
  std::string publicKeyBase64(const std::string& name);
  // DER ECDSA signature over SHA-256 of `message`.
  std::vector<uint8_t> sign(const std::string& name, const std::string& message);

 private:
  std::string dir_;
};

std::string runCommand(const std::string& command);

}  // namespace tivane::kit::testing

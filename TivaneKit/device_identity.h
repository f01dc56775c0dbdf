#pragma once

// The device's Ed25519 signing key, its name and its hardware hint.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/signature.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tivane::kit {

class DeviceIdentity {
 public:
  static constexpr std::array<uint8_t, 12> spkiPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                         0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

  // A fresh key from the system's random generator.
  DeviceIdentity();
  // Throws CryptoError unless `raw` is a 32-byte private key.
  explicit DeviceIdentity(std::span<const uint8_t> raw);

  std::vector<uint8_t> rawRepresentation() const;
  std::vector<uint8_t> publicKeyRaw() const;
  std::vector<uint8_t> publicKeySPKI() const { return spki(publicKeyRaw()); }
  std::string publicKeyPEM() const { return pem(publicKeyRaw()); }

  static std::vector<uint8_t> spki(std::span<const uint8_t> publicKey);
  static std::string pem(std::span<const uint8_t> publicKey);

  // Standard base64 of the Ed25519 signature of the nonce's UTF-8 bytes as
  // received. Throws CryptoError when signing fails.
  std::string sign(std::string_view nonce) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

struct DeviceName {
  // The naming rule over a model identifier ("MacBookPro18,3") and a
  // product name ("MacBook Air (M2, 2022)").
  static std::string mac(std::optional<std::string_view> identifier, std::optional<std::string_view> productName);
  // This machine's name: the same rule over the DMI product name.
  static std::string current();
};

struct HardwareHint {
  static constexpr std::string_view prefix = "tivane-device-v1:";
  static std::string hint(std::string_view stableID);
  // The hardware UUID (DMI product_uuid, readable by root only), else none.
  static std::optional<std::string> stableID();
  static std::optional<std::string> current();
};

}  // namespace tivane::kit

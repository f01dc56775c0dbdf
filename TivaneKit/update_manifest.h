#pragma once

// The service's signed statement of the current app version. Only a manifest
// whose signature and every field check out becomes an AppVersionInfo; any
// other gives nothing at all.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/date.h"
#include "TivaneKit/json_coding.h"

namespace tivane::kit {

struct SignedManifest {
  std::optional<std::string> keyId;
  std::optional<std::string> payload;
  std::optional<std::string> signature;

  static SignedManifest decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};

struct AppVersionInfo {
  std::string latest;
  std::optional<std::string> minimum;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<int64_t> size;
  std::optional<std::map<std::string, std::string>> notes;

  static AppVersionInfo decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const AppVersionInfo&, const AppVersionInfo&) = default;
};

struct UpdateManifest {
  static constexpr size_t kMaxPayload = 8192;    // UTF-16 code units
  static constexpr size_t kMaxSignature = 512;   // UTF-16 code units
  static constexpr int64_t kMaxSize = 314572800;  // 300 MiB
  static constexpr int64_t kMaxValidity = 34560000;  // 400 days
  static constexpr int64_t kMaxAhead = 86400;
  static constexpr size_t kMaxNote = 500;  // UTF-16 code units

  // Key id to standard base64 of a P-256 DER SubjectPublicKeyInfo.
  static const std::map<std::string, std::string>& keys();
  // Platform name to the installer's file name.
  static const std::map<std::string, std::string>& files();

  static std::optional<AppVersionInfo> open(const std::optional<SignedManifest>& manifest, std::string_view platform,
                                            Date now, const std::map<std::string, std::string>& keys);
};

// Text length as UTF-16 code units, of valid UTF-8.
size_t utf16Length(std::string_view utf8);
// One to `maxGroups` dot-separated groups of one to six ASCII digits.
bool digitGroups(std::string_view text, size_t maxGroups);
// A JSON object of texts.
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, std::map<std::string, std::string>& out);
Json encodeValue(const std::map<std::string, std::string>& v, DateForm form);

}  // namespace tivane::kit

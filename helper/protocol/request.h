#pragma once
// Decoding of the app's one request line. Every error text stays inside the
// helper; the app only ever sees reply::kBadRequest.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tivane::helper {

inline constexpr std::size_t kMaxRequestBytes = 8192;  // newline included by the reader
inline constexpr std::size_t kMaxAllowEntries = 32;
inline constexpr std::size_t kMaxAllowEntryBytes = 45;
inline constexpr std::int64_t kLeaseWindowSeconds = 130;

struct Request {
  std::string cmd;
  std::string params;
  std::int64_t expiresAt = 0;
  std::int64_t ownerPid = 0;
  std::vector<std::string> allow;
  bool hasAllow = false;  // present whatever its value, null and [] included
};

struct DecodeError {
  std::string message;
};

// Keys of the top-level object, each one of the five known ones and once.
enum RequestKey : unsigned { kKeyCmd = 1, kKeyParams = 2, kKeyExpiresAt = 4, kKeyOwnerPid = 8, kKeyAllow = 16 };
std::variant<unsigned, DecodeError> exactKeys(std::string_view line);

// line without its newline.
std::variant<Request, DecodeError> decodeRequest(std::string_view line);

// (lease end in Unix seconds, valid): now < end <= now + 130 s.
std::pair<std::int64_t, bool> leaseExpiry(std::int64_t expiresAt, std::int64_t nowUnixSeconds);

}  // namespace tivane::helper

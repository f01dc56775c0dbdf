#pragma once
// The tunnel parameter text: KEY=VALUE lines that the app writes, the helper
// checks and writes again for the engine, and the engine reads last. This is
// its one grammar: how a text splits into keys and values, the syntax and
// bounds of every value, and the text in the fixed key order. The app, the
// helper and the engine add their own errors on top, so a bound that one of
// them takes is one that the others take too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::platform::params {

inline constexpr std::size_t kMaxTextBytes = 4096;
// A DNS name: at most 253 bytes of text, in labels of at most 63.
inline constexpr std::size_t kMaxServerNameBytes = 253;
inline constexpr std::size_t kMaxResolvers = 3;
inline constexpr std::int64_t kMaxPort = 65535;
inline constexpr std::int64_t kMaxIfIndex = 16777216;
inline constexpr std::array<std::string_view, 10> kFingerprints = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};

// A decimal integer in [lo, hi] written in its shortest form: no sign, no
// leading zero.
std::optional<std::int64_t> decimal(std::string_view text, std::int64_t lo, std::int64_t hi);
// An IPv4 address in its one canonical dotted form.
bool ipv4(std::string_view text);
// A lower-case UUID text.
bool uuid(std::string_view text);
// ^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$, no longer
// than a DNS name may be.
bool serverName(std::string_view text);
// 32 bytes in 43 characters of unpadded URL-safe base64.
bool publicKey(std::string_view text);
// 0 to 8 pairs of lower-case hex digits.
bool shortID(std::string_view text);
bool fingerprint(std::string_view name);
bool port(std::int64_t n);
bool ifIndex(std::int64_t n);
// The DNS value: 1 to kMaxResolvers canonical IPv4 addresses joined by ",".
std::optional<std::vector<std::string>> resolvers(std::string_view text);

// The values of one text. Mode is "smart" or "all" once parsed; IfIndex is
// 0 when the text has none.
struct Values {
  std::string Address;
  int Port = 0;
  std::string ID;
  std::string SNI;
  std::string PBK;
  std::string SID;
  std::string FP;
  std::vector<std::string> DNS;
  std::string Mode;
  bool BlockAds = false;
  std::int64_t IfIndex = 0;

  bool operator==(const Values&) const = default;
};

// Whether a text may carry IFINDEX: only the helper writes it, so only the
// engine reads it.
enum class IfIndexKey { refused, accepted };

// The values of a whole text, or nullopt for any fault of it.
std::optional<Values> parse(std::string_view text, IfIndexKey ifIndexKey);

// The text in the fixed key order, every line ended by a line feed: MODE
// always ("all" when Mode is empty), BLOCK=ads when set, IFINDEX last when
// greater than 0.
std::string write(const Values& v);

}  // namespace tivane::platform::params

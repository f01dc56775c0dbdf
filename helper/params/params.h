#pragma once
// The helper's own check of the app's tunnel parameter text, and the text it
// writes for the engine instead. The engine only ever sees canonical() output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::helper {

inline constexpr std::size_t kMaxParamsBytes = 4096;
inline constexpr std::size_t kMaxResolvers = 3;
// A DNS name: at most 253 bytes of text, in labels of at most 63.
inline constexpr std::size_t kMaxServerNameBytes = 253;
inline constexpr std::string_view kParamsRefused = "unsafe connection settings refused";

struct Params {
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
  std::int64_t IfIndex = 0;  // set by the helper in smart mode, never by the app

  std::string canonical() const;
  bool operator==(const Params&) const = default;
};

// True when text is an IPv4 address in its one canonical dotted form.
bool ipv4(std::string_view text);

// The parsed record, or nullopt for any fault (the caller reports
// kParamsRefused and nothing else).
std::optional<Params> parseParams(std::string_view text);

}  // namespace tivane::helper

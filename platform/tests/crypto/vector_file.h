/*
 * Loads test vectors from a JSON file in the source tree and turns their hex fields into bytes;
 * both helpers throw on bad input, so a missing file or malformed digit ends the calling test
 * instead of yielding partial data.
 */
#pragma once

// Reads the published test vectors copied under platform/tests/data.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tivane::platform::crypto::testing {

inline nlohmann::json ReadVectorFile(const std::string& relative) {
  std::string path = std::string(TIVANE_SOURCE_DIR) + "/platform/tests/data/" + relative;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

// Each pair of digits makes one byte, high nibble first: "4a" gives 4 << 4 | 10 = 0x4a. An empty
// string gives an empty vector.
inline std::vector<uint8_t> Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace tivane::platform::crypto::testing

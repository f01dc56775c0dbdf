#pragma once

// A file's bytes, for the certificates and keys the tests' PKI writes.

#include <fstream>
#include <iterator>
#include <string>

namespace korrin::transport::internet::hysteria::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace korrin::transport::internet::hysteria::testing

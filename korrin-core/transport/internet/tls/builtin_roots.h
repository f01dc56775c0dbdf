#pragma once

// The published root bundle this build trusts by default, compiled into the
// program from the distribution's certificate package (Mozilla's roots,
// without locally added ones) when it was built: a machine without the
// package's folder still has every root.

#include <cstddef>
#include <span>

namespace korrin::transport::internet::tls {

struct BuiltinRoot {
  const unsigned char* der;
  std::size_t size;
};

// Defined by the generated source of the build.
std::span<const BuiltinRoot> BuiltinRoots();

}  // namespace korrin::transport::internet::tls

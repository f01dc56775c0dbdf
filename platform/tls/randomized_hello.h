#pragma once

// Randomized hellos: a spec drawn from a seed, for the "randomized"
// fingerprints. The same seed and weights give the same spec, so every
// connection of a process that keeps its seed sends the same shape.

#include <cstdint>

#include "platform/tls/hello_template.h"

namespace tivane::platform::tls {

struct RandomizedWeights {
  double tls13_max = 0.7;        // TLS 1.3 offered (else TLS 1.2 only)
  double p256_share_first = 0.5;  // the P-256 share before X25519
  double second_share = 0.4;      // a second key share next to the first
  double grease = 0.5;            // GREASE values and extensions
  double optional_extension = 0.5;  // each optional extension
};

// The weights with TLS 1.3 always offered and P-256 never first.
RandomizedWeights TunedRandomizedWeights();

HelloSpec RandomizedSpec(uint64_t seed, const RandomizedWeights& weights, bool alpn);

}  // namespace tivane::platform::tls

#pragma once

// Browser ClientHello presets: each is the hello of one browser version,
// written as data. Names are "<browser>_<version>":
//   chrome_133 (default), chrome_131, chrome_120, chrome_120_pq,
//   chrome_115_pq, chrome_112, chrome_106_shuffle, chrome_102, chrome_100,
//   edge_106, firefox_120, firefox_105, firefox_102, firefox_99,
//   safari_16_0, ios_14.
// Randomized hellos come from randomized_hello.h. Versions whose hello is
// not known well enough to reproduce have no preset; callers map those
// names to the nearest preset here.

#include <span>
#include <string_view>

#include "platform/tls/hello_template.h"

namespace tivane::platform::tls {

// The default: Chrome 133.
const HelloSpec& DefaultPreset();
// The preset of that exact name, or null.
const HelloSpec* FindPreset(std::string_view name);
std::span<const HelloSpec* const> AllPresets();

// A plain hello of this library (no imitation): TLS 1.3 and 1.2, X25519 and
// P-256 shares. Also used by tests that need a particular suite or group.
HelloSpec PlainSpec(std::vector<uint16_t> tls13_suites = {}, std::vector<uint16_t> key_shares = {});

}  // namespace tivane::platform::tls

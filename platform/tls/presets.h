#pragma once

// Browser ClientHello presets: each is the hello of one browser version,
// written as data. Names are "<browser>_<version>" (see AllPresets).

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

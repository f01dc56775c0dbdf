#pragma once

// Browser ClientHello presets: each is the hello of one browser version,
// written as data. Names are "<browser>_<version>[_<variant>]":
//   chrome_133 (default), 131, 120, 120_pq, 115_pq, 115_pq_psk,
//   114_padding_psk_shuf, 112, 112_psk_shuf, 106_shuffle, 102, 100,
//   100_psk, 96, 87, 83, 72, 70, 62, 58;
//   edge_106, edge_85; 360_11_0, 360_7_5; qq_11_1; android_11_okhttp;
//   firefox_148, 120, 105, 102, 99, 65, 63, 56, 55;
//   safari_26_3, safari_16_0; ios_14, ios_13, ios_12_1, ios_11_1.
// The _psk variants list pre_shared_key, which is only written when a
// session is resumed; without one they send what the browser sends without
// a ticket. Randomized hellos come from randomized_hello.h.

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

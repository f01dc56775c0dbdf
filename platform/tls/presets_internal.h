#pragma once

// Constructors of the preset tables, one per browser version, and the
// Chromium building blocks that several browsers share.

#include <string>
#include <vector>

#include "platform/tls/hello_template.h"

namespace tivane::platform::tls::presets {

HelloSpec Chrome58();
HelloSpec Chrome62();
HelloSpec Chrome70();
HelloSpec Chrome72();
HelloSpec Chrome83();
HelloSpec Chrome87();
HelloSpec Chrome96();
HelloSpec Chrome100();
HelloSpec Chrome100Psk();
HelloSpec Chrome102();
HelloSpec Chrome112();
HelloSpec Chrome112PskShuffle();
HelloSpec Chrome114PaddingPskShuffle();
HelloSpec Chrome115Pq();
HelloSpec Chrome115PqPsk();
HelloSpec Chrome120();
HelloSpec Chrome120Pq();
HelloSpec Chrome131();
HelloSpec Chrome133();
HelloSpec Chrome106Shuffle();
HelloSpec Edge85();
HelloSpec Edge106();
HelloSpec Browser360_7_5();
HelloSpec Browser360_11_0();
HelloSpec QqBrowser11_1();
HelloSpec AndroidOkHttp11();
HelloSpec Firefox55();
HelloSpec Firefox56();
HelloSpec Firefox63();
HelloSpec Firefox65();
HelloSpec Firefox99();
HelloSpec Firefox102();
HelloSpec Firefox105();
HelloSpec Firefox120();
HelloSpec Firefox148();
HelloSpec Safari16();
HelloSpec Safari26_3();
HelloSpec Ios11_1();
HelloSpec Ios12_1();
HelloSpec Ios13();
HelloSpec Ios14();

// Chrome's suites since TLS 1.3 (GREASE first), before 3DES was dropped in 93.
std::vector<uint16_t> ChromeSuites(bool with_3des);
// Chrome's signature algorithms; rsa_pkcs1_sha1 last until Chrome 7x.
std::vector<uint16_t> ChromeSigalgs(bool with_sha1);
// The extension list of Chrome 72..109 (before shuffling), with or without
// ALPS (at `alps_code`) and GREASE ECH.
std::vector<uint16_t> ChromeExtensions(bool alps, uint16_t alps_code, bool ech);
// Suites, groups, shares, versions, ALPN and ALPS of Chrome 96..130; the
// caller adds the extension list.
HelloSpec ChromeBase(std::string name);

}  // namespace tivane::platform::tls::presets

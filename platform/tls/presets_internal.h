#pragma once

// Constructors of the preset tables, one per browser version.

#include "platform/tls/hello_template.h"

namespace tivane::platform::tls::presets {

HelloSpec Chrome100();
HelloSpec Chrome102();
HelloSpec Chrome112();
HelloSpec Chrome115Pq();
HelloSpec Chrome120();
HelloSpec Chrome120Pq();
HelloSpec Chrome131();
HelloSpec Chrome133();
HelloSpec Chrome106Shuffle();
HelloSpec Edge106();
HelloSpec Firefox99();
HelloSpec Firefox102();
HelloSpec Firefox105();
HelloSpec Firefox120();
HelloSpec Safari16();
HelloSpec Ios14();

}  // namespace tivane::platform::tls::presets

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

}  // namespace tivane::platform::tls::presets

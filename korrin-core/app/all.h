#pragma once

namespace korrin::app {

// Pulls every component with a configuration creator into a static link,
// so that a core configuration can name any of them.
void LinkAll();

}  // namespace korrin::app

#pragma once

// The SHA-256 digests of the installer scripts this build ships, computed
// from the scripts when the build was configured. The setup refuses to run
// a script whose bytes no longer match.
#include "TivaneKit/helper_setup.h"

namespace tivane::kit {

ScriptDigests shippedScriptDigests();

// Where the scripts and the other installer files lie in the source tree, so
// that the build can put them into the app's bundle.
inline constexpr const char* kShippedScripts[] = {PrivilegedHelperSetup::kInstallScript,
                                                  PrivilegedHelperSetup::kUninstallScript};

}  // namespace tivane::kit

#pragma once

// Pieces of the sign-in screen. The browser step opens the page the service
// names; xdg-open would also hand file: and custom schemes to whatever
// claims them, so only https pages on the service's own origins are opened.

#include <string>
#include <vector>

#include "TivaneKit/model/sign_in_flow.h"
#include "TivaneKit/service_configuration.h"

namespace tivane::ui {

struct BrowserOpener {
  // "https://host[:port]" of the API base; https only, whatever the base.
  static std::vector<std::string> serviceOrigins(const kit::ServiceConfiguration& c);
  // An absolute https URL without user information whose origin (scheme,
  // host, port) is one of `origins`.
  static bool allowed(const std::string& url, const std::vector<std::string>& origins);
  // The opener handed to the flow: refuses what is not allowed (the flow
  // then shows the address for the person to open), else xdg-open.
  static kit::SignInFlow::Opener make(std::vector<std::string> origins);
};

}  // namespace tivane::ui

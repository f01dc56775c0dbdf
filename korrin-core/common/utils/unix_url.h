#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korrin::common::utils {

// Splits a target naming a Unix socket ("/run/app.sock:/hook", "@name:/x")
// into an HTTP URL and the socket path; any other target comes back as the
// URL with an empty path.
std::pair<std::string, std::string> SplitHTTPUnixURL(std::string_view target);

}  // namespace korrin::common::utils

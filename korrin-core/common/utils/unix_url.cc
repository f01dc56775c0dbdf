#include "common/utils/unix_url.h"

namespace korrin::common::utils {

std::pair<std::string, std::string> SplitHTTPUnixURL(std::string_view target) {
  if (target.empty() || (target.front() != '/' && target.front() != '@')) return {std::string(target), ""};
  size_t i = target.find(":/");
  // Without a cut point the whole target is the socket path.
  if (i == std::string_view::npos) return {"http://localhost/", std::string(target)};
  return {"http://localhost" + std::string(target.substr(i + 1)), std::string(target.substr(0, i))};
}

}  // namespace korrin::common::utils

#include "helper/params/params.h"

namespace tivane::helper {

std::optional<Params> parseParams(std::string_view text) {
  // IFINDEX is the helper's own line: the app may not choose the uplink.
  auto values = platform::params::parse(text, platform::params::IfIndexKey::refused);
  if (!values) return std::nullopt;
  Params p;
  static_cast<platform::params::Values&>(p) = std::move(*values);
  return p;
}

std::string Params::canonical() const { return platform::params::write(*this); }

}  // namespace tivane::helper

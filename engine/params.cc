#include "engine/params.h"

namespace tivane::engine {

const korrin::error& ErrUnsafeSettings() {
  static const korrin::error e = korrin::MakeError("unsafe connection settings refused");
  return e;
}

korrin::Result<Params> ParseParams(std::string_view text) {
  // The engine reads the helper's text, the one that carries IFINDEX.
  auto values = platform::params::parse(text, platform::params::IfIndexKey::accepted);
  if (!values) return ErrUnsafeSettings();
  Params p;
  static_cast<platform::params::Values&>(p) = std::move(*values);
  return p;
}

}  // namespace tivane::engine

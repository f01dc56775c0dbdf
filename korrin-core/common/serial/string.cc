/*
 * Renders stored message parts as text on demand and joins them without separators.
 */
#include "common/serial/string.h"

#include <cstdio>

namespace korrin::common::serial {

namespace detail {
// %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5", 1234567 gives
// "1.23457e+06".
std::string FormatDouble(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}
}  // namespace detail

std::string AnyValue::ToString() const {
  // std::visit needs an overload for every alternative of v_, so a new one must be handled here to
  // compile.
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(const error& e) const { return e ? e->Error() : std::string(); }
    std::string operator()(const Held& h) const { return h.h ? h.h->Render() : std::string(); }
  };
  return std::visit(Visit{}, v_);
}

std::string ConcatValues(const std::vector<AnyValue>& parts) {
  std::string out;
  for (const auto& p : parts) out += p.ToString();
  return out;
}

}  // namespace korrin::common::serial

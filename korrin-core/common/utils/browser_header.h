#pragma once

// Request headers of a current desktop browser for the HTTP requests the
// core makes on its own, with versions that move with the calendar. The
// versions come from a generator seeded by this machine's processor, so one
// machine shows the same versions all day.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::common::utils {

// Header names map to their values, first value first.
using HttpHeader = std::map<std::string, std::vector<std::string>>;

// The User-Agent value that selects the set without any User-Agent.
inline constexpr std::string_view kRemoveUserAgentSelector = "libcurl";

// Fills `header` for a request of `variant` ("nav", "fetch", "ws"): the
// Chrome set unless the header's User-Agent names another set.
void TryDefaultHeadersWith(HttpHeader& header, std::string_view variant);

namespace browser_internal {

// Deterministic uniform numbers in [0, 1) from a 64-bit seed.
class Randomizer {
 public:
  explicit Randomizer(uint64_t seed) : state_(seed) {}
  double Uniform();

 private:
  uint64_t Next();
  uint64_t state_;
};

// 64-bit FNV-1 (multiply, then exclusive-or).
uint64_t Fnv1(std::string_view text);
// The six processor numbers written one after another.
std::string ProcessorText();
Randomizer& GetRandomizer();

// Versions for the instant `unix_seconds` and the draw r.
int ChromeVersion(int64_t unix_seconds, double r);
int FirefoxVersion(int64_t unix_seconds, double r);
std::string CurlVersion(int64_t unix_seconds, double r);
// `local_year`: the calendar year of the instant in local time.
std::string SafariVersion(int64_t unix_seconds, double r, int local_year);

// The client-hint brand list of Chrome ("chrome") or Edge ("edge") version v.
std::string GreasedChUa(int v, std::string_view browser);

}  // namespace browser_internal
}  // namespace korrin::common::utils

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "platform/tls/hello_template.h"
#include "platform/tls/randomized_hello.h"

namespace korrin::transport::internet::tls {

namespace ptls = tivane::platform::tls;

// A ClientHello preset: which browser's hello to send. Seed and weights
// exist only for randomized hellos; a randomized preset without a seed
// draws a fresh shape for every connection.
struct Fingerprint {
  enum class Kind : std::uint8_t {
    kPreset,             // a browser hello of platform/tls, by preset name
    kPlain,              // the library's own, unimitated hello
    kRandomized,         // ALPN offered or not, as the seed falls
    kRandomizedALPN,
    kRandomizedNoALPN,
  };
  Kind kind = Kind::kPreset;
  std::string client;   // "Chrome", "Firefox", ...
  std::string version;  // "133", "11_okhttp", ...
  std::string preset;   // platform/tls preset name, for kPreset
  std::optional<std::uint64_t> seed;
  std::optional<ptls::RandomizedWeights> weights;
};

// The preset a fingerprint name selects. The empty name is Chrome 133. The
// tables are searched in order (named, recent, extra), names compared
// exactly; null for a name found nowhere or bound to no preset ("unsafe"):
// the caller then uses the plain client.
const Fingerprint* GetFingerprint(std::string_view name);

// The hello that a fingerprint describes; an error when this build has no
// preset of that name.
Result<ptls::HelloSpec> HelloSpecOf(const Fingerprint& fp);

// The three tables as data: name and preset (null: none), for the tests and
// for the report of presets still missing.
struct FingerprintEntry {
  std::string_view name;
  const Fingerprint* fingerprint;
};
std::vector<FingerprintEntry> NamedFingerprints();
std::vector<FingerprintEntry> RecentFingerprints();
std::vector<FingerprintEntry> ExtraFingerprints();

}  // namespace korrin::transport::internet::tls

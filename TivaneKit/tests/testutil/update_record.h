#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "testutil/openssl_signer.h"

namespace tivane::kit::testing {

// Writes `root`/v1/app-versions: the service's answer with a macOS version
// record for `version` of `size` bytes and `sha256`, valid for a day from
// now, signed by the openssl command line with `signer`'s key `keyId`.
void writeSignedVersionRecord(OpensslSigner& signer, const std::string& keyId, const std::filesystem::path& root,
                              const std::string& version, const std::string& sha256, int64_t size);

}  // namespace tivane::kit::testing

/*
 * Writes a signed version record in the form a client fetches it. The signature covers a prefix
 * line and then the payload's exact bytes, and the file carries those same bytes in base64, so the
 * payload must not be formatted again in between. The arguments are put into the JSON unescaped
 * and must hold no quotes or backslashes.
 */
#include "testutil/update_record.h"

#include <ctime>
#include <fstream>
#include <vector>

#include "TivaneKit/signature.h"

namespace tivane::kit::testing {

void writeSignedVersionRecord(OpensslSigner& signer, const std::string& keyId, const std::filesystem::path& root,
                              const std::string& version, const std::string& sha256, int64_t size) {
  // With now at 1000, the record is issued at 940 and expires at 87400.
  const long now = static_cast<long>(std::time(nullptr));
  const std::string payload =
      R"({"schema":1,"platform":"macos","version":")" + version +
      R"(","minimum":null,"file":"Tivane-VPN-macOS-arm64.dmg","sha256":")" + sha256 + R"(","size":)" +
      std::to_string(size) + R"(,"notes":{"en":"Faster."},"issued":)" + std::to_string(now - 60) +
      R"(,"expires":)" + std::to_string(now + 86400) + "}";
  auto sig = signer.sign(keyId, "tivane-update-v1\n" + payload);
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  std::filesystem::create_directories(root / "v1");
  std::ofstream(root / "v1" / "app-versions", std::ios::binary)
      << R"({"signed":{"keyId":")" << keyId << R"(","payload":")" << encodeBase64(bytes) << R"(","signature":")"
      << encodeBase64(sig) << R"("}})";
}

}  // namespace tivane::kit::testing

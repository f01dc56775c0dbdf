/*
 * Translates the protobuf settings of a REALITY server into the struct that the platform TLS
 * library takes. GetREALITYConfig copies the plain fields and returns at the first one that fails
 * its check, so a caller gets either a complete result or an error. The key log is treated more
 * mildly: when its file cannot be opened, KeyLogWriterFromConfig logs that and the settings come
 * back without a writer.
 */
#include "transport/internet/reality/config.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "platform/crypto/mldsa65.h"

namespace korrin::transport::internet::reality {

namespace ptls = tivane::platform::tls;
namespace crypto = tivane::platform::crypto;

std::optional<ptls::KeyLogWriter> KeyLogWriterFromConfig(const Config& config) {
  const std::string& path = config.master_key_log();
  if (path.empty() || path == "none") return std::nullopt;
  auto file = ptls::KeyLogFile::Open(path);
  if (!file.ok()) {
    common::errors::LogErrorInner(Context(), common::errors::New(file.err().message()),
                                  "failed to open ", path, " as master key log");
    return std::nullopt;
  }
  // The writer keeps the file open for as long as the settings holding it live.
  std::shared_ptr<ptls::KeyLogFile> f = *file;
  return ptls::KeyLogWriter([f](std::string_view line) { f->Write(line); });
}

namespace {

// An empty string is an ok result that holds no version, which differs from an error; callers test
// ok() before they use the optional. `which` only names the field in the message.
Result<std::optional<ptls::ClientVersion>> Version(const std::string& bytes, const char* which) {
  if (bytes.empty()) return std::optional<ptls::ClientVersion>();
  if (bytes.size() != 3) return common::errors::New("REALITY: ", which, " must be 3 bytes");
  ptls::ClientVersion v;
  std::copy_n(bytes.begin(), 3, v.begin());
  return std::optional<ptls::ClientVersion>(v);
}

// A protobuf getter returns a default message for an unset field, so l alone cannot tell absent
// from all zeros; the has_ flag passed as present decides.
std::optional<ptls::FallbackLimit> Limit(bool present, const LimitFallback& l) {
  if (!present) return std::nullopt;
  return ptls::FallbackLimit{l.after_bytes(), l.bytes_per_sec(), l.burst_bytes_per_sec()};
}

// Null for an empty seed: the server then signs nothing.
Result<std::shared_ptr<const crypto::MlDsa65PrivateKey>> MlDsa65Key(const std::string& seed) {
  if (seed.empty()) return std::shared_ptr<const crypto::MlDsa65PrivateKey>();
  if (seed.size() != crypto::kMlDsa65SeedSize) {
    return common::errors::New("REALITY: mldsa65_seed must be ", crypto::kMlDsa65SeedSize, " bytes, not ", seed.size());
  }
  crypto::MlDsa65Status why = crypto::MlDsa65Status::kOk;
  std::shared_ptr<const crypto::MlDsa65PrivateKey> key =
      crypto::MlDsa65PrivateKey::FromSeed({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()}, &why);
  if (!key) return common::errors::New("REALITY: no ML-DSA-65 key from mldsa65_seed: ", crypto::MlDsa65StatusName(why));
  return key;
}

}  // namespace

Result<ptls::RealityServerConfig> GetREALITYConfig(const Config& config) {
  ptls::RealityServerConfig out;
  out.show = config.show();
  out.type = config.type();
  out.dest = config.dest();
  out.xver = static_cast<uint8_t>(config.xver());
  // The copy below reads 32 bytes whatever the string holds, so the length has to be checked
  // first.
  if (config.private_key().size() != 32) return common::errors::New("REALITY: private key must be 32 bytes");
  std::copy_n(config.private_key().begin(), 32, out.private_key.begin());
  auto min = Version(config.min_client_ver(), "min_client_ver");
  if (!min.ok()) return min.err();
  auto max = Version(config.max_client_ver(), "max_client_ver");
  if (!max.ok()) return max.err();
  out.min_client_ver = *min;
  out.max_client_ver = *max;
  out.max_time_diff = std::chrono::milliseconds(config.max_time_diff());
  auto mldsa65 = MlDsa65Key(config.mldsa65_seed());
  if (!mldsa65.ok()) return mldsa65.err();
  out.mldsa65_key = std::move(*mldsa65);
  out.limit_fallback_upload = Limit(config.has_limit_fallback_upload(), config.limit_fallback_upload());
  out.limit_fallback_download = Limit(config.has_limit_fallback_download(), config.limit_fallback_download());
  out.server_names.insert(config.server_names().begin(), config.server_names().end());
  for (const std::string& id : config.short_ids()) {
    // Shorter ids are padded with zeros, as a client pads its own.
    ptls::ShortId s{};
    // The id ab cd becomes ab cd and six zero bytes, an empty id stays all zeros, and bytes past
    // the eighth are dropped.
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), s.begin());
    out.short_ids.insert(s);
  }
  // Opened last, so settings rejected above never open the log file.
  if (auto w = KeyLogWriterFromConfig(config)) out.key_log = *w;
  return out;
}

}  // namespace korrin::transport::internet::reality

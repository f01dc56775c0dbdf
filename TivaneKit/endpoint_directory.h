#pragma once

// The signed directory of API origins: a root key verifies the authority
// document, one of the authority's keys verifies the directory document.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/directory_store.h"
#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/recovery_code.h"
#include "platform/async/offload.h"

namespace tivane::kit {

inline constexpr size_t kMaxDirectoryBytes = 32768;
inline constexpr int64_t kMaxDirectoryWindow = 2678400;  // 31 days
inline constexpr int64_t kDirectoryClockSlack = 300;
inline constexpr size_t kMaxDirectoryOrigins = 8;
// The service's root key (base64 DER SubjectPublicKeyInfo, P-256): it signs
// the directory's authority documents and the recovery codes.
inline constexpr const char* kDirectoryRootKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE3+t8AYH4KH9S/"
    "uUP3tsmMrq4i6YXvgJ4fuBbqiUvvm+7NwYCL3BJ6TlRPwW6La50beysPnZYrbxn9gsP8nD6sw==";

struct DirectoryVerification {
  // Every rule a document breaks. JSON syntax errors throw DecodeError and
  // malformed keys or signatures CryptoError; callers treat all alike.
  class Invalid : public std::runtime_error {
   public:
    Invalid() : std::runtime_error("invalid endpoint directory document") {}
  };

  struct Verified {
    Json envelopes;
    Json authority;
    Json directory;
    std::vector<std::string> origins;
  };

  static Verified verify(std::span<const uint8_t> document, std::string_view root, int64_t now,
                         std::optional<std::span<const uint8_t>> previous, bool allowExpired);

  // A finite, integral JSON number (not a Boolean) of magnitude below
  // 2^53 - 1; 1.0 reads as 1.
  static std::optional<int64_t> integer(const Json* value);

  // "https://host[:port]/v1" with a lower-case host of letters, digits, dots
  // and hyphens that starts and ends with a letter or digit, port 1-65535.
  static bool isOrigin(std::string_view text);
};

// The app's one directory of API origins: the cached signed document, its
// fetch at most every 900 s, and the stored recovery code. Its members run on
// the owner's executor (the router's); the fetch runs on a thread of its own
// and touches only the cache file.
class EndpointDirectory : public EndpointSources {
 public:
  static constexpr double kRefreshEvery = 900;

  struct Config {
    std::filesystem::path file;  // empty: appDataFolder() / "api-directory.json"
    std::filesystem::path recoveryFile;  // empty: "api-recovery.txt" beside `file`
    std::string rootKey;
    // Unix seconds for verification; the system time by default.
    std::function<int64_t()> clock;
    // The schedule's clock in Unix seconds; the system time by default.
    std::function<double()> date;
    // The two built-in API endpoints, tried last.
    std::vector<std::string> builtIn;
    // Replaces the download of origin + "/endpoints"; receives the origin.
    DirectoryStore::Loader fetchSource;
    HttpSessionOptions session;
    double fetchTimeout = 4;
    double refreshBudget = 16;
  };

  explicit EndpointDirectory(Config config);
  // Cancels a running fetch and waits for its thread to leave it.
  ~EndpointDirectory() override;

  void refresh() override;
  std::vector<std::string> origins() override;
  std::vector<std::string> recoveryOrigins() override;

  std::optional<std::string> storedRecoveryCode() const;
  // Throws RecoveryCode::Refusal or std::filesystem::filesystem_error.
  RecoveryCode addRecoveryCode(std::string_view input);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& recoveryFile() const { return recoveryFile_; }
  const std::string& rootKey() const { return config_.rootKey; }
  int64_t clock() const { return config_.clock(); }
  double nextRefresh() const { return nextRefresh_; }
  // Makes the next refresh() fetch at once.
  void refreshNow() { nextRefresh_ = -1e300; }
  bool refreshing() const { return state_->refreshing.load(); }

 private:
  struct State {
    std::atomic<bool> refreshing{false};
    std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
  };
  Config config_;
  std::filesystem::path file_;
  std::filesystem::path recoveryFile_;
  DirectoryStore store_;
  double nextRefresh_ = -1e300;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Last: joined before anything above goes.
  std::unique_ptr<async::OffloadPool> fetcher_;
};

}  // namespace tivane::kit

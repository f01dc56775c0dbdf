#pragma once

// The installer download: one file of known size and SHA-256 into a partial
// file, resumed from what an earlier attempt left, over the mirrors in turn,
// hashed as the bytes arrive. Blocking; the caller runs it off the main
// executor and cancels it through its stop token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/http_session.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tivane::kit {

class UpdateDownloadError : public std::exception {
 public:
  enum class Kind { status, noAddress, wrongRange, tooLong, ended, mismatch };
  static UpdateDownloadError status(int code) { return UpdateDownloadError(Kind::status, code); }
  explicit UpdateDownloadError(Kind kind, int code = 0) : kind_(kind), code_(kind == Kind::status ? code : 0) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const char* what() const noexcept override;
  friend bool operator==(const UpdateDownloadError& a, const UpdateDownloadError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  Kind kind_;
  int code_;
};

using DownloadProgress = std::function<void(int64_t bytes)>;

class UpdateDownloading {
 public:
  virtual ~UpdateDownloading() = default;
  // Returns only when `destination` holds exactly `size` bytes whose SHA-256
  // is `sha256` (either case). Throws UpdateDownloadError, TaskCancelled,
  // TransportError or std::system_error (file errors).
  virtual void download(const std::vector<std::string>& mirrors, const std::filesystem::path& destination,
                        int64_t size, std::string_view sha256, const DownloadProgress& progress,
                        std::stop_token cancel = {}) = 0;
};

// The partial file of one download. Outside an attempt the file holds
// exactly length() bytes, whose running hash this holds.
class PartFile {
 public:
  static constexpr size_t kChunk = 1 << 20;
  // Reads and hashes what an earlier run left; a file that is too long or
  // unreadable is deleted.
  PartFile(std::filesystem::path url, int64_t size);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void open();  // throws std::system_error
  void append(const char* data, size_t n);
  void restart();
  void close();
  void discard();
  bool matches(std::string_view sha256) const;

  int64_t length() const { return length_; }
  int64_t size() const { return size_; }
  bool hadEarlierBytes() const { return hadEarlierBytes_; }

 private:
  void resetHash();

  std::filesystem::path url_;
  int64_t size_;
  int64_t length_ = 0;
  bool hadEarlierBytes_ = false;
  EVP_MD_CTX* hasher_ = nullptr;
  int fd_ = -1;
};

class CurlUpdateDownloader final : public UpdateDownloading {
 public:
  double connectTimeout = 15;  // start of an attempt to the answer head
  double stallTimeout = 30;    // between two body pieces
  // The longest one attempt may take in all, so that a steady drip cannot
  // hold an attempt for ever; the next attempt resumes where it stopped.
  double attemptTimeout = 900;
  double roundPause = 2;
  // The session options of the service client (CA bundle in tests).
  HttpSessionOptions options;
  // Sleeps; throws TaskCancelled when the token asks to stop.
  std::function<void(double seconds, std::stop_token)> pause;

  CurlUpdateDownloader();

  void download(const std::vector<std::string>& mirrors, const std::filesystem::path& destination, int64_t size,
                std::string_view sha256, const DownloadProgress& progress, std::stop_token cancel = {}) override;

 private:
  void fetch(const std::vector<std::string>& mirrors, PartFile& file, const DownloadProgress& progress,
             std::stop_token cancel);
  // The error that ended the attempt; none when the file became complete.
  std::exception_ptr attempt(const std::string& url, PartFile& file, const DownloadProgress& progress,
                             std::stop_token cancel);
};

// The short log code of a download error: "status(416)", "wrongRange",
// "url -1001", "cancelled", "generic 28", ...
std::string downloadCode(std::exception_ptr error);

}  // namespace tivane::kit

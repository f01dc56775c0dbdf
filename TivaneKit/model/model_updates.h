#pragma once

// Update checks and the update's download: the repeated question for a
// newer version, the prompt it leads to or its postponement, and the
// download of the verified image (model_updates.cc).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/update_download.h"
#include "TivaneKit/update_files.h"
#include "TivaneKit/update_policy.h"
#include "platform/async/task.h"

namespace tivane::kit {

class ModelUpdates {
 public:
  // The model's settings for updates, set by its owner; read at each use.
  struct Setup {
    const bool& checks;
    const std::string& installedVersion;
    const std::shared_ptr<UpdateDownloading>& downloader;
    const UpdateFiles& files;
  };
  ModelUpdates(ModelShared& model, Setup setup) : model_(model), setup_(setup) {}
  ModelUpdates(const ModelUpdates&) = delete;
  ModelUpdates& operator=(const ModelUpdates&) = delete;

  const std::optional<AvailableUpdate>& availableUpdate() const { return available_; }
  const std::optional<AvailableUpdate>& newerVersion() const { return newer_; }
  bool checkingForUpdate() const { return checking_; }
  bool updateChecksRunning() const { return task_.has_value(); }
  const UpdateDownloadState& updateDownload() const { return download_; }
  bool updateDownloadHidden() const { return downloadHidden_; }
  bool updateInFlight() const { return inFlight_; }

  // The checks every so often, from the start on; once.
  void startChecks();
  platform::async::Task<void> checkForUpdate();
  // The user's check: says so when none is newer or the service is out.
  platform::async::Task<void> checkForUpdateNow();
  void postponeUpdate();
  // The verified image's path, or none.
  platform::async::Task<std::optional<std::filesystem::path>> installUpdate();
  // Whether an update image has this size and SHA-256, read on the model's
  // file thread: hours of disk image are no job for the main loop.
  platform::async::Task<bool> updateImageMatches(std::filesystem::path file, int64_t size,
                                                 std::string sha256);
  // Where downloaded updates are kept.
  const UpdateFiles& files() const { return setup_.files; }
  void hideUpdateDownload();
  void showUpdateDownload();
  // The model is going: the download and the checks stop.
  void stop();

 private:
  using Life = ModelShared::Life;
  platform::async::Task<void> checkRun(Life life);
  platform::async::Task<void> checkNowRun(Life life);
  platform::async::Task<std::optional<std::filesystem::path>> installRun(Life life);
  static platform::async::Task<void> loop(ModelUpdates* self, Life life);
  void rememberNewer(const std::optional<AppVersionInfo>& info);
  std::optional<AvailableUpdate> offer(const AppVersionInfo& info, bool required) const;
  UpdateDownloadState startingState(const std::string& version, int64_t size,
                                    const std::string& sha256) const;
  void downloadProgressed(int percent, int64_t bytes, int64_t total);
  void clearFolder();
  platform::async::Task<std::optional<std::filesystem::path>> installTarget(Life life);
  template <class T>
  platform::async::Task<T> onFileThread(std::function<T()> fn) {
    platform::async::Offload<T> job = platform::async::offload(model_.filePool(), std::move(fn));
    T r = co_await job;
    co_return r;
  }

  ModelShared& model_;
  const Setup setup_;
  std::optional<AvailableUpdate> available_;
  std::optional<AvailableUpdate> newer_;
  bool checking_ = false;
  std::optional<std::shared_ptr<platform::async::CancelState>> task_;
  UpdateDownloadState download_;
  bool downloadHidden_ = false;
  bool inFlight_ = false;
  // Asks the download under way to stop.
  std::shared_ptr<std::stop_source> downloadStop_;
};

}  // namespace tivane::kit

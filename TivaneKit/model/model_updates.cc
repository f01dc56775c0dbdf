/*
 * Asks the service for its newest version, keeps what it may offer, and fetches the image on
 * request. Two results are held apart: `newer_` is any later version, `available_` the one to
 * prompt for, which a postponement can empty. A background loop and the user's check both fill
 * them through rememberNewer(), and an install asks once more before it downloads. State changes
 * on the model's loop while hashing, deleting and downloading run on the file thread, so the code
 * checks the model's life after waiting and before touching members again.
 */
#include "TivaneKit/model/model_updates.h"

#include <filesystem>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_shared.h"

namespace tivane::kit {

namespace keys = settings_keys;
namespace async = platform::async;

// The operations run as coroutines that hold the model's life from the
// moment they are made, not from when they first run.
async::Task<void> ModelUpdates::checkForUpdate() { return checkRun(model_.life()); }
async::Task<void> ModelUpdates::checkForUpdateNow() { return checkNowRun(model_.life()); }
async::Task<std::optional<std::filesystem::path>> ModelUpdates::installUpdate() {
  return installRun(model_.life());
}

async::Task<bool> ModelUpdates::updateImageMatches(std::filesystem::path file, int64_t size,
                                                   std::string sha256) {
  // The closure takes copies, so the file thread does not reach into setup_, whose members are
  // references to the owner's data.
  return onFileThread<bool>(
      [files = setup_.files, file = std::move(file), size, sha256 = std::move(sha256)] {
        return files.matches(file, size, sha256);
      });
}

void ModelUpdates::startChecks() {
  // `task_` is never cleared, so a second call does nothing, even after stop().
  if (!setup_.checks || task_) return;
  auto cancel = std::make_shared<async::CancelState>();
  task_ = cancel;
  async::spawn(model_.executor(), loop(this, model_.life()), cancel);
}

async::Task<void> ModelUpdates::loop(ModelUpdates* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    // Checked at the top of every round, before `self` is touched: the model may have gone during
    // the sleep. The first check runs at once, without waiting for the interval.
    if (c || life.expired()) co_return;
    async::Task<void> check = self->checkRun(life);
    co_await std::move(check);
    co_await async::sleep(UpdatePolicy::checkEvery);
  }
}

std::optional<AvailableUpdate> ModelUpdates::offer(const AppVersionInfo& info,
                                                   bool required) const {
  // A path is taken below the service's API base; an absolute address stays.
  std::string url;
  if (isAbsoluteUrl(info.url)) {
    url = info.url;
  } else if (!info.url.empty() && info.url.find("://") == std::string::npos) {
    // Slashes are evened out: a base ending in "/v1//" and a path "mac/app.dmg" give
    // "/v1/mac/app.dmg". An address with a scheme that isAbsoluteUrl() refuses, or an empty one,
    // means no offer.
    std::string base = model_.configuration().base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + (info.url.front() == '/' ? "" : "/") + info.url;
    if (!isAbsoluteUrl(url)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> notes;
  if (info.notes) {
    // Notes in another language are not used as a fallback; the update is then offered without
    // notes.
    auto it = info.notes->find(L10n::language());
    if (it != info.notes->end()) notes = it->second;
  }
  return AvailableUpdate{info.latest, required, notes, url, info.sha256, info.size};
}

void ModelUpdates::rememberNewer(const std::optional<AppVersionInfo>& info) {
  // A failed question leaves an update found earlier in place.
  if (!info) return;
  bool required =
      info->minimum && UpdatePolicy::compare(setup_.installedVersion, *info->minimum) < 0;
  // With 1.2 installed, a latest of 1.5 and a minimum of 1.3 give a required offer; a latest of
  // 1.2 gives none.
  newer_ = UpdatePolicy::compare(info->latest, setup_.installedVersion) > 0 ? offer(*info, required)
                                                                            : std::nullopt;
  // installTarget() calls this too, with `inFlight_` set; clearing then would delete files of the
  // install under way.
  if (!newer_ && !inFlight_) {
    download_ = UpdateDownloadState{};
    clearFolder();
  }
  model_.announce();
}

void ModelUpdates::clearFolder() {
  // Not awaited: nobody waits for the folder to empty.
  try {
    model_.filePool().submit([files = setup_.files] {
      try {
        files.removeAll({});
      } catch (...) {
      }
    });
  } catch (const std::length_error&) {
    // The next check that finds nothing newer tries again.
  }
}

async::Task<void> ModelUpdates::checkRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  async::Task<std::optional<AppVersionInfo>> ask = model_.api().appVersion(model_.platformName());
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  rememberNewer(info);
  auto laterVersion = model_.settingsStore().text(keys::updateLaterVersion);
  // No stored date counts as a postponement long over.
  Date laterUntil =
      model_.settingsStore().date(keys::updateLaterUntil).value_or(Date::distantPast());
  auto prompt =
      UpdatePolicy::prompt(setup_.installedVersion, info, laterVersion, laterUntil, Date::now());
  // Reading `*info` relies on prompt() answering none when there is no info.
  available_ = prompt == UpdatePolicy::Prompt::none
                   ? std::nullopt
                   : offer(*info, prompt == UpdatePolicy::Prompt::required);
  model_.announce();
}

async::Task<void> ModelUpdates::checkNowRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  // One user check at a time. The flag is set before the first wait, so a second call already sees
  // it.
  if (checking_) co_return;
  checking_ = true;
  model_.announce();
  async::Task<std::optional<AppVersionInfo>> ask = model_.api().appVersion(model_.platformName());
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  if (!info) {
    model_.setNotice(L10n::tr("Couldn't check for updates. Try again later."));
  } else {
    rememberNewer(info);
    if (!newer_) {
      model_.setNotice(L10n::tr("You have the latest version."));
    } else {
      // The stored postponement is not consulted: a user who asks is shown the update even after
      // choosing later.
      available_ = newer_;
    }
  }
  checking_ = false;
  model_.announce();
}

void ModelUpdates::postponeUpdate() {
  if (!available_ || available_->required) return;
  // Version and time are stored together for prompt() to weigh. `newer_` stays, so the update can
  // still be installed meanwhile.
  model_.settingsStore().set(keys::updateLaterVersion, available_->latest);
  model_.settingsStore().set(keys::updateLaterUntil, Date::now() + UpdatePolicy::laterFor);
  available_.reset();
  model_.announce();
}

void ModelUpdates::hideUpdateDownload() {
  downloadHidden_ = true;
  model_.announce();
}

void ModelUpdates::showUpdateDownload() {
  downloadHidden_ = false;
  model_.announce();
}

UpdateDownloadState ModelUpdates::startingState(const std::string& version, int64_t size,
                                                const std::string& sha256) const {
  std::error_code ec;
  auto got = std::filesystem::file_size(setup_.files.partial(version, sha256), ec);
  // An unreadable or absent partial file counts as zero, and so does one larger than the image,
  // since it cannot be its beginning.
  int64_t have = ec || got > static_cast<uintmax_t>(INT64_MAX) ? 0 : static_cast<int64_t>(got);
  if (have > size) have = 0;
  // Cut down to a whole percent, like the later reports: 355 of 1000 bytes give 35, shown as 0.35.
  // The 128-bit product keeps `have` times 100 from overflowing.
  int64_t p = size > 0 ? static_cast<int64_t>(static_cast<__int128>(have) * 100 / size) : 0;
  return UpdateDownloadState{
      UpdateDownloadState::Downloading{static_cast<double>(p) / 100, have, size}};
}

void ModelUpdates::downloadProgressed(int percent, int64_t bytes, int64_t total) {
  auto* d = std::get_if<UpdateDownloadState::Downloading>(&download_.value);
  // Late reports are dropped once the state has left Downloading, and the bar does not run
  // backwards: resumed at 0.25, a report of 20 is ignored and 26 is shown.
  if (!d || !(percent / 100.0 > d->fraction)) return;
  download_ = UpdateDownloadState{
      UpdateDownloadState::Downloading{percent / 100.0, std::min(bytes, total), total}};
  model_.announce();
}

async::Task<std::optional<std::filesystem::path>> ModelUpdates::installRun(Life life) {
  if (life.expired()) co_return std::nullopt;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  // Done before the in-flight check, so that asking again during a download brings its hidden
  // display back.
  downloadHidden_ = false;
  model_.announce();
  if (inFlight_) co_return std::nullopt;
  inFlight_ = true;
  std::optional<std::filesystem::path> answer;
  try {
    async::Task<std::optional<std::filesystem::path>> t = installTarget(life);
    answer = co_await std::move(t);
  } catch (...) {
    // Without this reset, one exception would block all later installs.
    if (!life.expired()) inFlight_ = false;
    throw;
  }
  if (life.expired()) co_return std::nullopt;
  inFlight_ = false;
  model_.announce();
  co_return answer;
}

async::Task<std::optional<std::filesystem::path>> ModelUpdates::installTarget(Life life) {
  namespace fs = std::filesystem;
  using Path = std::optional<fs::path>;
  {
    // A reference is enough inside this block, which shows progress before the service answers. It
    // must not outlive the block, because rememberNewer() can replace `newer_`.
    const auto& shown = newer_ ? newer_ : available_;
    if (shown && shown->checkable())
      download_ = startingState(shown->latest, *shown->size, *shown->sha256);
    model_.announce();
  }
  async::Task<std::optional<AppVersionInfo>> ask = model_.api().appVersion(model_.platformName());
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return Path();
  rememberNewer(info);
  // A copy, since later checks may change both members while this install waits.
  const std::optional<AvailableUpdate> target = newer_ ? newer_ : available_;
  // checkable() has to hold before size and SHA-256 are read below; without them no download could
  // be verified.
  if (!target || !target->checkable()) {
    download_ = UpdateDownloadState{};
    model_.announce();
    co_return Path();
  }
  const int64_t size = *target->size;
  const std::string sha = *target->sha256;
  download_ = startingState(target->latest, size, sha);
  model_.announce();
  const UpdateFiles files = setup_.files;
  const fs::path destination = files.file(target->latest);
  const fs::path partial = files.partial(target->latest, sha);
  async::Task<bool> check = onFileThread<bool>(
      [files, destination, size, sha] { return files.matches(destination, size, sha); });
  bool matches = co_await std::move(check);
  if (life.expired()) co_return Path();
  // An image fetched earlier is used again without a download; the other files go.
  if (matches) {
    async::Task<bool> tidy = onFileThread<bool>([files, destination] {
      files.removeAll({destination});
      return true;
    });
    co_await std::move(tidy);
    if (life.expired()) co_return Path();
    download_ = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
    model_.announce();
    co_return destination;
  }
  // The partial file is kept so that its bytes still count, while an image that failed the match
  // is removed.
  async::Task<bool> tidy = onFileThread<bool>([files, partial] {
    files.removeAll({partial});
    return true;
  });
  co_await std::move(tidy);
  if (life.expired()) co_return Path();
  const std::vector<std::string> mirrors = model_.api().mirrors(target->url);
  auto percent = std::make_shared<UpdatePercent>(size);
  auto stop = std::make_shared<std::stop_source>();
  downloadStop_ = stop;
  std::exception_ptr failure;
  try {
    auto downloader = setup_.downloader;
    // Thrown inside the try, so that a missing downloader ends in the Failed state like any other
    // failure.
    if (!downloader) throw UpdateDownloadError(UpdateDownloadError::Kind::noAddress);
    async::Executor* ex = &model_.executor();
    ModelUpdates* self = this;
    // Called off the loop, so it posts the figure there instead of touching members. `life` is
    // checked in the posted function, where `self` is used.
    DownloadProgress progress = [percent, ex, self, life, size](int64_t bytes) {
      auto p = percent->next(bytes);
      if (!p) return;
      ex->postFromThread([self, life, p = *p, bytes, size] {
        if (!life.expired()) self->downloadProgressed(p, bytes, size);
      });
    };
    async::Task<bool> work = onFileThread<bool>([files, downloader, mirrors, partial, destination,
                                                 size, sha, progress, token = stop->get_token()] {
      // The image gets its final name only after download() returns without an exception; an
      // unfinished one stays under the partial name.
      files.prepare();
      downloader->download(mirrors, partial, size, sha, progress, token);
      fs::rename(partial, destination);
      return true;
    });
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return Path();
  // Cleared only if it is still this download's own stop source.
  if (downloadStop_ == stop) downloadStop_.reset();
  if (failure) {
    Diagnostics::note("update download failed: " + downloadCode(failure));
    // The display is brought back, so that a failure shows even if the user hid the progress. The
    // partial file is left for the next try.
    download_ = UpdateDownloadState{UpdateDownloadState::Failed{}};
    downloadHidden_ = false;
    model_.announce();
    co_return Path();
  }
  download_ = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
  model_.announce();
  co_return destination;
}

// Only asks: the download ends when the downloader heeds its token, the loop when its cancellation
// is noticed.
void ModelUpdates::stop() {
  if (downloadStop_) downloadStop_->request_stop();
  if (task_) (*task_)->cancel();
}

}  // namespace tivane::kit

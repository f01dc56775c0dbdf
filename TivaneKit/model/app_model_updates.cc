// Update checks: the repeated question for a newer version, the prompt it
// leads to or its postponement, and the download of the verified image.

#include <filesystem>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace keys = settings_keys;

void AppModel::startUpdateChecks() {
  // The stored handle doubles as the running mark, so a second call starts no second loop.
  if (!updateChecks || updates_.task) return;
  auto cancel = std::make_shared<async::CancelState>();
  updates_.task = cancel;
  async::spawn(executor_, updateLoop(this, life_), cancel);
}

// Checks at once and then after each pause. The life is tested at the top of every round, before
// self is used, because the model may have gone during the sleep.
async::Task<void> AppModel::updateLoop(AppModel* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) co_return;
    async::Task<void> check = self->checkForUpdate();
    co_await std::move(check);
    co_await async::sleep(UpdatePolicy::checkEvery);
  }
}

// Builds the offer shown to the user, or none when the address is neither absolute nor a plain
// path. Any other text with a scheme separator is refused rather than joined to the base.
std::optional<AvailableUpdate> AppModel::offer(const AppVersionInfo& info, bool required) const {
  // A path is taken below the service's API base; an absolute address stays.
  std::string url;
  if (isAbsoluteUrl(info.url)) {
    url = info.url;
  } else if (!info.url.empty() && info.url.find("://") == std::string::npos) {
    // Slashes are evened out so that exactly one joins the parts: a base ending in "/api/" with
    // "files/a" gives "/api/files/a", and so does "/files/a".
    std::string base = configuration_.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + (info.url.front() == '/' ? "" : "/") + info.url;
    if (!isAbsoluteUrl(url)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> notes;
  if (info.notes) {
    // Notes appear only in the app's current language; there is no fallback to another one.
    auto it = info.notes->find(L10n::language());
    if (it != info.notes->end()) notes = it->second;
  }
  return AvailableUpdate{info.latest, required, notes, url, info.sha256, info.size};
}

void AppModel::rememberNewer(const std::optional<AppVersionInfo>& info) {
  // No answer leaves the known update as it was, so a failed check withdraws nothing.
  if (!info) return;
  // Being below the minimum makes the update required: 2.0 installed with a minimum of 2.1 is
  // required, with a minimum of 2.0 it is not.
  bool required = info->minimum && UpdatePolicy::compare(installedVersion, *info->minimum) < 0;
  updates_.newer = UpdatePolicy::compare(info->latest, installedVersion) > 0
                       ? offer(*info, required)
                       : std::nullopt;
  // With nothing newer, leftover files are cleared, except during an install, whose files are
  // still in use.
  if (!updates_.newer && !updates_.inFlight) {
    updates_.download = UpdateDownloadState{};
    clearUpdateFolder();
  }
  announce();
}

void AppModel::clearUpdateFolder() {
  // Not awaited: nobody waits for the folder to empty.
  try {
    // The file helper is captured by copy, so the job does not depend on the model. The list
    // passed to removeAll names the files to keep; empty means none.
    files_->submit([files = updateFiles] {
      try {
        files.removeAll({});
      } catch (...) {
      }
    });
  } catch (const std::length_error&) {
    // The next check that finds nothing newer tries again.
  }
}

async::Task<void> AppModel::checkForUpdateRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  rememberNewer(info);
  auto laterVersion = defaults_.text(keys::updateLaterVersion);
  // Without a stored date the postponement counts as long over.
  Date laterUntil = defaults_.date(keys::updateLaterUntil).value_or(Date::distantPast());
  auto prompt = UpdatePolicy::prompt(installedVersion, info, laterVersion, laterUntil, Date::now());
  // Dereferencing info relies on the policy answering none when there is no info.
  updates_.available = prompt == UpdatePolicy::Prompt::none
                           ? std::nullopt
                           : offer(*info, prompt == UpdatePolicy::Prompt::required);
  announce();
}

// The check the user asks for. Unlike the repeated one it ignores a postponement and reports every
// outcome, with a notice or the offer. A second request during a check is dropped.
async::Task<void> AppModel::checkForUpdateNowRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (updates_.checking) co_return;
  updates_.checking = true;
  announce();
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  if (!info) {
    setNotice(L10n::tr("Couldn't check for updates. Try again later."));
  } else {
    rememberNewer(info);
    if (!updates_.newer) {
      setNotice(L10n::tr("You have the latest version."));
    } else {
      updates_.available = updates_.newer;
    }
  }
  updates_.checking = false;
  announce();
}

void AppModel::postponeUpdate() {
  // A required update cannot be put off.
  if (!updates_.available || updates_.available->required) return;
  defaults_.set(keys::updateLaterVersion, updates_.available->latest);
  defaults_.set(keys::updateLaterUntil, Date::now() + UpdatePolicy::laterFor);
  updates_.available.reset();
  announce();
}

void AppModel::hideUpdateDownload() {
  updates_.downloadHidden = true;
  announce();
}

void AppModel::showUpdateDownload() {
  updates_.downloadHidden = false;
  announce();
}

// Shows a resumed download from where its partial file ends: 512 of 2048 bytes gives 25, so 0.25.
// A missing file counts as 0, and so does one larger than the expected size.
UpdateDownloadState AppModel::startingState(const std::string& version, int64_t size,
                                            const std::string& sha256) const {
  std::error_code ec;
  auto got = std::filesystem::file_size(updateFiles.partial(version, sha256), ec);
  int64_t have = ec || got > static_cast<uintmax_t>(INT64_MAX) ? 0 : static_cast<int64_t>(got);
  if (have > size) have = 0;
  // The product is taken in 128 bits, since a large byte count times 100 could overflow 64.
  int64_t p = size > 0 ? static_cast<int64_t>(static_cast<__int128>(have) * 100 / size) : 0;
  return UpdateDownloadState{
      UpdateDownloadState::Downloading{static_cast<double>(p) / 100, have, size}};
}

void AppModel::downloadProgressed(int percent, int64_t bytes, int64_t total) {
  auto* d = std::get_if<UpdateDownloadState::Downloading>(&updates_.download.value);
  // Progress only moves forward and only while downloading, so a report that arrives after the
  // state became ready or failed cannot undo it.
  if (!d || !(percent / 100.0 > d->fraction)) return;
  updates_.download = UpdateDownloadState{
      UpdateDownloadState::Downloading{percent / 100.0, std::min(bytes, total), total}};
  announce();
}

async::Task<std::optional<std::filesystem::path>> AppModel::installUpdateRun(Life life) {
  if (life.expired()) co_return std::nullopt;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  updates_.downloadHidden = false;
  announce();
  // A second request during an install only brings the download back into view, which is why the
  // hidden flag is cleared first.
  if (updates_.inFlight) co_return std::nullopt;
  updates_.inFlight = true;
  std::optional<std::filesystem::path> answer;
  try {
    async::Task<std::optional<std::filesystem::path>> t = installTarget(life);
    answer = co_await std::move(t);
  } catch (...) {
    // Cleared on failure too, or every later install would be turned away.
    if (!life.expired()) updates_.inFlight = false;
    throw;
  }
  if (life.expired()) co_return std::nullopt;
  updates_.inFlight = false;
  announce();
  co_return answer;
}

async::Task<std::optional<std::filesystem::path>> AppModel::installTarget(Life life) {
  namespace fs = std::filesystem;
  using Path = std::optional<fs::path>;
  {
    const auto& shown = updates_.newer ? updates_.newer : updates_.available;
    // The known update is shown as downloading before the service is asked, so the user sees a
    // response straight away.
    if (shown && shown->checkable())
      updates_.download = startingState(shown->latest, *shown->size, *shown->sha256);
    announce();
  }
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return Path();
  rememberNewer(info);
  // Chosen again because rememberNewer may have replaced or removed the update shown above. The
  // copy stays fixed across the suspensions that follow.
  const std::optional<AvailableUpdate> target =
      updates_.newer ? updates_.newer : updates_.available;
  if (!target || !target->checkable()) {
    updates_.download = UpdateDownloadState{};
    announce();
    co_return Path();
  }
  const int64_t size = *target->size;
  const std::string sha = *target->sha256;
  updates_.download = startingState(target->latest, size, sha);
  announce();
  const UpdateFiles files = updateFiles;
  const fs::path destination = files.file(target->latest);
  const fs::path partial = files.partial(target->latest, sha);
  async::Task<bool> check = onFileThread<bool>(
      [files, destination, size, sha] { return files.matches(destination, size, sha); });
  bool matches = co_await std::move(check);
  if (life.expired()) co_return Path();
  // An image already on disk that matches in size and hash is used without a download; all other
  // files go.
  if (matches) {
    async::Task<bool> tidy = onFileThread<bool>([files, destination] {
      files.removeAll({destination});
      return true;
    });
    co_await std::move(tidy);
    if (life.expired()) co_return Path();
    updates_.download = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
    announce();
    co_return destination;
  }
  // The partial file survives the tidying, so its bytes remain for the downloader to build on.
  async::Task<bool> tidy = onFileThread<bool>([files, partial] {
    files.removeAll({partial});
    return true;
  });
  co_await std::move(tidy);
  if (life.expired()) co_return Path();
  const std::vector<std::string> mirrors = api_->mirrors(target->url);
  auto percent = std::make_shared<UpdatePercent>(size);
  auto stop = std::make_shared<std::stop_source>();
  updates_.downloadStop = stop;
  std::exception_ptr failure;
  try {
    auto downloader = updateDownloader;
    if (!downloader) throw UpdateDownloadError(UpdateDownloadError::Kind::noAddress);
    async::Executor* ex = &executor_;
    AppModel* self = this;
    // Called on the file thread, so it touches no model state. It posts to the executor, where the
    // life is checked before self is used.
    DownloadProgress progress = [percent, ex, self, life, size](int64_t bytes) {
      auto p = percent->next(bytes);
      if (!p) return;
      ex->postFromThread([self, life, p = *p, bytes, size] {
        if (!life.expired()) self->downloadProgressed(p, bytes, size);
      });
    };
    async::Task<bool> work = onFileThread<bool>([files, downloader, mirrors, partial, destination,
                                                 size, sha, progress, token = stop->get_token()] {
      files.prepare();
      downloader->download(mirrors, partial, size, sha, progress, token);
      // The final name appears only after the download has returned without throwing, so a broken
      // transfer leaves just the partial file.
      fs::rename(partial, destination);
      return true;
    });
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return Path();
  // Clears the stop handle only if it is still this download's own.
  if (updates_.downloadStop == stop) updates_.downloadStop.reset();
  if (failure) {
    Diagnostics::note("update download failed: " + downloadCode(failure));
    updates_.download = UpdateDownloadState{UpdateDownloadState::Failed{}};
    // A failure is brought back into view even if the user had hidden the download.
    updates_.downloadHidden = false;
    announce();
    co_return Path();
  }
  updates_.download = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
  announce();
  co_return destination;
}

}  // namespace tivane::kit

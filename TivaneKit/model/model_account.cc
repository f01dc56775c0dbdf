/*
 * Runs the account side of the app model as coroutines: signing in by password, emailed code or
 * browser, loading the account, enrolling this device, changing the user and signing out. The
 * three sign-in paths meet in beginSession, which saves the session, turns the phase to signedIn
 * and then runs loadRun with freshSignIn set. A 401 while loading or changing the account leads to
 * signOutSoon, which spawns signOutRun as a task of its own. Vault access goes through onKeyring
 * and requests through the API client's call; the model may be gone after such a wait, so code
 * checks life before it touches a member again.
 */
#include "TivaneKit/model/model_account.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model_helpers.h"
#include "TivaneKit/model/sign_in_check.h"
#include "platform/async/offload.h"

namespace tivane::kit {

namespace async = platform::async;
namespace keys = settings_keys;
using Phase = AppPhase;

namespace {

constexpr const char* kUnreachableAccount =
    "Can’t reach Tivane VPN. Check your internet connection.";
constexpr const char* kDeviceRemovedReason =
    "This device was removed from your account. Sign in again to use it.";
constexpr const char* kOtherDeviceRemoved =
    "Device removed. Its connection closes at the next server update.";
constexpr const char* kWelcome = "You have 1 GB free for 7 days. Click Connect to start.";
constexpr const char* kPasswordChanged = "Password changed. Use it the next time you sign in.";

// A vault that throws and a vault without a device both give none. loadRun therefore skips its
// check for a removed device when the vault can't be read, instead of signing the user out over a
// storage failure.
std::optional<std::string> enrolledDeviceId(CredentialVault& vault, const std::string& userId) {
  try {
    auto d = vault.device(userId);
    if (d) return d->first;
  } catch (const TivaneError&) {
  }
  return std::nullopt;
}

}  // namespace

// The session and this device.

// The operations run as coroutines that hold the model's life from the
// moment they are made, not from when they first run.
async::Task<void> ModelAccount::loadAccount(AccountLoad how) { return loadRun(model_.life(), how); }
async::Task<void> ModelAccount::refresh() { return loadRun(model_.life(), {}); }
async::Task<void> ModelAccount::signOut() { return signOutRun(model_.life()); }
async::Task<void> ModelAccount::removeDevice(Device device) {
  return removeDeviceRun(model_.life(), std::move(device));
}
async::Task<void> ModelAccount::changeName(std::string name) {
  return changeNameRun(model_.life(), std::move(name));
}
async::Task<void> ModelAccount::changePassword(PasswordProof proof, std::string newPassword,
                                               std::string confirm) {
  return changePasswordRun(model_.life(), std::move(proof), std::move(newPassword),
                           std::move(confirm));
}
async::Task<int64_t> ModelAccount::requestPasswordCode() {
  return requestPasswordCodeRun(model_.life());
}
async::Task<SignInMethod> ModelAccount::startSignIn(std::string email) {
  return startSignInRun(model_.life(), std::move(email));
}
async::Task<int64_t> ModelAccount::startPasswordReset(std::string email) {
  return startPasswordResetRun(model_.life(), std::move(email));
}
async::Task<void> ModelAccount::signIn(std::string email, std::string password) {
  return signInRun(model_.life(), std::move(email), std::move(password));
}
async::Task<bool> ModelAccount::verifyCode(std::string email, std::string code,
                                           std::string password, bool reset) {
  return verifyCodeRun(model_.life(), std::move(email), std::move(code), std::move(password),
                       reset);
}
async::Task<BrowserSignIn> ModelAccount::startBrowserSignIn() {
  return startBrowserSignInRun(model_.life());
}
async::Task<void> ModelAccount::finishBrowserSignIn(BrowserSignIn start) {
  return finishBrowserSignInRun(model_.life(), std::move(start));
}

// The loaded account wins over the saved session; the session is the fallback while no account has
// loaded, for example after a start without a network.
std::optional<User> ModelAccount::user() {
  if (model_.account()) return model_.account()->user;
  if (auto s = model_.savedSession()) return s->user;
  return std::nullopt;
}

// Cancels the loops but leaves both fields set. As accountViewAppeared and retryUntilLoaded start
// nothing while their field is set, a stopped loop isn't replaced by a new one until the field is
// reset elsewhere.
void ModelAccount::stop() {
  if (signInCheck_) signInCheck_->discard();
  for (auto* t : {&liveUpdates_, &retry_}) {
    if (*t) (**t)->cancel();
  }
}

async::Task<void> ModelAccount::loadSession() {
  // The session read is thrown away and its failure swallowed: the call is made for its effect
  // inside the vault, and the caller learns only that the attempt is over.
  async::Task<void> load = onKeyring<void>([vault = &model_.vault()] {
    vault->retry();
    try {
      (void)vault->session();
    } catch (const TivaneError&) {
    }
  });
  co_await std::move(load);
}

async::Task<std::optional<std::string>> ModelAccount::enrolledDeviceIdOffLoop(std::string userId) {
  async::Task<std::optional<std::string>> read = onKeyring<std::optional<std::string>>(
      [vault = &model_.vault(), userId] { return enrolledDeviceId(*vault, userId); });
  std::optional<std::string> id = co_await std::move(read);
  co_return id;
}

// The id is written only after the life check, because the member belongs to the model. A failed
// read replaces an earlier id with none.
async::Task<void> ModelAccount::readThisDevice(Life life, std::string userId) {
  async::Task<std::optional<std::string>> device = enrolledDeviceIdOffLoop(std::move(userId));
  std::optional<std::string> id = co_await std::move(device);
  if (life.expired()) co_return;
  thisDeviceId_ = std::move(id);
}

// Looks for the device in three places, in order: the vault, the key kept in memory after a failed
// save, and a new enrolment at the service. A value must be returned, so a model that died during
// a wait is reported by throwing the cancelled failure.
async::Task<std::pair<std::string, DeviceIdentity>> ModelAccount::enrolledDevice(
    SavedSession session) {
  Life life = model_.life();
  const std::string userId = session.user.id;
  {
    async::Task<std::optional<std::pair<std::string, DeviceIdentity>>> read =
        onKeyring<std::optional<std::pair<std::string, DeviceIdentity>>>(
            [vault = &model_.vault(), userId] { return vault->device(userId); });
    auto stored = co_await std::move(read);
    if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
    if (stored) co_return *stored;
  }
  // A device enrolled earlier in this run whose key the store refused: use
  // it and try the save again, rather than enrolling yet another device
  // (the service may evict the user's other devices for it).
  if (unsavedDevice_ && unsavedDevice_->userId == userId) {
    // A copy, because unsavedDevice_ can be reset by a sign-out or a reload while the save is
    // awaited.
    auto kept = std::make_pair(unsavedDevice_->id, unsavedDevice_->identity);
    bool saved = false;
    try {
      async::Task<void> save = onKeyring<void>([vault = &model_.vault(), kept, userId] {
        vault->saveDevice(kept.first, kept.second, userId);
      });
      co_await std::move(save);
      saved = true;
    } catch (...) {
    }
    if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
    if (saved) unsavedDevice_.reset();
    // Returned whether or not the save worked. After a failed save unsavedDevice_ is still set, so
    // the next call tries to store the same key again.
    co_return kept;
  }
  DeviceIdentity identity;
  // Only the public key goes to the service; the identity itself goes to the vault. The route
  // captures its own copies of these strings.
  const std::string token = session.token, name = setup_.deviceName,
                    platform = model_.platformName(), key = identity.publicKeyPEM();
  const auto hint = setup_.hardwareHint;
  async::Task<Device> enrol =
      model_.api().call<Device>([token, name, platform, key, hint](ApiRoutes& r) {
        return r.enroll(token, name, platform, key, hint);
      });
  Device device = co_await std::move(enrol);
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  // The service already knows the device at this point, so a failed save must not fail the call:
  // the id and key would be lost and the next call would enrol one more device.
  bool saved = false;
  try {
    async::Task<void> save = onKeyring<void>([vault = &model_.vault(), id = device.id, identity,
                                              userId] { vault->saveDevice(id, identity, userId); });
    co_await std::move(save);
    saved = true;
  } catch (...) {
  }
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  if (saved) {
    unsavedDevice_.reset();
  } else {
    Diagnostics::note("enrolment: the device key could not be stored; kept for this run");
    // Kept with the user's id, so that a different user who signs in during this run doesn't get
    // this device.
    unsavedDevice_ = UnsavedDevice{userId, device.id, identity};
  }
  thisDeviceId_ = device.id;
  model_.announce();
  co_return std::make_pair(device.id, identity);
}

// Account loading.

async::Task<void> ModelAccount::loadRun(Life life, AccountLoad how) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  // Hands the running task's cancel state to the model. The other Run methods start the same way,
  // after the life check.
  model_.track(here.cancel);
  auto session = model_.savedSession();
  if (!session) {
    model_.setPhase(Phase::signedOut);
    model_.announce();
    co_return;
  }
  // Each later return with the model still alive clears this flag. retryLoop reads it and skips
  // its own load while it is set.
  isRefreshing_ = true;
  model_.announce();
  // Copied before the wait: they are what the session is compared with once the answer is in.
  const std::string token = session->token;
  const std::string userId = session->user.id;
  std::optional<Account> fetched;
  std::optional<TivaneError> failure;
  try {
    async::Task<Account> me =
        model_.api().call<Account>([token](ApiRoutes& r) { return r.me(token); });
    Account a = co_await std::move(me);
    if (life.expired()) co_return;
    fetched = std::move(a);
  } catch (...) {
    // Kept as a value because C++ allows no co_await inside a catch block. The other methods that
    // must await after a failure store an exception_ptr for the same reason.
    failure = TivaneError::from(std::current_exception());
  }
  if (life.expired()) co_return;
  // The session may have changed while we waited: an answer for another
  // token (a sign-out, or a sign-in as someone else) is not ours to show,
  // cache or act upon, its 401 included.
  auto now = model_.savedSession();
  if (!now || now->token != token || now->user.id != userId) {
    Diagnostics::note("account: dropping the answer of an earlier session");
    isRefreshing_ = false;
    model_.announce();
    co_return;
  }
  if (failure) {
    // With nothing loaded yet, the failure becomes a lasting state and the retry loop starts. With
    // an account already shown, that account stays and handleAccountError decides about a notice.
    // An unauthenticated failure takes the second way too, since repeating the request with the
    // same token wouldn't help.
    if (!model_.account() && model_.phase() == Phase::signedIn && !failure->isUnauthenticated()) {
      accountUnavailable_ = model_detail::serverTrouble(*failure)
                                ? L10n::tr(kUnreachableAccount)
                                : ErrorMessages::message(*failure);
      retryUntilLoaded();
    } else {
      handleAccountError(*failure, how);
    }
    isRefreshing_ = false;
    model_.announce();
    co_return;
  }
  // Moves only on success, so a failed load doesn't make liveReloadLoop think the account is
  // fresh.
  checkedAt_ = model_.now();
  model_.setAccount(std::move(fetched));
  accountUnavailable_.reset();
  async::Task<std::optional<std::string>> readEnrolled = enrolledDeviceIdOffLoop(userId);
  std::optional<std::string> enrolled = co_await std::move(readEnrolled);
  if (life.expired()) co_return;
  if (enrolled && model_.account()) {
    // This reference and the iterator are used up before the next co_await; a wait may let another
    // task replace the account they point into. Only the bool is carried further.
    const auto& devices = model_.account()->devices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const Device& d) { return d.id == *enrolled; });
    // With "d2" stored here and "d1" and "d3" in the account, the device is stale; it is stale as
    // well if "d2" is listed but revoked.
    bool stale = it == devices.end() || it->isRevoked();
    // Right after a sign-in, a stale device is a leftover of an earlier enrolment. It is forgotten
    // and the user stays signed in, and the next enrolledDevice call enrols anew. Going through
    // deviceRemoved here would sign the user out again after each sign-in. Both copies must go,
    // the one in memory and the one in the vault.
    if (stale && how.freshSignIn) {
      unsavedDevice_.reset();
      async::Task<void> clear =
          onKeyring<void>([vault = &model_.vault()] { vault->clearDevice(); });
      co_await std::move(clear);
      if (life.expired()) co_return;
      enrolled.reset();
    } else if (stale) {
      async::Task<void> removed = deviceRemoved();
      co_await std::move(removed);
      if (life.expired()) co_return;
      isRefreshing_ = false;
      model_.announce();
      co_return;
    }
  }
  thisDeviceId_ = enrolled;
  if (!model_.account()) {
    // Signed out while the store answered.
    isRefreshing_ = false;
    model_.announce();
    co_return;
  }
  // isRefreshing_ stays set until this has finished too.
  async::Task<void> follow = model_.followOfferedLocations(life);
  co_await std::move(follow);
  if (life.expired()) co_return;
  isRefreshing_ = false;
  model_.announce();
}

// The 401 is looked at before the quiet flag, so a background load can also start the sign-out.
// Quiet hides server trouble only; other failures still give a notice.
void ModelAccount::handleAccountError(const TivaneError& e, AccountLoad how) {
  if (model_detail::isApi401(e)) signOutSoon();
  if (how.quiet && model_detail::serverTrouble(e)) return;
  model_.setNotice(ErrorMessages::message(e));
}

// Spawned and not awaited, so that a plain function can call it. The sign-out need not have
// finished when this returns, and callers can't rely on the session being gone.
void ModelAccount::signOutSoon() {
  async::spawn(model_.executor(), signOutTask(this, model_.life()));
}

// The raw pointer can be used only while the life lasts. The first turn may come late, hence the
// check before self is touched.
async::Task<void> ModelAccount::signOutTask(ModelAccount* self, Life life) {
  if (life.expired()) co_return;
  async::Task<void> t = self->signOutRun(life);
  co_await std::move(t);
}

void ModelAccount::retryUntilLoaded() {
  if (!setup_.updates || retry_) return;
  // The field is set before the spawn, so a second failure while the loop runs starts no second
  // loop. The same state goes to the task, which is how cancelling through the field reaches it.
  auto cancel = std::make_shared<async::CancelState>();
  retry_ = cancel;
  async::spawn(model_.executor(), retryLoop(this, model_.life()), cancel);
}

async::Task<void> ModelAccount::retryLoop(ModelAccount* self, Life life) {
  size_t attempt = 0;
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) break;
    const auto& delays = self->setup_.retryDelays;
    // The last delay repeats. With delays of 2, 5 and 15 the waits before jitter are 2, 5, 15, 15
    // and so on; an empty list gives 30 each time.
    double d = delays.empty() ? 30 : delays[std::min(attempt, delays.size() - 1)];
    co_await async::sleep(self->setup_.retryJitter(d));
    if (life.expired()) co_return;
    ++attempt;
    c = co_await async::isCancelled();
    // Checked after the sleep, since a sign-out or another load may have made the retry pointless
    // meanwhile.
    if (c || self->model_.phase() != Phase::signedIn || self->model_.account()) break;
    // A load already under way takes the place of this round's; the round still counts, so the
    // next delay is the longer one.
    if (!self->isRefreshing_) {
      // If this fails, loadRun calls retryUntilLoaded again. That call finds retry_ set and does
      // nothing, and this loop goes on with its next delay.
      async::Task<void> load = self->loadRun(life, {.quiet = true});
      co_await std::move(load);
      if (life.expired()) co_return;
    }
  }
  bool c = co_await async::isCancelled();
  // A cancelled loop was replaced or stopped by whoever cleared the field.
  if (!life.expired() && !c) self->retry_.reset();
}

void ModelAccount::accountViewAppeared() {
  // Views are counted so that several share one loop, which ends when the last one disappears.
  ++views_;
  if (!setup_.updates || liveUpdates_) return;
  auto cancel = std::make_shared<async::CancelState>();
  liveUpdates_ = cancel;
  async::spawn(model_.executor(), liveReloadLoop(this, model_.life()), cancel);
}

void ModelAccount::accountViewDisappeared() {
  // Held at zero, so a disappearance without a matching appearance can't make the next count
  // wrong.
  views_ = std::max(0, views_ - 1);
  if (views_ > 0) return;
  if (liveUpdates_) (*liveUpdates_)->cancel();
  // The next appearance then starts a new loop with its own cancel state, and the old loop ends by
  // its own even if it is still asleep.
  liveUpdates_.reset();
}

async::Task<void> ModelAccount::liveReloadLoop(ModelAccount* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) co_return;
    double interval = self->setup_.updateInterval;
    // Skips the load if another one succeeded a moment ago. With an interval of 30, an account
    // checked 2 ago is left alone and one checked 6 ago is loaded; with an interval of 3 the
    // threshold is 3. A skipped round still sleeps the full interval.
    if (self->model_.phase() == Phase::signedIn &&
        self->model_.now() - self->checkedAt_ >= std::min(interval, 5.0)) {
      async::Task<void> load = self->loadRun(life, {.quiet = true});
      co_await std::move(load);
      if (life.expired()) co_return;
    }
    co_await async::sleep(interval);
  }
}

// Sign-out and account changes.

async::Task<void> ModelAccount::signOutRun(Life life) {
  // The order counts: the connection goes down first, the service is told while the token is still
  // at hand, the vault is cleared, and only then do the model's state and phase change.
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  async::Task<void> down = model_.disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  model_.stopKeepingConnected();
  // Read after the disconnect, so a session that ended during that wait isn't logged out a second
  // time.
  if (auto s = model_.savedSession()) {
    try {
      std::string token = s->token;
      async::Task<void> out = model_.api().call<void>([token](ApiRoutes& r) { r.logout(token); });
      co_await std::move(out);
      if (life.expired()) co_return;
    } catch (...) {
      // Signing out works offline too.
    }
    if (life.expired()) co_return;
  }
  {
    async::Task<void> clear = onKeyring<void>([vault = &model_.vault()] { vault->clearSession(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  model_.sessionEnded();
  accountUnavailable_.reset();
  // A cancelled retryLoop leaves the field alone, so it must be reset here for a later sign-in to
  // be able to retry.
  if (retry_) (*retry_)->cancel();
  retry_.reset();
  // unsavedDevice_ isn't cleared here: if the same user signs in again during this run, the device
  // already enrolled is used.
  thisDeviceId_.reset();
  feedbackDraftText_.clear();
  feedbackDraftOwner_.reset();
  model_.setPhase(Phase::signedOut);
  model_.announce();
}

async::Task<void> ModelAccount::deviceRemoved() {
  Life life = model_.life();
  if (model_.phase() != Phase::signedIn) co_return;
  Diagnostics::note("this device was removed from the account: signing out");
  if (setup_.revoked) setup_.revoked();
  // Dropped from memory as well as from the vault, or enrolledDevice would hand out the removed
  // device again.
  unsavedDevice_.reset();
  {
    async::Task<void> clear = onKeyring<void>([vault = &model_.vault()] { vault->clearDevice(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  thisDeviceId_.reset();
  async::Task<void> out = signOutRun(life);
  co_await std::move(out);
  if (life.expired()) co_return;
  model_.settingsStore().remove(keys::reconnectLocation);
  // signOutRun has already announced the signed-out phase without a reason, so the reason needs an
  // announcement of its own. beginSession clears it at the next sign-in.
  signedOutReason_ = L10n::tr(kDeviceRemovedReason);
  model_.announce();
}

async::Task<void> ModelAccount::removeDeviceRun(Life life, Device device) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  auto s = model_.savedSession();
  if (!s) co_return;
  std::optional<TivaneError> failure;
  try {
    std::string token = s->token, id = device.id;
    async::Task<void> del =
        model_.api().call<void>([token, id](ApiRoutes& r) { r.removeDevice(token, id); });
    co_await std::move(del);
    if (life.expired()) co_return;
  } catch (...) {
    failure = TivaneError::from(std::current_exception());
  }
  if (life.expired()) co_return;
  if (failure) {
    handleAccountError(*failure, {});
    co_return;
  }
  // Removing the device in use ends in a sign-out, so no reload follows. While thisDeviceId_ is
  // none, no id equals it and the device counts as another one.
  if (device.id == thisDeviceId_) {
    async::Task<void> removed = deviceRemoved();
    co_await std::move(removed);
    co_return;
  }
  // The account in memory still lists the removed device until this reload brings a new list.
  model_.setNotice(L10n::tr(kOtherDeviceRemoved));
  async::Task<void> load = this->loadRun(life, {});
  co_await std::move(load);
}

// Changes only the loaded account, and does nothing while there is none. changeUser stores the
// user in the saved session separately.
void ModelAccount::replaceUser(const User& u) {
  if (model_.account()) {
    Account a = *model_.account();
    a.user = u;
    model_.setAccount(std::move(a));
  }
}

// Ends by throwing, whatever the failure was, so code after an await of it isn't reached. The
// caller gets the failure as a TivaneError even if it began as another type.
async::Task<void> ModelAccount::throwing401(std::exception_ptr e) {
  TivaneError t = TivaneError::from(e);
  if (model_detail::isApi401(t)) signOutSoon();
  throw t;
  // Never reached, but it makes this function a coroutine. Without it the throw would happen at
  // the call itself and not at the co_await.
  co_return;
}

// Runs one request for a signed-in user. None means only that the model went away during the wait;
// a failure of the request is thrown, after a 401 has started the sign-out.
template <class T>
async::Task<std::optional<T>> ModelAccount::call(Life life, std::function<T(ApiRoutes&)> route) {
  std::exception_ptr failure;
  std::optional<T> got;
  try {
    async::Task<T> request = model_.api().call<T>(std::move(route));
    T r = co_await std::move(request);
    got = std::move(r);
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before the failure is handled, because throwing401 uses the model.
  if (life.expired()) co_return std::nullopt;
  if (failure) {
    async::Task<void> rethrow = throwing401(failure);
    co_await std::move(rethrow);
  }
  co_return got;
}
// Feedback (app_model.cc) sends through it too: without a unity build the
// template is only here.
template async::Task<std::optional<bool>> ModelAccount::call<bool>(Life,
                                                                   std::function<bool(ApiRoutes&)>);

async::Task<void> ModelAccount::changeNameRun(Life life, std::string name) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  std::string t = model_detail::trimmed(name);
  // Counted in UTF-16 units after trimming. An emoji that takes two units counts twice: 40 of them
  // make 80 and pass, 41 make 82 and fail.
  size_t n = model_detail::utf16Length(t);
  if (n < 1 || n > 80 || model_detail::hasControl(t))
    throw TivaneError::local(LocalFailure::invalidName);
  auto s = model_.savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::string current = model_.account() ? model_.account()->user.name : s->user.name;
  // An unchanged name counts as done and sends nothing.
  if (t == current) co_return;
  std::string token = s->token;
  async::Task<void> change =
      changeUser(life, token, [token, t](ApiRoutes& r) { return r.updateProfile(token, t); });
  co_await std::move(change);
}

// One change of the user's record at the service: its answer replaces the
// user, and a refused token signs out.
async::Task<void> ModelAccount::changeUser(Life life, std::string token,
                                           std::function<User(ApiRoutes&)> route) {
  async::Task<std::optional<User>> answer = call<User>(life, std::move(route));
  std::optional<User> u = co_await std::move(answer);
  if (!u) co_return;
  // The loaded account changes first, so the new user shows even if the vault is slow or refuses
  // the save.
  replaceUser(*u);
  const User saved = *u;
  async::Task<void> save = onKeyring<void>([vault = &model_.vault(), token, saved] {
    // A refused save is swallowed because the service has already made the change; reporting an
    // error would tell the user that it failed.
    try {
      vault->saveSession(token, saved);
    } catch (...) {
    }
  });
  co_await std::move(save);
}

// Length is judged before equality, so a short password with a different confirmation is reported
// as a wrong length.
void ModelAccount::checkPasswordChange(const std::string& newPassword, const std::string& confirm) {
  checkNewPassword(newPassword);
  if (newPassword != confirm) throw TivaneError::local(LocalFailure::passwordMismatch);
}

async::Task<void> ModelAccount::changePasswordRun(Life life, PasswordProof proof,
                                                  std::string newPassword, std::string confirm) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  checkPasswordChange(newPassword, confirm);
  auto s = model_.savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::string token = s->token;
  // The service answers a password change with the user's record, so it takes the same path as a
  // new name; the session is saved again under the same token.
  async::Task<void> change = changeUser(life, token, [token, proof, newPassword](ApiRoutes& r) {
    return r.changePassword(token, proof, newPassword);
  });
  co_await std::move(change);
}

async::Task<int64_t> ModelAccount::requestPasswordCodeRun(Life life) {
  // There is a number to return, so a model that is gone is reported by throwing. The void
  // operations just return in that case.
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  auto s = model_.savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::exception_ptr failure;
  // Only a starting value: either the answer overwrites it or throwing401 throws before the
  // return.
  int64_t seconds = 600;
  try {
    std::string token = s->token;
    async::Task<int64_t> code =
        model_.api().call<int64_t>([token](ApiRoutes& r) { return r.requestPasswordCode(token); });
    seconds = co_await std::move(code);
    if (life.expired()) throw async::TaskCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) throw async::TaskCancelled();
  if (failure) {
    async::Task<void> rethrow = throwing401(failure);
    co_await std::move(rethrow);
    if (life.expired()) throw async::TaskCancelled();
  }
  co_return seconds;
}

// Sign-in.

std::string ModelAccount::validEmail(const std::string& address) {
  std::string t = model_detail::trimmed(address);
  if (t.empty() || model_detail::characters(t) > 254 || t.find('@') == std::string::npos)
    throw TivaneError::local(LocalFailure::invalidEmail);
  return t;
}

// Both ends are allowed: 12 and 128 units pass, 11 and 129 fail. Nothing is trimmed, so spaces
// count as part of the password.
void ModelAccount::checkNewPassword(const std::string& password) {
  size_t n = model_detail::utf16Length(password);
  if (n < 12 || n > 128) throw TivaneError::local(LocalFailure::newPasswordLength);
}

// Returns at once with a check that is still being solved; the proof comes from its wait().
std::shared_ptr<ModelAccount::Check> ModelAccount::solvedCheck() {
  auto check = std::make_shared<Check>();
  // Taken before the solving starts, so the time spent solving counts against the check's
  // lifetime.
  check->started = model_.now();
  check->executor = &model_.executor();
  // Solving runs on the client's pool; only the check is touched after.
  struct Runner {
    // A static function with parameters, not a lambda with captures: a coroutine's frame keeps its
    // parameters, whereas captures would go with the lambda object.
    static async::Task<void> run(APIClient* api, Life life, std::shared_ptr<Check> check) {
      // Its first turn may come after the model, and the client with it, is gone.
      if (life.expired()) {
        check->finish(std::nullopt);
        co_return;
      }
      async::Context here = co_await async::currentContext();
      uint64_t hook = 0;
      // Passes a cancelled task on to the solver, which is ordinary blocking code and can only
      // poll a flag. The flag carries no other data, so a relaxed read is enough.
      if (here.cancel) hook = here.cancel->onCancel([stop = check->stop] { stop->store(true); });
      std::optional<AuthProof> proof;
      try {
        async::Task<std::optional<AuthProof>> t = api->call<std::optional<AuthProof>>(
            [stop = check->stop](ApiRoutes& r) -> std::optional<AuthProof> {
              return ProofOfWork::solve(r.authChallenge(),
                                        [stop] { return stop->load(std::memory_order_relaxed); });
            });
        proof = co_await std::move(t);
      } catch (...) {
      }
      if (here.cancel) here.cancel->removeOnCancel(hook);
      // A failed challenge or solve finishes with none and not with an error. startWithCheck then
      // sends its request without a proof and leaves the verdict to the service. Each path through
      // run ends in finish, because a sign-in may be waiting on the check.
      check->finish(std::move(proof));
    }
  };
  // The solving gets its own cancel state, so it isn't bound to the operation that asked for it
  // and can outlive it for the next request.
  auto cancel = std::make_shared<async::CancelState>();
  model_.track(cancel);
  async::spawn(model_.executor(), Runner::run(&model_.api(), model_.life(), check), cancel);
  return check;
}

void ModelAccount::prepareSignInCheck() {
  // A check that is young enough is kept, even if it is still being solved, so repeated calls
  // don't start more work.
  if (signInCheck_ && model_.now() - signInCheck_->started < kSignInCheckLifetime) return;
  if (signInCheck_) signInCheck_->discard();
  signInCheck_ = solvedCheck();
}

async::Task<std::optional<AuthProof>> ModelAccount::takeSignInCheck() {
  Life life = model_.life();
  // Taken out before the wait, so one check serves one caller; a second call meanwhile finds
  // nothing and solves its own.
  auto check = std::exchange(signInCheck_, nullptr);
  if (!check || model_.now() - check->started >= kSignInCheckLifetime) {
    if (check) check->discard();
    check = solvedCheck();
  }
  std::optional<AuthProof> proof = co_await check->wait();
  if (life.expired()) throw async::TaskCancelled();
  co_return proof;
}

async::Task<SignInStartResponse> ModelAccount::startWithCheck(std::string email,
                                                              std::optional<std::string> purpose) {
  Life life = model_.life();
  async::Task<std::optional<AuthProof>> take = takeSignInCheck();
  std::optional<AuthProof> proof = co_await std::move(take);
  if (life.expired()) throw async::TaskCancelled();
  // Two requests at most. If the first fails with CHECK_FAILED, a new proof is solved and the
  // request is sent again; a second CHECK_FAILED, like any other failure, is thrown.
  for (int round = 0;; ++round) {
    std::exception_ptr failure;
    std::optional<SignInStartResponse> answer;
    try {
      async::Task<SignInStartResponse> t = model_.api().call<SignInStartResponse>(
          [email, purpose, proof](ApiRoutes& r) { return r.startSignIn(email, purpose, proof); });
      SignInStartResponse a = co_await std::move(t);
      if (life.expired()) throw async::TaskCancelled();
      answer = std::move(a);
    } catch (...) {
      failure = std::current_exception();
    }
    if (life.expired()) throw async::TaskCancelled();
    if (answer) {
      // The previous check has been used up by this request, so the next one is started now and
      // can be ready when the user asks again. The failing path below does the same.
      prepareSignInCheck();
      co_return std::move(*answer);
    }
    TivaneError e = TivaneError::from(failure);
    if (round == 0 && e.kind() == TivaneError::Kind::api && e.code() == "CHECK_FAILED") {
      auto fresh = solvedCheck();
      proof = co_await fresh->wait();
      if (life.expired()) throw async::TaskCancelled();
      continue;
    }
    prepareSignInCheck();
    std::rethrow_exception(failure);
  }
}

async::Task<SignInMethod> ModelAccount::startSignInRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::nullopt);
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // The service picks the method. Any other word is treated as an invalid response and not guessed
  // at, and a code without a lifetime is given 600 seconds.
  if (a.next == "password") co_return SignInMethod::password();
  if (a.next == "code")
    co_return SignInMethod::code(a.newAccount.value_or(false), a.expiresInSeconds.value_or(600));
  throw TivaneError::invalidResponse();
}

async::Task<int64_t> ModelAccount::startPasswordResetRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::string("reset"));
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // A reset works by code alone, so an answer of "password" is an error here although
  // startSignInRun accepts it.
  if (a.next != "code") throw TivaneError::invalidResponse();
  co_return a.expiresInSeconds.value_or(600);
}

async::Task<void> ModelAccount::beginSession(std::string token, User user) {
  Life life = model_.life();
  {
    // Saved first, because loadRun at the end asks the model for the saved session and would
    // switch the phase back to signedOut if there were none. If the save throws, the phase hasn't
    // changed yet.
    async::Task<void> save = onKeyring<void>(
        [vault = &model_.vault(), token, user] { vault->saveSession(token, user); });
    co_await std::move(save);
    if (life.expired()) co_return;
  }
  model_.stopKeepingConnected();
  {
    // The id is read before the phase changes, so whoever reacts to the announcement finds this
    // user's device and not the last user's.
    async::Task<void> device = readThisDevice(life, user.id);
    co_await std::move(device);
    if (life.expired()) co_return;
  }
  signedOutReason_.reset();
  model_.setPhase(Phase::signedIn);
  model_.sessionBegan();
  model_.announce();
  // freshSignIn lets the load forget a stale device instead of signing out. If the account request
  // fails, loadRun records it and the sign-in still stands.
  async::Task<void> load = this->loadRun(life, {.freshSignIn = true});
  co_await std::move(load);
}

async::Task<void> ModelAccount::signInRun(Life life, std::string email, std::string password) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  // Looser than validEmail and checkNewPassword: the @ and the length of 12 aren't asked for, so
  // an existing password outside today's limits still reaches the service. The password isn't
  // trimmed.
  std::string address = model_detail::trimmed(email);
  if (address.empty() || model_detail::characters(address) > 254 || password.empty() ||
      model_detail::characters(password) > 1024)
    throw TivaneError::local(LocalFailure::invalidSignIn);
  // The connection goes down before the login is sent, so it is down even if the login is refused.
  // The browser sign-in waits for an answer before it disconnects.
  async::Task<void> down = model_.disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  async::Task<LoginResponse> login = model_.api().call<LoginResponse>(
      [address, password](ApiRoutes& r) { return r.login(address, password); });
  LoginResponse answer = co_await std::move(login);
  if (life.expired()) co_return;
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
}

async::Task<bool> ModelAccount::verifyCodeRun(Life life, std::string email, std::string code,
                                              std::string password, bool reset) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  std::string address = validEmail(email);
  std::string c = model_detail::trimmed(code);
  // Exactly six ASCII digits after trimming. The code stays text, so "012345" keeps its leading
  // zero.
  if (c.size() != 6 ||
      !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    throw TivaneError::local(LocalFailure::invalidSignIn);
  checkNewPassword(password);
  async::Task<void> down = model_.disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<CodeSignInResponse> verify = model_.api().call<CodeSignInResponse>(
      [address, c, password](ApiRoutes& r) { return r.verifyCode(address, c, password); });
  CodeSignInResponse answer = co_await std::move(verify);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
  if (life.expired()) throw async::TaskCancelled();
  bool newAccount = answer.newAccount.value_or(false);
  // The load inside beginSession may have signed out again or set a notice about a failure, and
  // neither should be covered by a greeting. A new account gets the welcome even when reset is
  // set.
  if (model_.phase() == Phase::signedIn && !model_.notice()) {
    if (newAccount) {
      model_.setNotice(L10n::tr(kWelcome));
    } else if (reset) {
      model_.setNotice(L10n::tr(kPasswordChanged));
    }
  }
  co_return newAccount;
}

async::Task<BrowserSignIn> ModelAccount::startBrowserSignInRun(Life life) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  std::string platform = model_.platformName();
  async::Task<BrowserSignIn> t = model_.api().call<BrowserSignIn>(
      [platform](ApiRoutes& r) { return r.startBrowserSignIn(platform); });
  BrowserSignIn record = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // The address comes from the service and is checked by hand before it is handed on. Without
  // "://" both scheme and host stay empty, and the record is refused.
  const std::string& url = record.url.text;
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // Schemes don't depend on case, so "HTTPS" must pass. The unsigned char matters: tolower is
  // undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 3);
  // Cut at the first slash, question mark or hash: "host:8443/a?b" leaves "host:8443". Anything up
  // to the last @ is then dropped. A rest of ":8443" is a port without a host and is refused
  // below.
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // Plain http is accepted only when the configuration is an override.
  bool schemeOk = scheme == "https" || (scheme == "http" && model_.configuration().isOverride);
  if (!schemeOk || host.empty() || host[0] == ':') throw TivaneError::invalidResponse();
  co_return record;
}

async::Task<void> ModelAccount::finishBrowserSignInRun(Life life, BrowserSignIn start) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  // Set once for the whole wait. It is compared after a poll, so at least one poll is made, and
  // the last may start up to one pause late.
  const Date deadline = model_.now() + kBrowserSignInLimit;
  // The advised pause is held between 0 and 10: an advice of 60 becomes 10, a negative one 0.
  const double interval = std::clamp(static_cast<double>(start.intervalSeconds), 0.0, 10.0);
  auto cancelled = [] { return async::isCancelled(); };
  bool c = co_await cancelled();
  if (life.expired()) co_return;
  if (c) throw async::TaskCancelled();
  for (;;) {
    std::exception_ptr failure;
    bool transient = false;
    try {
      async::Task<std::optional<LoginResponse>> poll =
          model_.api().call<std::optional<LoginResponse>>(
              [start](ApiRoutes& r) { return r.pollBrowserSignIn(start); });
      std::optional<LoginResponse> answer = co_await std::move(poll);
      if (life.expired()) co_return;
      if (answer) {
        // The user may have cancelled while the poll was out; an approval that arrives then must
        // not disconnect or sign in. The throw lands in the catch below, which ends the loop as
        // cancelled.
        c = co_await cancelled();
        if (life.expired()) co_return;
        if (c) throw async::TaskCancelled();
        async::Task<void> down = model_.disconnectQuietly();
        co_await std::move(down);
        if (life.expired()) co_return;
        async::Task<void> begin = beginSession(answer->token, answer->user);
        co_await std::move(begin);
        co_return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      c = co_await cancelled();
      if (life.expired()) co_return;
      if (c || model_detail::isCancellation(failure)) throw async::TaskCancelled();
      // Rethrown just to sort it by type. Only server trouble is worth another poll; other
      // failures end the sign-in.
      try {
        std::rethrow_exception(failure);
      } catch (const TivaneError& e) {
        transient = model_detail::serverTrouble(e);
      } catch (...) {
      }
      if (!transient) std::rethrow_exception(failure);
    }
    // Reached when the sign-in is still pending or the last poll hit server trouble. Running out
    // of time is reported in the form of a service error, so callers handle it like one.
    if (model_.now() >= deadline) throw TivaneError::api(410, "SIGN_IN_EXPIRED", "");
    // After a failure, wait at least a moment: offline, every poll fails at
    // once, and an advised interval of 0 would spin.
    co_await async::sleep(transient ? std::max(interval, kBrowserMinimumPause) : interval);
    if (life.expired()) co_return;
    c = co_await cancelled();
    if (life.expired()) co_return;
    if (c) throw async::TaskCancelled();
  }
}

// The feedback draft.

std::string ModelAccount::feedbackDraft() {
  // The draft is given only to the user who wrote it. One set while nobody was signed in has no
  // owner and reads as empty.
  auto u = user();
  return feedbackDraftOwner_ && u && *feedbackDraftOwner_ == u->id ? feedbackDraftText_
                                                                   : std::string();
}

void ModelAccount::setFeedbackDraft(std::string text) {
  auto u = user();
  setFeedbackDraft(std::move(text), u ? std::optional<std::string>(u->id) : std::nullopt);
}

// For a caller that names the owner itself, whoever is signed in by then. Text and owner are set
// together, since feedbackDraft trusts the pair.
void ModelAccount::setFeedbackDraft(std::string text, std::optional<std::string> owner) {
  feedbackDraftText_ = std::move(text);
  feedbackDraftOwner_ = std::move(owner);
}

}  // namespace tivane::kit

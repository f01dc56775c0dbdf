// The account: loading it and keeping it fresh, the changes a user makes to
// it, signing out, and the sign-in operations with their proof of work.

#include <algorithm>
#include <atomic>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/app_model_helpers.h"
#include "TivaneKit/model/sign_in_check.h"
#include "platform/async/offload.h"

namespace tivane::kit {

namespace keys = settings_keys;

namespace {

// These messages stay untranslated here and pass through L10n::tr at the moment of use, so the
// language in force then decides what the user reads.
constexpr const char* kUnreachableAccount =
    "Can’t reach Tivane VPN. Check your internet connection.";
constexpr const char* kDeviceRemovedReason =
    "This device was removed from your account. Sign in again to use it.";
constexpr const char* kOtherDeviceRemoved =
    "Device removed. Its connection closes at the next server update.";
constexpr const char* kWelcome = "You have 1 GB free for 7 days. Click Connect to start.";
constexpr const char* kPasswordChanged = "Password changed. Use it the next time you sign in.";

}  // namespace

// Account loading.

async::Task<void> AppModel::loadAccountRun(Life life, AccountLoad how) {
  // A spawned or awaited task can get its first turn after the model is gone, so the weak token is
  // tested before the first member is touched, and tested again after each wait below.
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto session = savedSession();
  if (!session) {
    phase_ = Phase::signedOut;
    announce();
    co_return;
  }
  accountState_.isRefreshing = true;
  announce();
  // Both values are copied because the saved session can change during the request. The copies are
  // what the answer is compared with afterwards.
  const std::string token = session->token;
  const std::string userId = session->user.id;
  std::optional<Account> fetched;
  std::optional<TivaneError> failure;
  try {
    async::Task<Account> me = api_->call<Account>([token](ApiRoutes& r) { return r.me(token); });
    Account a = co_await std::move(me);
    if (life.expired()) co_return;
    fetched = std::move(a);
  } catch (...) {
    // The failure is only kept here and is judged further down, once it is known that the model
    // still lives and the session is the same.
    failure = TivaneError::from(std::current_exception());
  }
  if (life.expired()) co_return;
  // The session may have changed while we waited: an answer for another
  // token (a sign-out, or a sign-in as someone else) is not ours to show,
  // cache or act upon, its 401 included.
  auto now = savedSession();
  if (!now || now->token != token || now->user.id != userId) {
    Diagnostics::note("account: dropping the answer of an earlier session");
    accountState_.isRefreshing = false;
    announce();
    co_return;
  }
  if (failure) {
    // With nothing to show yet, a failure other than a refused session goes into
    // accountUnavailable and starts the retry loop. Once an account is on screen it stays there,
    // and the failure goes through handleAccountError as a notice instead. An offline first load
    // thus shows kUnreachableAccount, while an offline reload keeps the old figures.
    if (!account_ && phase_ == Phase::signedIn && !failure->isUnauthenticated()) {
      accountState_.accountUnavailable = model_detail::serverTrouble(*failure)
                                             ? L10n::tr(kUnreachableAccount)
                                             : ErrorMessages::message(*failure);
      retryAccountUntilLoaded();
    } else {
      handleAccountError(*failure, how);
    }
    accountState_.isRefreshing = false;
    announce();
    co_return;
  }
  // Only a successful answer moves this time. liveReloadLoop measures from it, so a failed load
  // doesn't delay the next one.
  accountState_.accountCheckedAt = clock();
  setAccount(std::move(fetched));
  accountState_.accountUnavailable.reset();
  // Reading the store may take a while, and other work runs on the main executor meanwhile. A
  // sign-out can empty account_ during this wait, which is why it is tested both in the next
  // condition and again before the locations are read.
  async::Task<std::optional<std::string>> readEnrolled = enrolledDeviceIdOffLoop(userId);
  std::optional<std::string> enrolled = co_await std::move(readEnrolled);
  if (life.expired()) co_return;
  if (enrolled && account_) {
    const auto& devices = account_->devices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const Device& d) { return d.id == *enrolled; });
    // The enrolled device is stale if the account no longer lists it or lists it as revoked. The
    // two cases are treated alike.
    bool stale = it == devices.end() || it->isRevoked();
    // Straight after a sign-in, a stale enrolment is left over from before, so it is only cleared
    // and loading goes on with no device id. In an ordinary load the same finding means that the
    // device was removed during the session, and deviceRemoved signs out.
    if (stale && how.freshSignIn) {
      unsavedDevice_.reset();
      async::Task<void> clear = onKeyring<void>([this] { vault_.clearDevice(); });
      co_await std::move(clear);
      if (life.expired()) co_return;
      enrolled.reset();
    } else if (stale) {
      async::Task<void> removed = deviceRemoved();
      co_await std::move(removed);
      if (life.expired()) co_return;
      accountState_.isRefreshing = false;
      announce();
      co_return;
    }
  }
  accountState_.thisDeviceId = enrolled;
  if (!account_) {
    // Signed out while the store answered.
    accountState_.isRefreshing = false;
    announce();
    co_return;
  }
  // A selection survives only while its location is still offered. Otherwise the first available
  // one replaces it, then the first of the list, then none. If A is unavailable and B is
  // available, a lost selection becomes B; if neither is available, it becomes A.
  auto offered = account_->supportedLocations();
  bool kept = selectedLocationId_ &&
              std::any_of(offered.begin(), offered.end(),
                          [&](const Location& l) { return l.id == *selectedLocationId_; });
  if (!kept) {
    auto available =
        std::find_if(offered.begin(), offered.end(), [](const Location& l) { return l.available; });
    if (available != offered.end()) {
      setSelectedLocationId(available->id);
    } else if (!offered.empty()) {
      setSelectedLocationId(offered.front().id);
    } else {
      setSelectedLocationId(std::nullopt);
    }
    // A replacement was not the user's choice. Clearing the flag lets pickFastestLocation change
    // it later; left set, it would pin a location that nobody picked.
    setLocationChosen(false);
  }
  // The network's scope is asked for only when the choice is automatic and no network id is known.
  // If no key comes of it, the id stays empty and the next load asks again.
  if (!locationChosen_ && currentNetworkID_.empty()) {
    async::Task<std::optional<std::string>> scope = tunnel_.networkScope();
    std::optional<std::string> s = co_await std::move(scope);
    if (life.expired()) co_return;
    currentNetworkID_ = NetworkHistory::key(s).value_or("");
  }
  pickFastestLocation();
  accountState_.isRefreshing = false;
  announce();
}

// A 401 signs out even in a quiet load. Quiet suppresses only the notice for server trouble, so
// that background reloads don't report each short outage; other failures still set one.
void AppModel::handleAccountError(const TivaneError& e, AccountLoad how) {
  if (model_detail::isApi401(e)) signOutSoon();
  if (how.quiet && model_detail::serverTrouble(e)) return;
  setNotice(ErrorMessages::message(e));
}

// Signing out runs as a task of its own because handleAccountError is no coroutine and can't await
// it. The caller therefore goes on while still signed in, and the phase changes later.
void AppModel::signOutSoon() { async::spawn(executor_, signOutTask(this, life_)); }

// Static, with the model passed as a plain pointer: `self` may be used only after `life` has shown
// that the model still exists. The other loops started from here follow the same rule.
async::Task<void> AppModel::signOutTask(AppModel* self, Life life) {
  if (life.expired()) co_return;
  async::Task<void> t = self->signOut();
  co_await std::move(t);
}

// A filled accountRetry field means that a loop is running, so repeated failures don't start a
// second one. The loop's own quiet loads come back here on failure and find the field set.
void AppModel::retryAccountUntilLoaded() {
  if (!accountUpdatesEnabled || accountState_.accountRetry) return;
  auto cancel = std::make_shared<async::CancelState>();
  accountState_.accountRetry = cancel;
  async::spawn(executor_, retryLoop(this, life_), cancel);
}

async::Task<void> AppModel::retryLoop(AppModel* self, Life life) {
  size_t attempt = 0;
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) break;
    const auto& delays = self->accountRetryDelays;
    // The last delay repeats once the list is used up. With 5, 10, 20, 30 the waits before jitter
    // are 5, 10, 20, 30, 30 and so on; an empty list gives 30 each time.
    double d = delays.empty() ? 30 : delays[std::min(attempt, delays.size() - 1)];
    co_await async::sleep(self->retryJitter(d));
    if (life.expired()) co_return;
    ++attempt;
    c = co_await async::isCancelled();
    // The state is read again after the wait: another load may have brought the account, or the
    // user may have signed out. Either one ends the loop.
    if (c || self->phase_ != Phase::signedIn || self->account_) break;
    // If another load is under way, this turn is skipped rather than doubled. It still counts as
    // an attempt, so the next delay is the longer one.
    if (!self->accountState_.isRefreshing) {
      async::Task<void> load = self->loadAccount({.quiet = true});
      co_await std::move(load);
      if (life.expired()) co_return;
    }
  }
  bool c = co_await async::isCancelled();
  // A cancelled loop was replaced or stopped by whoever cleared the field.
  if (!life.expired() && !c) self->accountState_.accountRetry.reset();
}

// Account views are counted and share a single reload loop. The count goes up even when updates
// are off or the loop already runs, so that each disappearance has an appearance to balance it.
void AppModel::accountViewAppeared() {
  ++accountState_.accountViews;
  if (!accountUpdatesEnabled || accountState_.accountUpdates) return;
  auto cancel = std::make_shared<async::CancelState>();
  accountState_.accountUpdates = cancel;
  async::spawn(executor_, liveReloadLoop(this, life_), cancel);
}

void AppModel::accountViewDisappeared() {
  // The floor of zero keeps a surplus disappearance from making the count negative, which would
  // make the next view's closing look like one too many.
  accountState_.accountViews = std::max(0, accountState_.accountViews - 1);
  if (accountState_.accountViews > 0) return;
  if (accountState_.accountUpdates) (*accountState_.accountUpdates)->cancel();
  accountState_.accountUpdates.reset();
}

async::Task<void> AppModel::liveReloadLoop(AppModel* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) co_return;
    double interval = self->accountUpdateInterval;
    if (self->phase_ == Phase::signedIn &&
        self->clock() - self->accountState_.accountCheckedAt >= std::min(interval, 5.0)) {
      async::Task<void> load = self->loadAccount({.quiet = true});
      co_await std::move(load);
      if (life.expired()) co_return;
    }
    co_await async::sleep(interval);
  }
}

// Changes the selection only while it is automatic and the connection is down, so a user's choice
// or a session in progress is never moved. An equal pick is not assigned, which spares the
// observers a change that is none.
void AppModel::pickFastestLocation() {
  if (locationChosen_ || connection_.phase != ConnectionStatus::Phase::disconnected ||
      !hooks.automaticLocation)
    return;
  auto pick = hooks.automaticLocation(selectedLocationId_);
  if (pick && pick != selectedLocationId_) setSelectedLocationId(pick);
}

// Sign-out and account changes.

async::Task<void> AppModel::signOutRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  // The tunnel comes down first, while the session still exists. Then the service is told, the
  // stored session is cleared and the state in memory follows, so the signed-out phase is
  // announced only when the rest is done.
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  defaults_.remove(keys::reconnectLocation);
  lifecycle_.keepConnected.reset();
  // The token is read before clearSession below, because the logout call needs it.
  if (auto s = savedSession()) {
    try {
      std::string token = s->token;
      async::Task<void> out = api_->call<void>([token](ApiRoutes& r) { r.logout(token); });
      co_await std::move(out);
      if (life.expired()) co_return;
    } catch (...) {
      // Signing out works offline too.
    }
    if (life.expired()) co_return;
  }
  {
    async::Task<void> clear = onKeyring<void>([this] { vault_.clearSession(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  // Assigned directly and not through setAccount, so none of its observers run on the way. The
  // single announce at the end publishes the signed-out state as a whole.
  account_.reset();
  defaults_.remove(keys::accountCache);
  accountState_.accountUnavailable.reset();
  // Cancelling before clearing matters: a cancelled retryLoop leaves the field alone when it ends,
  // so it can't erase the handle of a newer loop.
  if (accountState_.accountRetry) (*accountState_.accountRetry)->cancel();
  accountState_.accountRetry.reset();
  forgetNetwork();
  accountState_.thisDeviceId.reset();
  // The feedback draft goes with the session, so the next user to sign in doesn't find it.
  accountState_.feedbackDraftText.clear();
  accountState_.feedbackDraftOwner.reset();
  phase_ = Phase::signedOut;
  announce();
}

// Drops the network answer both in memory and in the settings. The pending ask is cancelled first,
// so that it doesn't fill the cleared fields again.
void AppModel::forgetNetwork() {
  if (networkTask_) (*networkTask_)->cancel();
  networkTask_.reset();
  network_.reset();
  exitIps_.clear();
  networkAnsweredAt_.reset();
  networkStale_ = false;
  defaults_.remove(keys::network);
  defaults_.remove(keys::exitIps);
}

// Takes its own token because callers pass none. Outside the signed-in phase it does nothing, so a
// late report after a sign-out neither calls the hook nor shows a reason. The stored device is
// cleared before signing out, since signOut itself removes only the session.
async::Task<void> AppModel::deviceRemoved() {
  Life life = life_;
  if (phase_ != Phase::signedIn) co_return;
  Diagnostics::note("this device was removed from the account: signing out");
  if (hooks.revoked) hooks.revoked();
  unsavedDevice_.reset();
  {
    async::Task<void> clear = onKeyring<void>([this] { vault_.clearDevice(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  accountState_.thisDeviceId.reset();
  async::Task<void> out = signOut();
  co_await std::move(out);
  if (life.expired()) co_return;
  defaults_.remove(keys::reconnectLocation);
  // Set after signOut, whose own announcement has already gone out, hence the second one here. The
  // reason stays until beginSession clears it.
  accountState_.signedOutReason = L10n::tr(kDeviceRemovedReason);
  announce();
}

async::Task<void> AppModel::removeDeviceRun(Life life, Device device) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto s = savedSession();
  if (!s) co_return;
  std::optional<TivaneError> failure;
  try {
    std::string token = s->token, id = device.id;
    async::Task<void> del =
        api_->call<void>([token, id](ApiRoutes& r) { r.removeDevice(token, id); });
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
  // An empty thisDeviceId equals no id, so without an enrolled device each removal is treated as
  // another device's. Removing this device signs out instead of reloading, as there is no session
  // left to reload with.
  if (device.id == accountState_.thisDeviceId) {
    async::Task<void> removed = deviceRemoved();
    co_await std::move(removed);
    co_return;
  }
  setNotice(L10n::tr(kOtherDeviceRemoved));
  async::Task<void> load = loadAccount();
  co_await std::move(load);
}

// Copies the account, swaps the user and goes through setAccount, so its observers see the change
// while devices and locations stay as they were. Without a loaded account there is nothing to
// update.
void AppModel::replaceUser(const User& u) {
  if (account_) {
    Account a = *account_;
    a.user = u;
    setAccount(std::move(a));
  }
}

// Always ends by throwing: the failure becomes a TivaneError, and a 401 also schedules the
// sign-out. The caller gets the error before that sign-out has run.
async::Task<void> AppModel::throwing401(std::exception_ptr e) {
  TivaneError t = TivaneError::from(e);
  if (model_detail::isApi401(t)) signOutSoon();
  throw t;
  // Not reached, but it makes this function a coroutine. Without it the throw would happen at the
  // call itself instead of when the task is awaited.
  co_return;
}

// Sends one request for the signed-in user. An empty result means only that the model went away; a
// failure is thrown as a TivaneError, with a 401 signing out on the way. The exception is stored
// first because co_await is not allowed inside a catch handler, and throwing401 has to be awaited.
template <class T>
async::Task<std::optional<T>> AppModel::accountCall(Life life, std::function<T(ApiRoutes&)> route) {
  std::exception_ptr failure;
  std::optional<T> got;
  try {
    async::Task<T> call = api_->call<T>(std::move(route));
    T r = co_await std::move(call);
    got = std::move(r);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return std::nullopt;
  if (failure) {
    async::Task<void> rethrow = throwing401(failure);
    co_await std::move(rethrow);
  }
  co_return got;
}
// Feedback (app_model.cc) sends through it too: without a unity build the
// template is only here.
template async::Task<std::optional<bool>> AppModel::accountCall<bool>(
    Life, std::function<bool(ApiRoutes&)>);

async::Task<void> AppModel::changeNameRun(Life life, std::string name) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string t = model_detail::trimmed(name);
  size_t n = model_detail::utf16Length(t);
  // The limits apply to the trimmed name, and both ends are allowed: 1 and 80 pass, 0 and 81
  // don't. A name of spaces alone trims to nothing and is refused here, before any request.
  if (n < 1 || n > 80 || model_detail::hasControl(t))
    throw TivaneError::local(LocalFailure::invalidName);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  // Before the account has loaded, the name in the saved session stands in for it. An unchanged
  // name returns without a request.
  std::string current = account_ ? account_->user.name : s->user.name;
  if (t == current) co_return;
  std::string token = s->token;
  async::Task<void> change =
      changeUser(life, token, [token, t](ApiRoutes& r) { return r.updateProfile(token, t); });
  co_await std::move(change);
}

// One change of the user's record at the service: its answer replaces the
// user, and a refused token signs out.
async::Task<void> AppModel::changeUser(Life life, std::string token,
                                       std::function<User(ApiRoutes&)> route) {
  async::Task<std::optional<User>> call = accountCall<User>(life, std::move(route));
  std::optional<User> u = co_await std::move(call);
  if (!u) co_return;
  replaceUser(*u);
  const User saved = *u;
  // The service has already accepted the change, so a store that fails to save must not make it
  // look refused; the error is swallowed on the keyring thread. The lambda owns copies because it
  // runs off the main executor.
  async::Task<void> save = onKeyring<void>([this, token, saved] {
    try {
      vault_.saveSession(token, saved);
    } catch (...) {
    }
  });
  co_await std::move(save);
}

// Length is checked before equality, so a new password that is both too short and mistyped reports
// the length.
void AppModel::checkPasswordChange(const std::string& newPassword, const std::string& confirm) {
  checkNewPassword(newPassword);
  if (newPassword != confirm) throw TivaneError::local(LocalFailure::passwordMismatch);
}

async::Task<void> AppModel::changePasswordRun(Life life, PasswordProof proof,
                                              std::string newPassword, std::string confirm) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  checkPasswordChange(newPassword, confirm);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::string token = s->token;
  async::Task<void> change = changeUser(life, token, [token, proof, newPassword](ApiRoutes& r) {
    return r.changePassword(token, proof, newPassword);
  });
  co_await std::move(change);
}

// Returns how long the code stays valid, in seconds. The run has no empty result to give when the
// model is gone, so it throws TaskCancelled where the void operations simply return.
async::Task<int64_t> AppModel::requestPasswordCodeRun(Life life) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::exception_ptr failure;
  int64_t seconds = 600;
  try {
    std::string token = s->token;
    async::Task<int64_t> code =
        api_->call<int64_t>([token](ApiRoutes& r) { return r.requestPasswordCode(token); });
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

std::string AppModel::validEmail(const std::string& address) {
  std::string t = model_detail::trimmed(address);
  // A coarse check that only catches slips: something must be left after trimming, within 254
  // characters and with an '@' in it. The trimmed text is returned, and callers must send that
  // instead of their input.
  if (t.empty() || model_detail::characters(t) > 254 || t.find('@') == std::string::npos)
    throw TivaneError::local(LocalFailure::invalidEmail);
  return t;
}

void AppModel::checkNewPassword(const std::string& password) {
  size_t n = model_detail::utf16Length(password);
  // Both ends are allowed: 12 and 128 pass, 11 and 129 don't. The password is not trimmed, so
  // spaces count.
  if (n < 12 || n > 128) throw TivaneError::local(LocalFailure::newPasswordLength);
}

// Returns at once with a check that is still being solved; callers wait on it. The runner calls
// finish on each of its paths, with no proof when the model is gone or solving failed, because a
// waiter would otherwise hang.
std::shared_ptr<AppModel::Check> AppModel::solvedCheck() {
  auto check = std::make_shared<Check>();
  check->started = clock();
  check->executor = &executor_;
  // Solving runs on the client's pool; only the check is touched after.
  struct Runner {
    static async::Task<void> run(APIClient* api, Life life, std::shared_ptr<Check> check) {
      // Its first turn may come after the model, and the client with it, is gone.
      if (life.expired()) {
        check->finish(std::nullopt);
        co_return;
      }
      async::Context here = co_await async::currentContext();
      uint64_t hook = 0;
      // Solving is a long computation without waits, so cancelling the task alone would not stop
      // it. The hook sets the flag that the solver polls, and it is removed once the call is over.
      if (here.cancel) hook = here.cancel->onCancel([stop = check->stop] { stop->store(true); });
      std::optional<AuthProof> proof;
      try {
        async::Task<std::optional<AuthProof>> t = api->call<std::optional<AuthProof>>(
            [stop = check->stop](ApiRoutes& r) -> std::optional<AuthProof> {
              // Fetching the challenge and solving it happen in one call, so neither blocks the
              // main executor. Relaxed order is enough as the flag only says stop; the proof
              // itself travels through the task.
              return ProofOfWork::solve(r.authChallenge(),
                                        [stop] { return stop->load(std::memory_order_relaxed); });
            });
        proof = co_await std::move(t);
      } catch (...) {
      }
      if (here.cancel) here.cancel->removeOnCancel(hook);
      check->finish(std::move(proof));
    }
  };
  auto cancel = std::make_shared<async::CancelState>();
  // Tracking lets the model's destructor cancel the solver, which sets the stop flag through the
  // hook above.
  track(cancel);
  async::spawn(executor_, Runner::run(api_.get(), life_, check), cancel);
  return check;
}

void AppModel::prepareSignInCheck() {
  // Calling this repeatedly is cheap: a check younger than its lifetime is kept, whether solved or
  // still under way. An older one is discarded and solving starts anew.
  if (signInCheck_ && clock() - signInCheck_->started < kSignInCheckLifetime) return;
  if (signInCheck_) signInCheck_->discard();
  signInCheck_ = solvedCheck();
}

async::Task<std::optional<AuthProof>> AppModel::takeSignInCheck() {
  Life life = life_;
  // Taking the check empties the field, so the same proof is not handed to two sign-ins. Age
  // counts from the start of solving, and a missing or aged check is replaced by a fresh one that
  // this call waits for. The result may still be empty if solving failed.
  auto check = std::exchange(signInCheck_, nullptr);
  if (!check || clock() - check->started >= kSignInCheckLifetime) {
    if (check) check->discard();
    check = solvedCheck();
  }
  std::optional<AuthProof> proof = co_await check->wait();
  if (life.expired()) throw async::TaskCancelled();
  co_return proof;
}

async::Task<SignInStartResponse> AppModel::startWithCheck(std::string email,
                                                          std::optional<std::string> purpose) {
  Life life = life_;
  async::Task<std::optional<AuthProof>> take = takeSignInCheck();
  std::optional<AuthProof> proof = co_await std::move(take);
  if (life.expired()) throw async::TaskCancelled();
  // Two rounds at most. If the service refuses the proof with CHECK_FAILED in round 0, a new one
  // is solved and sent in round 1; a second refusal, or any other error, is thrown to the caller.
  for (int round = 0;; ++round) {
    std::exception_ptr failure;
    std::optional<SignInStartResponse> answer;
    try {
      async::Task<SignInStartResponse> t = api_->call<SignInStartResponse>(
          [email, purpose, proof](ApiRoutes& r) { return r.startSignIn(email, purpose, proof); });
      SignInStartResponse a = co_await std::move(t);
      if (life.expired()) throw async::TaskCancelled();
      answer = std::move(a);
    } catch (...) {
      failure = std::current_exception();
    }
    if (life.expired()) throw async::TaskCancelled();
    if (answer) {
      // The proof has been spent, so the next one starts solving now and a following step, such as
      // asking for the code again, needn't wait for it. The failure path does the same.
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

async::Task<SignInMethod> AppModel::startSignInRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::nullopt);
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // The service decides the next step. A code answer without details counts as an existing account
  // with 600 seconds of validity, and any other word is an invalid response.
  if (a.next == "password") co_return SignInMethod::password();
  if (a.next == "code")
    co_return SignInMethod::code(a.newAccount.value_or(false), a.expiresInSeconds.value_or(600));
  throw TivaneError::invalidResponse();
}

async::Task<int64_t> AppModel::startPasswordResetRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::string("reset"));
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // A reset can only continue with a code, so "password", valid for an ordinary start, is refused
  // here.
  if (a.next != "code") throw TivaneError::invalidResponse();
  co_return a.expiresInSeconds.value_or(600);
}

async::Task<void> AppModel::beginSession(std::string token, User user) {
  Life life = life_;
  {
    // The session must be stored before anything else: the loadAccount at the end starts from the
    // saved session and would show the signed-out state without one.
    async::Task<void> save =
        onKeyring<void>([this, token, user] { vault_.saveSession(token, user); });
    co_await std::move(save);
    if (life.expired()) co_return;
  }
  // A wish to reconnect belongs to the earlier session and must not bring up a tunnel for the new
  // user.
  defaults_.remove(keys::reconnectLocation);
  lifecycle_.keepConnected.reset();
  {
    async::Task<std::optional<std::string>> device = enrolledDeviceIdOffLoop(user.id);
    std::optional<std::string> id = co_await std::move(device);
    if (life.expired()) co_return;
    accountState_.thisDeviceId = std::move(id);
  }
  notice_.reset();
  accountState_.signedOutReason.reset();
  phase_ = Phase::signedIn;
  // Replaces a disconnected status with a blank one, dropping what the last session left in it. A
  // connection in any other phase is left alone.
  if (connection_.phase == ConnectionStatus::Phase::disconnected) setConnection(ConnectionStatus());
  announce();
  // The freshSignIn flag matters: without it, a stale enrolment would make the load sign the user
  // out again right after signing in.
  async::Task<void> load = loadAccount({.freshSignIn = true});
  co_await std::move(load);
}

async::Task<void> AppModel::signInRun(Life life, std::string email, std::string password) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = model_detail::trimmed(email);
  // Input is checked before the tunnel is touched, so a slip in the form doesn't disconnect. Only
  // the address is trimmed; the password is sent exactly as typed.
  if (address.empty() || model_detail::characters(address) > 254 || password.empty() ||
      model_detail::characters(password) > 1024)
    throw TivaneError::local(LocalFailure::invalidSignIn);
  // The tunnel comes down before the service is asked, so a refused login leaves it down too.
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  async::Task<LoginResponse> login = api_->call<LoginResponse>(
      [address, password](ApiRoutes& r) { return r.login(address, password); });
  LoginResponse answer = co_await std::move(login);
  if (life.expired()) co_return;
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
}

async::Task<bool> AppModel::verifyCodeRun(Life life, std::string email, std::string code,
                                          std::string password, bool reset) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  std::string c = model_detail::trimmed(code);
  // Exactly six ASCII digits after trimming: " 012345 " passes with its leading zero, while
  // "12345" and "12 345" don't.
  if (c.size() != 6 ||
      !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    throw TivaneError::local(LocalFailure::invalidSignIn);
  checkNewPassword(password);
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<CodeSignInResponse> verify = api_->call<CodeSignInResponse>(
      [address, c, password](ApiRoutes& r) { return r.verifyCode(address, c, password); });
  CodeSignInResponse answer = co_await std::move(verify);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
  if (life.expired()) throw async::TaskCancelled();
  bool newAccount = answer.newAccount.value_or(false);
  // beginSession clears the notice, so one found here was set by the account load and matters more
  // than a greeting. A load that ended signed out shows none either. A new account takes
  // precedence over `reset`, which affects nothing but this text.
  if (phase_ == Phase::signedIn && !notice_) {
    if (newAccount) {
      setNotice(L10n::tr(kWelcome));
    } else if (reset) {
      setNotice(L10n::tr(kPasswordChanged));
    }
  }
  co_return newAccount;
}

async::Task<BrowserSignIn> AppModel::startBrowserSignInRun(Life life) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string platform = platform_;
  async::Task<BrowserSignIn> t = api_->call<BrowserSignIn>(
      [platform](ApiRoutes& r) { return r.startBrowserSignIn(platform); });
  BrowserSignIn record = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  // The address is checked before the caller can open it. After "://", the text u@h:1/p is cut at
  // the first '/', '?' or '#' to u@h:1, and then after the last '@' to h:1. An address without
  // "://" gives an empty scheme and is refused.
  const std::string& url = record.url.text;
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // The parameter is unsigned because tolower is undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // Plain http is accepted only when the configuration is an override; https is accepted in any
  // case. A host starting with ':' is a port without a name and counts as missing.
  bool schemeOk = scheme == "https" || (scheme == "http" && configuration_.isOverride);
  if (!schemeOk || host.empty() || host[0] == ':') throw TivaneError::invalidResponse();
  co_return record;
}

async::Task<void> AppModel::finishBrowserSignInRun(Life life, BrowserSignIn start) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  const Date deadline = clock() + kBrowserSignInLimit;
  // The advised interval is held between 0 and 10 seconds: 30 becomes 10, and a negative value
  // becomes 0.
  const double interval = std::clamp(static_cast<double>(start.intervalSeconds), 0.0, 10.0);
  auto cancelled = [] { return async::isCancelled(); };
  bool c = co_await cancelled();
  if (life.expired()) co_return;
  if (c) throw async::TaskCancelled();
  for (;;) {
    std::exception_ptr failure;
    bool transient = false;
    try {
      async::Task<std::optional<LoginResponse>> poll = api_->call<std::optional<LoginResponse>>(
          [start](ApiRoutes& r) { return r.pollBrowserSignIn(start); });
      std::optional<LoginResponse> answer = co_await std::move(poll);
      if (life.expired()) co_return;
      if (answer) {
        // The user may have cancelled while the answer was on its way. Checking before
        // disconnecting keeps a cancelled sign-in from dropping the tunnel or starting a session.
        c = co_await cancelled();
        if (life.expired()) co_return;
        if (c) throw async::TaskCancelled();
        async::Task<void> down = disconnectQuietly();
        co_await std::move(down);
        if (life.expired()) co_return;
        async::Task<void> begin = beginSession(answer->token, answer->user);
        co_await std::move(begin);
        co_return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation comes first, so that it is not mistaken for a service failure; the
    // TaskCancelled thrown inside the try block leaves this way too. Of the rest, only server
    // trouble is worth another poll, and any other error ends the sign-in.
    if (failure) {
      c = co_await cancelled();
      if (life.expired()) co_return;
      if (c || model_detail::isCancellation(failure)) throw async::TaskCancelled();
      try {
        std::rethrow_exception(failure);
      } catch (const TivaneError& e) {
        transient = model_detail::serverTrouble(e);
      } catch (...) {
      }
      if (!transient) std::rethrow_exception(failure);
    }
    // Tested after the poll, so there is at least one poll and an answer that arrives late still
    // counts. Expiry is thrown in the form of an API error, so callers handle it like one from the
    // service.
    if (clock() >= deadline) throw TivaneError::api(410, "SIGN_IN_EXPIRED", "");
    // After a failure, wait at least a moment: offline, every poll fails at
    // once, and an advised interval of 0 would spin.
    co_await async::sleep(transient ? std::max(interval, kBrowserMinimumPause) : interval);
    if (life.expired()) co_return;
    c = co_await cancelled();
    if (life.expired()) co_return;
    if (c) throw async::TaskCancelled();
  }
}

}  // namespace tivane::kit

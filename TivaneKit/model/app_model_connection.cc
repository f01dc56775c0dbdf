// This Mac's device for the signed-in user, enrolled once.

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

async::Task<std::pair<std::string, DeviceIdentity>> AppModel::enrolledDevice(SavedSession session) {
  Life life = life_;
  const std::string userId = session.user.id;
  {
    async::Task<std::optional<std::pair<std::string, DeviceIdentity>>> read =
        onKeyring<std::optional<std::pair<std::string, DeviceIdentity>>>(
            [this, userId] { return vault_.device(userId); });
    auto stored = co_await std::move(read);
    if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
    if (stored) co_return *stored;
  }
  // A device enrolled earlier in this run whose key the store refused: use
  // it and try the save again, rather than enrolling yet another device
  // (the service may evict the user's other devices for it).
  if (unsavedDevice_ && unsavedDevice_->userId == userId) {
    auto kept = std::make_pair(unsavedDevice_->id, unsavedDevice_->identity);
    bool saved = false;
    try {
      async::Task<void> save = onKeyring<void>(
          [this, kept, userId] { vault_.saveDevice(kept.first, kept.second, userId); });
      co_await std::move(save);
      saved = true;
    } catch (...) {
    }
    if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
    if (saved) unsavedDevice_.reset();
    co_return kept;
  }
  DeviceIdentity identity;
  const std::string token = session.token, name = deviceName_, platform = platform_, key = identity.publicKeyPEM();
  const auto hint = hardwareHint_;
  async::Task<Device> enrol = api_->call<Device>(
      [token, name, platform, key, hint](ApiRoutes& r) { return r.enroll(token, name, platform, key, hint); });
  Device device = co_await std::move(enrol);
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  bool saved = false;
  try {
    async::Task<void> save = onKeyring<void>(
        [this, id = device.id, identity, userId] { vault_.saveDevice(id, identity, userId); });
    co_await std::move(save);
    saved = true;
  } catch (...) {
  }
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  if (saved) {
    unsavedDevice_.reset();
  } else {
    Diagnostics::note("enrolment: the device key could not be stored; kept for this run");
    unsavedDevice_ = UnsavedDevice{userId, device.id, identity};
  }
  accountState_.thisDeviceId = device.id;
  announce();
  co_return std::make_pair(device.id, identity);
}

}  // namespace tivane::kit

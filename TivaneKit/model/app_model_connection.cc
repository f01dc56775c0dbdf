// The connect pipeline's self-contained helpers: this Mac's device for the
// signed-in user, and the service addresses that stay reachable outside the
// tunnel.

#include <algorithm>
#include <charconv>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

std::optional<std::array<int, 4>> AppModel::dottedQuad(std::string_view text) {
  std::array<int, 4> parts{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), parts[static_cast<size_t>(i)]);
    if (parts[static_cast<size_t>(i)] > 255) return std::nullopt;
    at = end + 1;
  }
  if (at != text.size() + 1) return std::nullopt;
  return parts;
}

bool AppModel::isDirectAddress(std::string_view text) {
  auto q = dottedQuad(text);
  if (!q) return false;
  // Only unicast addresses belong on the helper's allow list: "this network"
  // (0/8), loopback (127/8), multicast (224/4) and the reserved block with
  // the broadcast address (240/4) would open more than one server.
  const int first = (*q)[0];
  return first != 0 && first != 127 && first < 224;
}

std::vector<std::string> AppModel::directAddresses() const {
  std::vector<std::string> candidates = api_->originHosts();
  if (account_) {
    for (const auto& l : account_->supportedLocations()) {
      if (l.probe) candidates.push_back(l.probe->host);
    }
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    if (kept.size() == kMaxDirectAddresses) break;
    if (isDirectAddress(c) && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(std::move(c));
  }
  return kept;
}

async::Task<std::pair<std::string, DeviceIdentity>> AppModel::enrolledDevice(SavedSession session) {
  Life life = life_;
  const std::string userId = session.user.id;
  if (auto stored = vault_.device(userId)) co_return *stored;
  // A device enrolled earlier in this run whose key the store refused: use
  // it and try the save again, rather than enrolling yet another device
  // (the service may evict the user's other devices for it).
  if (unsavedDevice_ && unsavedDevice_->userId == userId) {
    auto kept = std::make_pair(unsavedDevice_->id, unsavedDevice_->identity);
    try {
      vault_.saveDevice(kept.first, kept.second, userId);
      unsavedDevice_.reset();
    } catch (...) {
    }
    co_return kept;
  }
  DeviceIdentity identity;
  const std::string token = session.token, name = deviceName_, platform = platform_, key = identity.publicKeyPEM();
  const auto hint = hardwareHint_;
  async::Task<Device> enrol = api_->call<Device>(
      [token, name, platform, key, hint](ApiRoutes& r) { return r.enroll(token, name, platform, key, hint); });
  Device device = co_await std::move(enrol);
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  try {
    vault_.saveDevice(device.id, identity, userId);
    unsavedDevice_.reset();
  } catch (...) {
    Diagnostics::note("enrolment: the device key could not be stored; kept for this run");
    unsavedDevice_ = UnsavedDevice{userId, device.id, identity};
  }
  thisDeviceId_ = device.id;
  announce();
  co_return std::make_pair(device.id, identity);
}

}  // namespace tivane::kit

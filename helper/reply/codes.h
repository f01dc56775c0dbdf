#pragma once
// The codes of the helper's error replies, the complete set. The app maps
// them to what it tells the user; its tests read this list, so each code is
// written here once, as k...[] = "CODE", and nowhere else in the helper.
namespace tivane::helper::reply {

// Refusals of the asker or of its request line.
inline constexpr char kNotAllowed[] = "NOT_ALLOWED", kBadRequest[] = "BAD_REQUEST",
                      kNotOwner[] = "NOT_OWNER", kBusy[] = "BUSY";
// A request's values outside what the session takes.
inline constexpr char kInvalidParams[] = "INVALID_PARAMS", kInvalidExpiry[] = "INVALID_EXPIRY",
                      kNotConnected[] = "NOT_CONNECTED";
// The machine's network, before or while the tunnel is set up.
inline constexpr char kNoInternet[] = "NO_INTERNET", kOtherVPN[] = "OTHER_VPN",
                      kNetworkSetupFailed[] = "NETWORK_SETUP_FAILED";
// The engine's start.
inline constexpr char kEngineMissing[] = "ENGINE_MISSING", kEngineFailed[] = "ENGINE_FAILED";

}  // namespace tivane::helper::reply

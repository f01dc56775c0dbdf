#pragma once
// The codes of the helper's error replies, the complete set. The app maps
// them to what it tells the user; its tests read this list, so each code is
// written here once, one per line, and nowhere else in the helper.
#include <array>
#include <string_view>

namespace tivane::helper::reply {

inline constexpr char kNotAllowed[] = "NOT_ALLOWED";
inline constexpr char kBadRequest[] = "BAD_REQUEST";
inline constexpr char kNotOwner[] = "NOT_OWNER";
inline constexpr char kBusy[] = "BUSY";
inline constexpr char kInvalidParams[] = "INVALID_PARAMS";
inline constexpr char kInvalidExpiry[] = "INVALID_EXPIRY";
inline constexpr char kNotConnected[] = "NOT_CONNECTED";
inline constexpr char kNoInternet[] = "NO_INTERNET";
inline constexpr char kOtherVPN[] = "OTHER_VPN";
inline constexpr char kNetworkSetupFailed[] = "NETWORK_SETUP_FAILED";
inline constexpr char kEngineMissing[] = "ENGINE_MISSING";
inline constexpr char kEngineFailed[] = "ENGINE_FAILED";

inline constexpr std::array<std::string_view, 12> kAll = {
    kNotAllowed, kBadRequest,   kNotOwner,  kBusy,      kInvalidParams,      kInvalidExpiry,
    kNotConnected, kNoInternet, kOtherVPN, kNetworkSetupFailed, kEngineMissing, kEngineFailed,
};

}  // namespace tivane::helper::reply

#pragma once
// Which network the machine is on, without revealing the router's hardware
// address: a keyed hash of the uplink's kind and the router's MAC, under a
// key made once per machine that never leaves the state folder.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/plan/plan.h"
#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::int64_t kRouterReadSeconds = 15;

using Bytes = std::vector<std::uint8_t>;

// The router behind an uplink: the kind of the uplink's interface ("wifi",
// "ethernet" or "other") and the router's hardware address.
struct RouterInfo {
  std::string kind;
  std::vector<std::uint8_t> mac;
};

// 16 lower-case hex digits of HMAC-SHA256(key, kind "|" hex(mac)).
std::string computeNetID(const Bytes& key, std::string_view kind, const Bytes& mac);

// The key file: exactly 32 bytes; a missing file or one of another length is
// replaced through path.new. Error text in *error on failure.
std::optional<Bytes> loadOrCreateSalt(const std::string& path, const std::function<bool(Bytes&)>& random,
                                      std::string* error);

// The router's MAC from `arp -n <gateway>` output, on that interface only.
std::optional<Bytes> parseArpMAC(std::string_view output, std::string_view gateway, std::string_view interface);
// Device name to kind from `networksetup -listallhardwareports` output.
std::map<std::string, std::string> parseHardwarePorts(std::string_view output);
std::string portKind(std::string_view portName);

class NetIdentity {
 public:
  using Salt = std::function<Result<Bytes>()>;
  using Reader = std::function<std::optional<RouterInfo>(const Uplink&)>;
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  NetIdentity(Salt salt, Reader read, Clock now)
      : salt_(std::move(salt)), read_(std::move(read)), now_(std::move(now)) {}

  // The identity of the network behind up, or empty; force reads the router
  // even within 15 s of the last read.
  std::string id(const Uplink& up, bool force);

 private:
  platform::sync::ThreadMutex mu_;
  Salt salt_;
  Reader read_;
  Clock now_;
  Bytes key_ GUARDED_BY(mu_);
  bool keyTried_ GUARDED_BY(mu_) = false;
  Uplink last_ GUARDED_BY(mu_);
  std::string lastID_ GUARDED_BY(mu_);
  std::optional<std::int64_t> readAt_ GUARDED_BY(mu_);
};

}  // namespace tivane::helper

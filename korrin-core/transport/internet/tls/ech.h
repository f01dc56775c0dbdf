#pragma once

// Encrypted Client Hello material for a TLS configuration: the server's keys
// and the client's ECHConfigList, given inline or fetched from the HTTPS
// record (RFC 9460) of the server name. Fetched lists are cached per DNS
// server, domain and socket-settings record for their TTL, then served stale
// while one background lookup refreshes them (for up to 4 hours).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "platform/sync/sync.h"
#include "platform/tls/ech_config.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/tls/config.pb.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// The list a configuration carries when it has no usable one: no TLS peer
// takes it, so the handshake fails instead of going out without ECH.
inline constexpr std::uint8_t kUnusableECHConfigList[] = {0x01, 0x01, 0x04, 0x05, 0x01, 0x04};
// How long after its expiry a fetched list is still served while refreshed.
inline constexpr std::chrono::hours kECHServeStale{4};

using ECHClock = std::chrono::steady_clock;

struct echConfigRecord {
  std::string config;        // the ECHConfigList as received
  ECHClock::time_point expire{};  // the zero time: never fetched
};

class ECHConfigCache {
 public:
  ECHConfigCache() : record_(std::make_shared<const echConfigRecord>()) {}
  std::shared_ptr<const echConfigRecord> Record() const { return record_.load(); }
  // Refreshes the entry unless a record fetched meanwhile is still fresh.
  // lockHeld: the caller holds UpdateLock (the background refresh).
  Result<std::string> Update(const std::string& domain, const std::string& server, bool lockHeld,
                             const SocketConfig* sockopt);

  // Held by one refresh at a time. A semaphore, since the background
  // refresh takes it on the caller's thread and gives it back on its own.
  tivane::platform::sync::BinarySemaphore UpdateLock{1};

 private:
  std::atomic<std::shared_ptr<const echConfigRecord>> record_;
};

// The clock of the cache's expiry times: the system's unless a test puts a
// fake one in; nullptr puts the system's back.
void SetECHClock(common::clock::Clock* clock);

// server "|" domain "|" the identity of the socket-settings record.
std::string ECHCacheKey(const std::string& server, const std::string& domain, const SocketConfig* sockopt);

// Puts the ECH settings of c into config. Always leaves a client list in it
// when ech_config_list is set (kUnusableECHConfigList on any failure).
error ApplyECH(const Config& c, TLSConfig& config);

// The ECHConfigList for domain from the DNS server, through the cache.
Result<std::string> QueryRecord(const std::string& domain, const std::string& server, const SocketConfig* sockopt);

// The server's key set list: per entry a 2-byte length and the HPKE private
// key, then a 2-byte length and one ECHConfig.
Result<std::vector<tivane::platform::tls::EchKey>> ConvertECHKeySetList(const std::string& keySetList);

// The DNS-over-HTTPS exchange of an ECH lookup ("https://" and "h2c://"
// servers): the DNS app installs it, since the HTTP/2 client lives there.
using ECHDoHFunc = std::function<Result<std::vector<std::uint8_t>>(
    const std::string& server, const std::vector<std::uint8_t>& query, const SocketConfig* sockopt)>;
void RegisterECHDoH(ECHDoHFunc f);

namespace ech_internal {
// One lookup of the HTTPS record: the ech parameter's bytes and the TTL of
// the record that carried it.
Result<std::pair<std::string, std::uint32_t>> dnsQuery(const std::string& server, const std::string& domain,
                                                       const SocketConfig* sockopt);
// The first ech parameter of an HTTPS answer owned by fqdn, from a reply.
Result<std::pair<std::string, std::uint32_t>> ECHFromReply(std::span<const std::uint8_t> reply,
                                                           const std::string& fqdn);
// Standard Base64 with padding: the bytes, or (second) why the text is not that.
std::pair<std::string, std::string> DecodeStdBase64(const std::string& text);
std::string EncodeStdBase64(std::string_view bytes);
}  // namespace ech_internal

}  // namespace korrin::transport::internet::tls

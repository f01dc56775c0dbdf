#pragma once

// The server half of VLESS encryption, for the test gateway and the core's
// tests: it holds every key of the chain (so it also plays the relays),
// hands out tickets, accepts 0-RTT once per hello, and answers with padding.
// The client never says which record cipher it runs; this server runs
// AES-256-GCM, which is what clients on AES-capable processors choose.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "platform/sync/mutex.h"
#include "proxy/vless/encryption/encryption.h"

namespace tivane::gateway {

namespace enc = korrin::proxy::vless::encryption;

// Hellos remembered against replay, at most.
inline constexpr std::size_t kMaxSeenHellos = 1 << 16;

class EncryptionServer {
 public:
  // keys: 32 bytes (an X25519 private key) or 64 (an ML-KEM-768 seed), in
  // the client's order. ticketSeconds 0 hands out tickets that cannot be used.
  korrin::error Init(const std::vector<std::vector<std::uint8_t>>& keys, std::uint32_t xorMode,
                     std::uint32_t ticketSeconds, std::string_view padding);
  korrin::Result<std::shared_ptr<enc::CommonConn>> Handshake(std::shared_ptr<korrin::common::net::Conn> conn);
  void SetClock(korrin::common::clock::Clock& clk) { clock_ = &clk; }

  // What the client's Init takes, in order.
  std::vector<std::vector<std::uint8_t>> PublicKeys;

 private:
  struct Key {
    bool x25519 = true;
    std::array<std::uint8_t, 32> priv{};
    std::vector<std::uint8_t> dk;  // ML-KEM-768 decapsulation key
  };
  struct Stored {
    std::vector<std::uint8_t> pfsKey;
    korrin::common::clock::TimePoint expire;
  };
  bool FirstSight(const std::array<std::uint8_t, 16>& iv);

  std::vector<Key> keys_;
  std::vector<std::array<std::uint8_t, 32>> hashes_;
  std::uint32_t xorMode_ = 0, ticketSeconds_ = 0;
  std::vector<enc::PaddingEntry> lens_, gaps_;
  korrin::common::clock::Clock* clock_ = &korrin::common::clock::System();
  platform::sync::Mutex mu_;
  std::map<std::array<std::uint8_t, enc::kTicketLen>, Stored> tickets_ GUARDED_BY(mu_);
  std::map<std::array<std::uint8_t, 16>, korrin::common::clock::TimePoint> seen_ GUARDED_BY(mu_);
};

}  // namespace tivane::gateway

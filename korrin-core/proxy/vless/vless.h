#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/protocol/account.h"
#include "common/protocol/protocol.h"
#include "proxy/vless/account.pb.h"

namespace korrin::proxy::vless {

// The Vision flow's name on the wire; the gateway holds the same text.
inline constexpr std::string_view VISION = "tivane-vision-01";
static_assert(VISION.size() == 16);
// The Vision flow that also lets UDP to port 443 through.
inline constexpr std::string_view kUDP443Suffix = "-udp443";

// The four padding parameters used when the account gives fewer than four.
inline constexpr std::array<std::uint32_t, 4> kDefaultTestseed = {900, 500, 900, 256};

// The decoded account, immutable and shared by every flow of the outbound.
class MemoryAccount final : public common::protocol::Account {
 public:
  explicit MemoryAccount(common::protocol::ID id) : ID(std::move(id)) {}

  bool Equals(const common::protocol::Account& other) const override;
  std::unique_ptr<google::protobuf::Message> ToProto() const override;
  // Testseed when it has four values, else the defaults.
  std::array<std::uint32_t, 4> PaddingSeed() const;

  common::protocol::ID ID;
  std::string Flow;
  std::string Encryption;
  std::uint32_t XorMode = 0;
  std::uint32_t Seconds = 0;
  std::string Padding;
  std::optional<vless::Reverse> Reverse;
  std::uint32_t Testpre = 0;
  std::vector<std::uint32_t> Testseed;
};

// "failed to parse ID" around the parse error when id is no UUID.
Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& pb);

}  // namespace korrin::proxy::vless

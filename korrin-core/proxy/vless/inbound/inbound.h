#pragma once

// The server side of VLESS: reads the request header of each accepted
// connection, checks the user and the flow, dispatches the target and
// copies both directions, with Vision in the server direction.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/buf/link.h"
#include "common/clock/clock.h"
#include "common/net/destination.h"
#include "common/protocol/protocol.h"
#include "features/policy/policy.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"
#include "proxy/vless/inbound/config.pb.h"
#include "proxy/vless/vless.h"

namespace korrin::proxy::vless::inbound {

// Users one inbound holds.
inline constexpr std::size_t kMaxUsers = 4096;

// What one connection moved, as it goes. "Decrypted" bytes came through the
// outer TLS layer (header and padding included); "raw" bytes were copied on
// the bare socket after Vision left that layer.
struct ConnStats {
  std::uint64_t id = 0;
  std::string user;  // the user's e-mail
  common::net::Destination target;
  common::protocol::RequestCommand command = common::protocol::RequestCommand::TCP;
  bool vision = false;
  std::atomic<std::int64_t> upDecrypted{0};   // read through the outer layer
  std::atomic<std::int64_t> upRaw{0};         // payload read on the bare socket
  std::atomic<std::int64_t> downEncrypted{0}; // written through the outer layer
  std::atomic<std::int64_t> downRaw{0};       // payload written on the bare socket
  std::atomic<std::int64_t> downSpliced{0};   // of it, what the kernel moved from the target
  std::atomic<int> upCommand{-1};             // last block command of each direction
  std::atomic<int> downCommand{-1};
  std::atomic<bool> directCopy{false};        // the inner session allowed it
};

// Refusals, by cause.
struct Rejections {
  std::int64_t user = 0;     // unknown id
  std::int64_t command = 0;  // unknown command
  std::int64_t other = 0;    // version, add-ons, address, flow
};

class Handler final : public common::Object, public common::Closable, public proxy::Inbound {
 public:
  static Result<std::shared_ptr<Handler>> New(const Context& ctx, const Config& config);

  std::vector<common::net::Network> Network() const override;
  error Process(const Context& ctx, common::net::Network network,
                std::shared_ptr<common::net::Conn> conn,
                features::routing::Dispatcher& dispatcher) override;
  error Close() override { return nullptr; }

  // Serves connections with the reverse command: the link the connection's
  // body goes to, in place of a dispatched flow. Without one they are refused.
  using ReverseFunc = std::function<Result<transport::Link>(const Context&)>;
  void SetReverse(ReverseFunc fn);

  // Runs on each accepted connection before its header is read, and the
  // connection it returns is served in its place (a layer under VLESS).
  using ConnWrapper = std::function<Result<std::shared_ptr<common::net::Conn>>(std::shared_ptr<common::net::Conn>)>;
  void SetConnWrapper(ConnWrapper fn);

  // Called once per connection that passed its header, when it ends.
  void SetObserver(std::function<void(const ConnStats&)> fn);
  // The connections being served right now.
  std::vector<std::shared_ptr<const ConnStats>> Open();
  Rejections Rejected();

 private:
  std::shared_ptr<const common::protocol::MemoryUser> Find(std::span<const std::uint8_t, 16> id) const;

  std::map<std::array<std::uint8_t, 16>, std::shared_ptr<const common::protocol::MemoryUser>> users_;
  features::policy::Session policy_;
  tivane::platform::sync::Mutex mu_;
  std::function<void(const ConnStats&)> observer_ GUARDED_BY(mu_);
  ReverseFunc reverse_ GUARDED_BY(mu_);
  ConnWrapper wrapper_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<const ConnStats>> open_ GUARDED_BY(mu_);  // one per served connection
  Rejections rejected_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> nextID_{1};
};

// Keeps the package's configuration creator in a static link.
void LinkConfig();

}  // namespace korrin::proxy::vless::inbound

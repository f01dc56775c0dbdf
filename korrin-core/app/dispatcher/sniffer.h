#pragma once

// Sniffing: which protocol a flow speaks and which host it is for, learnt
// from its first bytes (and, with a fake DNS engine, from its target), so
// that the dispatcher can route by the name or override the target with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/common.h"
#include "common/context/context.h"
#include "common/net/network.h"
#include "platform/sync/sync.h"

namespace korrin::app::dispatcher::sniffing {

// One flow's answer: "http1", "tls", "quic", "bittorrent" or "fakedns", and
// the host name (possibly empty). protocol_for_domain is set only when the
// name came from the flow's metadata and the protocol from its bytes.
struct SniffResult {
  std::string protocol;
  std::string domain;
  std::string protocol_for_domain;
};

// "timeout on sniffing" and "unknown content"; compared by identity.
const error& ErrSniffTimeout();
const error& ErrUnknownContent();

// Time one flow may spend being read for sniffing, how many attempts may
// end without a clue, and the most bytes offered to the sniffers.
inline constexpr common::clock::Duration kSniffBudget = std::chrono::milliseconds(200);
inline constexpr int kMaxNoClueAttempts = 2;
inline constexpr std::int32_t kSniffBufferRequest = 32767;

using SnifferFunc =
    std::function<Result<SniffResult>(const Context&, std::span<const std::uint8_t>)>;

struct ProtocolSniffer {
  SnifferFunc sniff;
  bool metadata = false;  // called once with no bytes
  common::net::Network network = common::net::Unknown;  // Unknown: none
};

// The sniffers still in the game for one flow; narrows as attempts answer.
// One flow, one thread.
class Sniffer {
 public:
  explicit Sniffer(std::vector<ProtocolSniffer> list) : list_(std::move(list)) {}

  // Asks the content sniffers of the network. A result returns at once; a
  // sniffer that needs more data becomes the only one left and its answer
  // comes back; sniffers with no clue stay (ErrNotEnoughInfo); the rest
  // are dropped, and ErrUnknownContent comes back when none stays.
  Result<SniffResult> Sniff(const Context& ctx, std::span<const std::uint8_t> b,
                            common::net::Network network);
  // Asks the metadata sniffers, keeping every content sniffer.
  Result<SniffResult> SniffMetadata(const Context& ctx);

  std::size_t size() const { return list_.size(); }

 private:
  std::vector<ProtocolSniffer> list_;
};

// HTTP, TLS, BitTorrent (TCP), QUIC and uTP (UDP), and the fake DNS
// sniffer last when the core in ctx has a fake DNS engine.
Sniffer NewSniffer(const Context& ctx);

// Keeps what sniffing read so that the outbound still receives every byte:
// its first read hands over exactly the cached buffers (datagram
// destinations intact), later reads go to the flow. Safe for the sniffing
// task, the outbound's reads and Interrupt at once; the flow's reader is
// read outside the lock.
class CachedReader final : public common::buf::TimeoutReader, public common::Interruptible {
 public:
  explicit CachedReader(std::shared_ptr<common::buf::TimeoutReader> reader)
      : reader_(std::move(reader)) {}

  // One read of the flow within the timeout, appended to the cache; then b
  // holds the cache's first bytes (as many as fit). The read's error comes
  // back unchanged (a timed-out wrapped read gives none and no bytes).
  error Cache(common::buf::Buffer& b, common::clock::Duration timeout);
  common::buf::ReadResult ReadMultiBuffer() override;
  common::buf::ReadResult ReadMultiBufferTimeout(common::clock::Duration timeout) override;
  // Releases the cache and interrupts the flow's reader when it can be.
  void Interrupt() override;

 private:
  tivane::platform::sync::Mutex mu_;
  common::buf::MultiBuffer cache_ GUARDED_BY(mu_);
  std::shared_ptr<common::buf::TimeoutReader> reader_;
};

// The sniffing of one flow, in its dispatching task: the metadata answer
// when metadata_only is set, else the content loop within kSniffBudget on
// clk, at most kMaxNoClueAttempts attempts without a clue, combined with
// the metadata answer. Every failure means "no sniffing result".
Result<SniffResult> SniffFlow(const Context& ctx, CachedReader& reader, bool metadata_only,
                              common::net::Network network,
                              common::clock::Clock& clk = common::clock::System());

}  // namespace korrin::app::dispatcher::sniffing

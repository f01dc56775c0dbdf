#pragma once

#include <memory>
#include <string>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "common/utils/typed_sync_map.h"
#include "features/stats/counter.h"
#include "proxy/freedom/final_rule.h"

namespace korrin::proxy::freedom {

class Handler;

// Domains one UDP flow remembers the address of.
inline constexpr std::size_t kMaxResolvedDomains = 4096;

// One received datagram per read, tagged with its sender; datagrams from
// blocked senders and datagrams longer than a buffer are dropped.
class PacketReader final : public common::buf::Reader {
 public:
  PacketReader(std::shared_ptr<common::net::PacketConnWrapper> conn,
               std::shared_ptr<features::stats::Counter> counter, const Handler& handler,
               std::shared_ptr<const FinalRule> default_rule, bool overridden,
               common::net::Address unchanged, common::net::Address changed);
  common::buf::ReadResult ReadMultiBuffer() override;

  // Datagrams dropped for their length so far.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  std::shared_ptr<common::net::PacketConnWrapper> conn_;
  std::shared_ptr<features::stats::Counter> counter_;
  const Handler& handler_;
  std::shared_ptr<const FinalRule> default_rule_;
  bool overridden_;
  common::net::Address init_unchanged_, init_changed_;
  // One byte more than a buffer, so that a longer datagram shows.
  std::unique_ptr<std::uint8_t[]> probe_;
  std::uint64_t dropped_ = 0;
};

// Sends each datagram to the destination tagged on it.
class PacketWriter final : public common::buf::Writer {
 public:
  PacketWriter(std::shared_ptr<common::net::PacketConnWrapper> conn,
               std::shared_ptr<features::stats::Counter> counter, const Handler& handler,
               std::shared_ptr<const FinalRule> default_rule, common::net::Destination udp_override,
               common::net::Address gateway);
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  void RememberDomain(const std::string& domain, common::net::Address addr);

 private:
  // The address the datagram goes to, or none to drop it.
  common::net::Address Resolve(const std::string& domain);

  std::shared_ptr<common::net::PacketConnWrapper> conn_;
  std::shared_ptr<features::stats::Counter> counter_;
  const Handler& handler_;
  std::shared_ptr<const FinalRule> default_rule_;
  common::net::Destination override_;
  common::net::Address gateway_;
  common::utils::TypedSyncMap<std::string, common::net::Address> resolved_;
  std::atomic<std::size_t> resolved_count_{0};
};

std::shared_ptr<common::buf::Reader> NewPacketReader(std::shared_ptr<common::net::Conn> conn,
                                                     const Handler& handler,
                                                     std::shared_ptr<const FinalRule> default_rule,
                                                     const common::net::Destination& udp_override,
                                                     const common::net::Destination& dest);
std::shared_ptr<common::buf::Writer> NewPacketWriter(std::shared_ptr<common::net::Conn> conn,
                                                     const Handler& handler,
                                                     std::shared_ptr<const FinalRule> default_rule,
                                                     const common::net::Destination& udp_override,
                                                     const common::net::Destination& dest,
                                                     const common::net::Address& gateway);

}  // namespace korrin::proxy::freedom

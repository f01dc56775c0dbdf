#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/common.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "transport/internet/config.pb.h"

namespace korrin::transport::internet {

namespace net = common::net;
using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// The three facts a domain strategy decodes into. Values outside the enum
// are a programming error and stop the process.
bool HasStrategy(DomainStrategy s);  // resolve at all
bool ForceIP(DomainStrategy s);      // a failed resolution fails the dial
bool PreferIP4(DomainStrategy s);    // preferred family 4 or any
bool PreferIP6(DomainStrategy s);    // preferred family 6 or any
bool HasFallback(DomainStrategy s);
bool FallbackIP4(DomainStrategy s);
bool FallbackIP6(DomainStrategy s);
// USE_IP and FORCE_IP follow the family the traffic was first sent to
// (USE_IP46 for IPv4, USE_IP64 for IPv6); everything else, and every
// strategy for a domain family, is returned unchanged.
DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family);

// TProxy and Redirect.
bool IsEnabled(SocketConfig::TProxyMode m);

// Makes a new, empty settings message of one transport protocol.
using ConfigCreator = std::function<std::unique_ptr<google::protobuf::Message>()>;

// "protocol <name> is already registered" for a second creator; the first stays.
error RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator);
// The protocol's default settings; "unknown transport protocol: <name>" when
// nothing is registered under the name.
Result<std::unique_ptr<google::protobuf::Message>> CreateTransportConfig(const std::string& name);

Result<std::unique_ptr<google::protobuf::Message>> GetTypedSettings(const TransportConfig& c);
inline const std::string& GetUnifiedProtocolName(const TransportConfig& c) {
  return c.protocol_name();
}

// The accessors of a stream record; every one accepts an absent record.
std::string GetEffectiveProtocol(const StreamConfig* c);  // "tcp" when empty
// The first transport_settings entry named exactly `name`, or the protocol's
// defaults when none is.
Result<std::unique_ptr<google::protobuf::Message>> GetTransportSettingsFor(const StreamConfig* c,
                                                                          const std::string& name);
Result<std::unique_ptr<google::protobuf::Message>> GetEffectiveTransportSettings(
    const StreamConfig* c);
// The first security_settings entry of type security_type, or a new empty
// message of that type when none matches.
Result<std::unique_ptr<google::protobuf::Message>> GetEffectiveSecuritySettings(
    const StreamConfig& c);
bool HasSecuritySettings(const StreamConfig* c);

class FinalMask;

// The ready form of a StreamConfig, read by every transport. Immutable once
// made; SocketSettings and QuicParams point into the source record, which
// the record keeps alive.
struct MemoryStreamConfig {
  std::optional<common::net::Destination> Destination;  // network TCP
  std::string ProtocolName;
  MessagePtr ProtocolSettings;
  std::string SecurityType;
  MessagePtr SecuritySettings;
  std::shared_ptr<const internet::FinalMask> FinalMask;
  std::shared_ptr<const internet::QuicParams> QuicParams;
  std::shared_ptr<const SocketConfig> SocketSettings;
  std::shared_ptr<const MemoryStreamConfig> DownloadSettings;  // never set here
};

// Decodes a stream record; an absent record gives the defaults (protocol
// "tcp" with that transport's default settings). A security_type without
// any security_settings entry fails: the connection would otherwise go out
// without the security it asked for.
Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(
    std::shared_ptr<const StreamConfig> record);

// The header obfuscation hook of the TCP transport: each side returns the
// connection to use in place of the one given.
class ConnectionAuthenticator {
 public:
  virtual ~ConnectionAuthenticator() = default;
  virtual std::shared_ptr<net::Conn> Client(std::shared_ptr<net::Conn> conn) = 0;
  virtual std::shared_ptr<net::Conn> Server(std::shared_ptr<net::Conn> conn) = 0;
};

// The object registered for the message; "not a ConnectionAuthenticator"
// when it is something else.
Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config);

}  // namespace korrin::transport::internet

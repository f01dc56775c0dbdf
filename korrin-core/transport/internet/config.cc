/*
 * Turns a protobuf stream record into the ready settings that transports read, and answers
 * questions about domain strategies. ToMemoryStreamConfig is the main path: it picks the effective
 * protocol, finds or creates its settings, then adds address, socket, security, mask and QUIC
 * parts where the record has them, stopping at the first error. A protocol without settings in the
 * record gets defaults from a creator in one process-wide registry, so that creator has to be
 * registered before the lookup. The yes-or-no strategy questions are read from one constant table.
 */
#include "transport/internet/config.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "platform/sync/sync.h"
#include "transport/internet/stream_masks.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace serial = common::serial;

namespace {

// kind (0 none, 1 use, 2 force), preferred family, fallback family.
struct StrategyFacts {
  // Families are 4 or 6. A 0 in prefer means no family is preferred, and a 0 in fallback means
  // there is none.
  std::uint8_t kind, prefer, fallback;
};
// Indexed by the numeric enum value, so rows must keep the enum's order, and a new strategy needs
// both a row and a larger size.
constexpr std::array<StrategyFacts, 11> kStrategies = {{
    {0, 0, 0},  // AS_IS
    {1, 0, 0},  // USE_IP
    {1, 4, 0},  // USE_IP4
    {1, 6, 0},  // USE_IP6
    {1, 4, 6},  // USE_IP46
    {1, 6, 4},  // USE_IP64
    {2, 0, 0},  // FORCE_IP
    {2, 4, 0},  // FORCE_IP4
    {2, 6, 0},  // FORCE_IP6
    {2, 4, 6},  // FORCE_IP46
    {2, 6, 4},  // FORCE_IP64
}};

const StrategyFacts& Facts(DomainStrategy s) {
  auto i = static_cast<std::size_t>(s);
  // The unsigned cast also catches negative values: -1 becomes a huge index and fails this check
  // too.
  if (i >= kStrategies.size()) {
    std::fprintf(stderr, "korrin: domain strategy %d out of range\n", static_cast<int>(s));
    std::abort();
  }
  return kStrategies[i];
}

struct CreatorRegistry {
  tivane::platform::sync::Mutex mu;
  std::map<std::string, ConfigCreator, std::less<>> creators GUARDED_BY(mu);
};

// Built on the first call, so registering during static initialization works whatever order the
// source files are initialized in.
CreatorRegistry& Creators() {
  static CreatorRegistry r;
  return r;
}

using MessageResult = Result<std::unique_ptr<google::protobuf::Message>>;

}  // namespace

bool HasStrategy(DomainStrategy s) { return Facts(s).kind != 0; }
bool ForceIP(DomainStrategy s) { return Facts(s).kind == 2; }
// Without a preferred family both questions say yes: USE_IP is true here and in PreferIP6,
// USE_IP46 only here. AS_IS also gets yes from both, so HasStrategy is what tells whether to
// resolve at all.
bool PreferIP4(DomainStrategy s) { return Facts(s).prefer == 4 || Facts(s).prefer == 0; }
bool PreferIP6(DomainStrategy s) { return Facts(s).prefer == 6 || Facts(s).prefer == 0; }
bool HasFallback(DomainStrategy s) { return Facts(s).fallback != 0; }
bool FallbackIP4(DomainStrategy s) { return Facts(s).fallback == 4; }
bool FallbackIP6(DomainStrategy s) { return Facts(s).fallback == 6; }

DomainStrategy GetDynamicStrategy(DomainStrategy s, net::AddressFamily family) {
  if (family.IsDomain()) return s;
  if (s == USE_IP) return family.IsIPv4() ? USE_IP46 : USE_IP64;
  if (s == FORCE_IP) return family.IsIPv4() ? FORCE_IP46 : FORCE_IP64;
  return s;
}

bool IsEnabled(SocketConfig::TProxyMode m) { return m != SocketConfig::Off; }

error RegisterProtocolConfigCreator(const std::string& name, ConfigCreator creator) {
  auto& r = Creators();
  tivane::platform::sync::MutexLock lock(r.mu);
  if (!r.creators.try_emplace(name, std::move(creator)).second) {
    return errors::New("protocol ", name, " is already registered");
  }
  return nullptr;
}

MessageResult CreateTransportConfig(const std::string& name) {
  // Copied out under the lock and called after it is released, so a creator may itself use the
  // registry and a slow one does not hold up other lookups.
  ConfigCreator creator;
  {
    auto& r = Creators();
    tivane::platform::sync::MutexLock lock(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return error(errors::New("unknown transport protocol: ", name));
    creator = it->second;
  }
  return creator();
}

MessageResult GetTypedSettings(const TransportConfig& c) {
  return serial::GetInstance(c.settings());
}

std::string GetEffectiveProtocol(const StreamConfig* c) {
  if (!c || c->protocol_name().empty()) return "tcp";
  return c->protocol_name();
}

MessageResult GetTransportSettingsFor(const StreamConfig* c, const std::string& name) {
  if (c) {
    for (const TransportConfig& s : c->transport_settings()) {
      // A matching entry that fails to decode returns its error; the defaults are used only when
      // no name matches.
      if (s.protocol_name() == name) return GetTypedSettings(s);
    }
  }
  return CreateTransportConfig(name);
}

MessageResult GetEffectiveTransportSettings(const StreamConfig* c) {
  return GetTransportSettingsFor(c, GetEffectiveProtocol(c));
}

MessageResult GetEffectiveSecuritySettings(const StreamConfig& c) {
  for (const auto& tm : c.security_settings()) {
    if (tm.type() == c.security_type()) return serial::GetInstance(tm);
  }
  return serial::GetInstance(c.security_type());
}

bool HasSecuritySettings(const StreamConfig* c) { return c && c->security_settings_size() > 0; }

Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(
    std::shared_ptr<const StreamConfig> record) {
  MessageResult settings = GetEffectiveTransportSettings(record.get());
  if (!settings.ok()) return settings.err();
  auto out = std::make_shared<MemoryStreamConfig>();
  out->ProtocolName = GetEffectiveProtocol(record.get());
  out->ProtocolSettings = std::move(settings).value();
  // The steps below dereference the record, so a null one leaves here with protocol name and
  // settings filled and the rest unset.
  if (!record) return std::shared_ptr<const MemoryStreamConfig>(std::move(out));

  if (record->has_address()) {
    out->Destination = net::Destination{net::AsAddress(&record->address()),
                                        net::Port(static_cast<std::uint16_t>(record->port())),
                                        net::TCP};
  }
  if (record->has_socket_settings()) {
    // Aliasing pointers: the nested records stay inside their source.
    out->SocketSettings = std::shared_ptr<const SocketConfig>(record, &record->socket_settings());
  }
  if (HasSecuritySettings(record.get())) {
    MessageResult sec = GetEffectiveSecuritySettings(*record);
    if (!sec.ok()) return sec.err();
    out->SecurityType = record->security_type();
    out->SecuritySettings = std::move(sec).value();
  } else if (!record->security_type().empty()) {
    return error(errors::New("security type ", record->security_type(),
                             " is set but has no settings; refusing to connect without it"));
  }
  if (record->tcpmasks_size() > 0 || record->udpmasks_size() > 0) {
    // Has to follow the socket step, whose result it is given; that pointer is null when the
    // record has no socket settings.
    auto mask = BuildFinalMask(*record, out->SocketSettings);
    if (!mask.ok()) return mask.err();
    out->FinalMask = std::move(mask).value();
  }
  if (record->has_quic_params()) {
    out->QuicParams = std::shared_ptr<const QuicParams>(record, &record->quic_params());
  }
  return std::shared_ptr<const MemoryStreamConfig>(std::move(out));
}

Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config) {
  Result<common::ObjectPtr> obj = common::CreateObject(common::context::Background(), config);
  if (!obj.ok()) return obj.err();
  // Shares ownership of the created object, and gives null when that object is of some other
  // class.
  auto auth = std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
  if (!auth) return error(errors::New("not a ConnectionAuthenticator"));
  return auth;
}

}  // namespace korrin::transport::internet

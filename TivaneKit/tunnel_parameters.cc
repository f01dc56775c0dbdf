/*
 * Turns server settings into the tunnel parameter text and back. build() checks the settings one
 * by one, fills grammar::Values and lets the shared grammar write it. parse() leaves the rules to
 * that grammar and copies the fields over, so a rule changed there can affect both directions.
 */
#include "TivaneKit/tunnel_parameters.h"

#include "TivaneKit/error.h"
#include "TivaneKit/network_info.h"

namespace tivane::kit {

namespace grammar = platform::params;

std::string_view text(RoutingMode mode) { return mode == RoutingMode::smart ? "smart" : "all"; }

namespace {

[[noreturn]] void fail(LocalFailure f) { throw TivaneError::local(f); }

}  // namespace

// The same strict dotted quad as the address the service reports.
bool VlessParams::isIPv4(std::string_view t) { return NetworkInfo::isIPv4(t); }

std::string VlessParams::build(const std::optional<VlessSettings>& settings, const std::string& resolvedAddress,
                               RoutingMode mode, bool blockAds) {
  if (!settings) fail(LocalFailure::noSettings);
  const auto& s = *settings;
  // From here to the resolver list, the order decides which error the caller sees when several
  // fields are bad. The checks also precede any use of the values below.
  if (!isIPv4(resolvedAddress)) fail(LocalFailure::ipv4Required);
  if (!grammar::port(s.port)) fail(LocalFailure::invalidPort);
  if (!grammar::uuid(s.id)) fail(LocalFailure::invalidSettings);
  if (s.flow != "VISION" || s.security != "reality") fail(LocalFailure::unsupportedSettings);
  if (!grammar::serverName(s.serverName)) fail(LocalFailure::invalidSettings);
  if (!grammar::publicKey(s.publicKey)) fail(LocalFailure::invalidSettings);
  // shortId is optional in the settings but needed here; testing its presence first keeps the
  // dereference valid.
  if (!s.shortId || !grammar::shortID(*s.shortId)) fail(LocalFailure::invalidSettings);
  if (!grammar::fingerprint(s.fingerprint)) fail(LocalFailure::invalidSettings);
  // An absent list becomes an empty one and fails the same way.
  std::vector<std::string> dns = s.dns.value_or(std::vector<std::string>{});
  if (dns.empty() || dns.size() > kMaxResolvers) fail(LocalFailure::invalidDNS);
  for (const auto& d : dns) {
    if (!isIPv4(d)) fail(LocalFailure::invalidDNS);
  }
  grammar::Values v;
  v.Address = resolvedAddress;
  v.Port = static_cast<int>(s.port);
  v.ID = s.id;
  v.SNI = s.serverName;
  v.PBK = s.publicKey;
  v.SID = *s.shortId;
  v.FP = s.fingerprint;
  v.DNS = std::move(dns);
  v.Mode = text(mode);
  v.BlockAds = blockAds;
  return grammar::write(v);
}

VlessParams::Parsed VlessParams::parse(std::string_view t) {
  auto v = grammar::parse(t, grammar::IfIndexKey::accepted);
  if (!v) fail(LocalFailure::unsafeSettings);
  Parsed p;
  p.address = std::move(v->Address);
  p.port = v->Port;
  p.id = std::move(v->ID);
  p.sni = std::move(v->SNI);
  p.publicKey = std::move(v->PBK);
  p.shortId = std::move(v->SID);
  p.fingerprint = std::move(v->FP);
  p.dns = std::move(v->DNS);
  // Falls back to all for any mode text except smart.
  p.mode = v->Mode == "smart" ? RoutingMode::smart : RoutingMode::all;
  p.blockAds = v->BlockAds;
  p.ifIndex = static_cast<int>(v->IfIndex);
  return p;
}

}  // namespace tivane::kit

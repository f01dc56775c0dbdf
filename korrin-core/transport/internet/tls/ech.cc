#include "transport/internet/tls/ech.h"

#include <cstdio>

#include "common/context/context.h"
#include "common/crypto/crypto.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/task/pool.h"
#include "common/utils/typed_sync_map.h"
#include "platform/dns/edns.h"
#include "platform/dns/message.h"
#include "platform/dns/name.h"
#include "platform/sync/sync.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/tls/config.h"

namespace korrin::transport::internet::tls {

namespace ptls = tivane::platform::tls;
namespace pdns = tivane::platform::dns;
using common::errors::New;

namespace {

constexpr auto kUDPTimeout = std::chrono::seconds(5);
constexpr size_t kUDPReadSize = 512;

common::utils::TypedSyncMap<std::string, std::shared_ptr<ECHConfigCache>>& ECHCache() {
  static auto* m = new common::utils::TypedSyncMap<std::string, std::shared_ptr<ECHConfigCache>>();
  return *m;
}

std::string Unusable() { return std::string(std::begin(kUnusableECHConfigList), std::end(kUnusableECHConfigList)); }

// "udp://host[:port]": the host and port; no path, user or query is taken.
Result<std::string> UDPHostPort(const std::string& server) {
  std::string rest = server.substr(6);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) return New("not a plain udp://host[:port]");
  bool has_port = false;
  // Colons inside brackets belong to an IPv6 address, so only one right after ']' starts a port.
  // Without brackets any colon counts.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return New("missing ']' in host");
    has_port = close + 1 < rest.size();
    if (has_port && rest[close + 1] != ':') return New("unexpected text after the host");
  } else {
    has_port = rest.find(':') != std::string::npos;
  }
  return has_port ? rest : rest + ":53";
}

Result<std::vector<std::uint8_t>> QueryUDP(const std::string& server, const std::vector<std::uint8_t>& msg,
                                           const SocketConfig* sockopt) {
  auto host = UDPHostPort(server);
  if (!host.ok()) return New("failed to parse udp dns server ", server, " for ECH: ", host.err()->Error());
  auto [dest, perr] = common::net::ParseDestination("udp:" + *host);
  if (perr) return New("failed to parse udp dns server ", *host, " for ECH: ", perr->Error());
  auto [ctx, cancel] = common::context::WithTimeout(Context(), kUDPTimeout);
  auto conn = DialSystem(ctx, dest, sockopt);
  cancel();
  if (!conn.ok()) return conn.err();
  auto closeConn = [&] {
    if (error e = (*conn)->Close()) common::errors::LogDebug(Context(), "Failed to close connection: ", e->Error());
  };
  if (auto w = (*conn)->Write(msg); w.err) {
    closeConn();
    return w.err;
  }
  (void)(*conn)->SetReadDeadline(common::clock::System().Now() + kUDPTimeout);
  std::vector<std::uint8_t> reply(kUDPReadSize);
  auto r = (*conn)->Read(reply);
  closeConn();
  if (r.err && r.n == 0) return r.err;
  reply.resize(r.n);
  return reply;
}

std::atomic<common::clock::Clock*> ech_clock{nullptr};

ECHClock::time_point ECHNow() {
  common::clock::Clock* c = ech_clock.load();
  return c != nullptr ? c->Now() : common::clock::System().Now();
}

tivane::platform::sync::Mutex doh_mu;
ECHDoHFunc& DoHFunc() REQUIRES(doh_mu) {
  static auto* f = new ECHDoHFunc();
  return *f;
}

}  // namespace

void RegisterECHDoH(ECHDoHFunc f) {
  tivane::platform::sync::MutexLock lock(doh_mu);
  DoHFunc() = std::move(f);
}

namespace ech_internal {

// Callers must test the second string, not the first: empty text is valid and yields no bytes and
// no error.
std::pair<std::string, std::string> DecodeStdBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return {"", "Base64 text of " + std::to_string(text.size()) + " characters, not a multiple of 4"};
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<size_t>(j)];
      // Padding is accepted only in the last two places of the final group. After one '=' any
      // other character becomes -1, so "AQ=A" is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = pad ? -1 : value(c);
      if (v[j] < 0) return {"", "illegal Base64 character at input byte " + std::to_string(i + static_cast<size_t>(j))};
    }
    std::uint32_t acc = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // The bits that padding discards must be zero, so a byte string has one accepted spelling.
    // "AQ==" gives acc 0x010000, low 16 bits clear, and decodes to 0x01; "AR==" gives 0x011000 and
    // is refused.
    if ((pad == 1 && (acc & 0xff) != 0) || (pad == 2 && (acc & 0xffff) != 0)) {
      return {"", "non-canonical Base64 ending at input byte " + std::to_string(i + 3)};
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return {out, ""};
}

std::string EncodeStdBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t acc = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) acc |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) acc |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[acc >> 18 & 63]);
    out.push_back(kAlphabet[acc >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[acc >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[acc & 63] : '=');
  }
  return out;
}

Result<std::pair<std::string, std::uint32_t>> ECHFromReply(std::span<const std::uint8_t> reply,
                                                           const std::string& fqdn) {
  auto m = pdns::Message::Unpack(reply);
  if (!m.ok()) return New("failed to unpack dns response for ECH: ", m.err().message());
  for (const auto& rr : m->answers) {
    // Other answers, such as CNAMEs, are passed over, not treated as errors. fqdn must be spelled
    // as ToString spells names, hence the Fqdn call in dnsQuery.
    if (rr.header.type != pdns::Type::kHTTPS || rr.header.name.ToString() != fqdn) continue;
    const auto* svcb = std::get_if<pdns::SVCBData>(&rr.data);
    if (svcb == nullptr) continue;
    for (const auto& p : svcb->params) {
      if (p.key != pdns::kSvcEch) continue;
      std::string config(p.value.begin(), p.value.end());
      common::errors::LogDebug(Context(), "Get ECH config:", EncodeStdBase64(config),
                               " TTL:", m->answers.front().header.ttl);
      return std::make_pair(std::move(config), rr.header.ttl);
    }
  }
  return New("no valid ECH config found in DNS response");
}

Result<std::pair<std::string, std::uint32_t>> dnsQuery(const std::string& server, const std::string& domain,
                                                       const SocketConfig* sockopt) {
  std::string fqdn = pdns::Fqdn(domain);
  auto name = pdns::Name::Parse(fqdn);
  if (!name.ok())
    return New("failed to make the ECH query for ", domain, ": ", name.err().message());
  pdns::Message q = pdns::MakeQuery(static_cast<std::uint16_t>(common::crypto::RandBetween(0, 65536)), *name,
                                    pdns::Type::kHTTPS);
  std::vector<std::uint8_t> reply;
  if (server.starts_with("https://") || server.starts_with("h2c://")) {
    pdns::EDNS edns;
    edns.udp_size = 4096;
    edns.options.push_back(pdns::MakePaddingOption(static_cast<std::uint16_t>(common::crypto::RandBetween(100, 300))));
    q.additionals.push_back(pdns::MakeOPT(edns));
    // The HTTP exchange already pairs reply with query, so the ID can be 0. It and the OPT record
    // must be set before Pack, which produces the bytes sent.
    q.header.id = 0;
    auto packed = q.Pack();
    if (!packed.ok()) return New("failed to pack the ECH query: ", packed.err().message());
    ECHDoHFunc doh;
    {
      // Copied under the lock but called after its release, so a slow lookup blocks neither
      // RegisterECHDoH nor other lookups.
      tivane::platform::sync::MutexLock lock(doh_mu);
      doh = DoHFunc();
    }
    if (!doh) return New("no DNS-over-HTTPS client in this program for ECH lookups");
    auto got = doh(server, *packed, sockopt);
    if (!got.ok()) return got.err();
    reply = std::move(*got);
  } else if (server.starts_with("udp://")) {
    auto packed = q.Pack();
    if (!packed.ok()) return New("failed to pack the ECH query: ", packed.err().message());
    auto got = QueryUDP(server, *packed, sockopt);
    if (!got.ok()) return got.err();
    reply = std::move(*got);
  }
  return ECHFromReply(reply, fqdn);
}

}  // namespace ech_internal

std::string ECHCacheKey(const std::string& server, const std::string& domain, const SocketConfig* sockopt) {
  char id[32];
  // The address, not the content, identifies the settings: equal records at different addresses
  // get separate entries, and null makes a key of its own.
  std::snprintf(id, sizeof id, "%p", static_cast<const void*>(sockopt));
  return server + "|" + domain + "|" + id;
}

void SetECHClock(common::clock::Clock* clock) { ech_clock.store(clock); }

Result<std::string> ECHConfigCache::Update(const std::string& domain, const std::string& server, bool lockHeld,
                                           const SocketConfig* sockopt) {
  // Gives the semaphore back on every return path, but only if this call took it. With lockHeld
  // the pointer is null and the task in QueryRecord does the release.
  struct Release {
    tivane::platform::sync::BinarySemaphore* s;
    ~Release() {
      if (s) s->release();
    }
  } release{lockHeld ? nullptr : &UpdateLock};
  if (!lockHeld) UpdateLock.acquire();
  auto now = ECHNow();
  // A caller that waited for UpdateLock while another fetched finds the new record here and needs
  // no second query.
  if (auto r = record_.load(); r->expire > now) {
    common::errors::LogDebug(Context(), "Cache hit for domain after double check: ", domain);
    return r->config;
  }
  common::errors::LogDebug(Context(), "Trying to query ECH config for domain: ", domain, " with ECH server: ", server);
  auto got = ech_internal::dnsQuery(server, domain, sockopt);
  if (!got.ok()) return got.err();
  // The clock is read again after the query, so the time the lookup took does not shorten the TTL.
  auto fresh = std::make_shared<const echConfigRecord>(
      echConfigRecord{got->first, ECHNow() + std::chrono::seconds(got->second)});
  record_.store(fresh);
  return fresh->config;
}

Result<std::string> QueryRecord(const std::string& domain, const std::string& server, const SocketConfig* sockopt) {
  std::string key = ECHCacheKey(server, domain, sockopt);
  auto [entry, found] = ECHCache().Load(key);
  // Threads that miss at the same time all get the same entry here, and so share its UpdateLock
  // and record.
  if (!found) entry = ECHCache().LoadOrStore(key, std::make_shared<ECHConfigCache>()).first;
  auto record = entry->Record();
  auto now = ECHNow();
  if (record->expire > now) {
    common::errors::LogDebug(Context(), "Cache hit for domain: ", domain);
    return record->config;
  }
  // With a TTL of 300 seconds a list is fresh for 300 seconds and then served stale for up to
  // 14400 more; after 14700 the caller waits for a lookup. The zero time needs its own test: a
  // steady clock may count from boot, so during the first 4 hours zero plus kECHServeStale would
  // not be past, and the empty initial record would be served.
  if (record->expire == ECHClock::time_point{} || record->expire + kECHServeStale < now) {
    return entry->Update(domain, server, false, sockopt);
  }
  // If the lock is taken, a refresh is already under way and the stale list is returned without
  // waiting.
  if (entry->UpdateLock.try_acquire()) {
    // The refresh owns the lock until it ends; readers meanwhile get the stale list.
    static common::task::Pool refreshes(1);  // joined at exit
    // The settings record may be gone before the refresh runs: it gets a copy.
    auto settings = sockopt ? std::make_shared<const SocketConfig>(*sockopt) : nullptr;
    // Captured by value, since the task can outlive this call; the shared entry keeps the
    // semaphore alive until its release. A failed update leaves the old record, and a later call
    // can try again.
    refreshes.Go([entry = entry, domain, server, settings] {
      (void)entry->Update(domain, server, true, settings.get());
      entry->UpdateLock.release();
    });
  }
  return record->config;
}

Result<std::vector<ptls::EchKey>> ConvertECHKeySetList(const std::string& keySetList) {
  auto keys = ptls::ParseEchKeySetList(
      ptls::ByteSpan(reinterpret_cast<const std::uint8_t*>(keySetList.data()), keySetList.size()));
  if (!keys.ok()) return New(keys.err().message());
  return std::move(*keys);
}

error ApplyECH(const Config& c, TLSConfig& config) {
  std::string nameToQuery;
  if (common::net::ParseAddress(config.ServerName).Family().IsDomain()) nameToQuery = config.ServerName;
  error keysErr, result;
  if (const std::string& set = c.ech_server_keys(); !set.empty()) {
    auto keys = ptls::ParseEchKeySetList(ptls::ByteSpan(reinterpret_cast<const std::uint8_t*>(set.data()), set.size()));
    // No early return: a client list configured beside bad server keys is
    // still set below, or the connection would go out without ECH.
    if (keys.ok()) {
      config.EncryptedClientHelloKeys = std::move(*keys);
    } else {
      keysErr = New("Failed to unmarshal ECHKeySetList: ", keys.err().message());
    }
  }
  if (c.ech_config_list().empty()) return keysErr;
  const std::string& setting = c.ech_config_list();
  std::string list;
  if (setting.find("://") == std::string::npos) {
    auto [decoded, why] = ech_internal::DecodeStdBase64(setting);
    if (why.empty()) {
      list = std::move(decoded);
    } else {
      result = New("Failed to unmarshal ECHConfigList: ", why);
    }
  } else {
    std::string server = setting;
    if (auto plus = setting.find('+'); plus != std::string::npos) {
      nameToQuery = setting.substr(0, plus);
      server = setting.substr(plus + 1);
    }
    if (nameToQuery.empty()) {
      result = New("a DNS lookup of the ECH config needs a server name: set serverName, or give ech_config_list "
                   "as domain+DNS-over-HTTPS URL, for example \"example.com+https://1.1.1.1/dns-query\"");
    } else {
      const SocketConfig* sockopt = c.has_ech_socket_settings() ? &c.ech_socket_settings() : nullptr;
      auto got = QueryRecord(nameToQuery, server, sockopt);
      if (got.ok()) {
        list = std::move(*got);
      } else {
        result = New("Failed to query ECH DNS record for domain: ", nameToQuery, " at server: ", server)->Base(got.err());
      }
    }
  }
  // Reached after any failure to get the client list, and also when the record's ech value was
  // empty, which sets no error.
  if (list.empty()) list = Unusable();
  config.EncryptedClientHelloConfigList = std::move(list);
  // Neither error hides the other: if one is null the other is returned, and two are combined.
  if (!keysErr) return result;
  if (!result) return keysErr;
  return common::errors::Combine(keysErr, result);
}

}  // namespace korrin::transport::internet::tls

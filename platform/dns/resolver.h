#pragma once

// A stub resolver: sends its own queries to the configured name servers (not
// through the C library), through a caller-supplied dial function.
//
// Each query gets a fresh random id. Servers are tried in order, for
// config.attempts rounds, each try waiting config.timeout; a truncated UDP
// answer is asked again over TCP of the same server. An answer counts only
// when its id and question match the query. SERVFAIL, REFUSED, NOTIMP and
// FORMERR move on to the next server; NXDOMAIN and NOERROR are final.
//
// Names are searched as the C library does: a name ending in '.' is asked as
// it is; one with at least ndots dots is asked as it is and then with each
// search domain; one with fewer dots with each search domain first. NXDOMAIN
// and empty answers go on to the next candidate; any other failure ends the
// lookup. /etc/hosts is not read.
//
// All methods are const and safe to call from several threads at once; each
// call dials its own sockets and closes them before it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/message.h"
#include "platform/dns/resolv_conf.h"
#include "platform/dns/socket.h"

namespace tivane::platform::dns {

// CNAME records followed inside one answer before giving up.
inline constexpr int kMaxCnameHops = 8;

struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16

  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
  std::string ToString() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

struct Answer {
  Name name;                      // the candidate name that answered
  Message message;                // the whole answer
  std::vector<Resource> records;  // answer records of the asked type, CNAMEs followed
};

class Resolver {
 public:
  using RandomId = std::function<uint16_t()>;

  // An empty dial means PlainDialer(config.timeout); an empty random_id
  // means the kernel's random source.
  explicit Resolver(ResolverConfig config, DialFunc dial = {}, RandomId random_id = {});

  const ResolverConfig& config() const { return config_; }

  // The names tried for host, in order.
  std::vector<std::string> Candidates(std::string_view host) const;
  // One query (its id is used as given) to the servers in order; the first
  // matching answer with a final rcode.
  Result<Message> Exchange(const Message& query) const;
  // host of type, searched; kNoSuchHost, kNoAnswer, kResponseCode or the
  // transport's error when no candidate has records of that type.
  Result<Answer> Query(std::string_view host, Type type) const;

  // A addresses first, then AAAA. An IP literal is returned as it is.
  Result<std::vector<IPAddress>> LookupIP(std::string_view host, bool ipv4, bool ipv6) const;
  // _service._proto.name (name alone when both are empty), by priority, then
  // larger weight first; no weighted shuffle.
  Result<std::vector<SRVData>> LookupSRV(std::string_view service, std::string_view proto,
                                         std::string_view name) const;
  // Each record's strings joined into one text.
  Result<std::vector<std::string>> LookupTXT(std::string_view name) const;

 private:
  ResolverConfig config_;
  DialFunc dial_;
  RandomId random_id_;
};

}  // namespace tivane::platform::dns

#pragma once

// The message functions shared by the DNS client's transports: the query
// messages for one name, and an answer parsed into what the cache stores.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "features/dns/dns.h"
#include "platform/dns/message.h"

namespace korrin::app::dns {

namespace pdns = tivane::platform::dns;
using common::clock::TimePoint;

// One query message for one name and type (1 A, 28 AAAA).
struct dnsRequest {
  std::uint16_t reqType = 0;
  std::string domain;  // fully qualified
  TimePoint start;
  TimePoint expire;  // set by transports that keep pending requests
  pdns::Message msg;
};

// One parsed answer for one name and type.
struct IPRecord {
  std::uint16_t ReqID = 0;
  std::vector<common::net::Address> IP;
  TimePoint Expire;
  std::uint16_t RCode = 0;
  pdns::Header RawHeader;
  // The answer's first question; transports compare it with what they asked,
  // so that a reply to another question is never taken for theirs.
  std::optional<pdns::Question> Question;
};

// Negative and empty answers are kept this long.
inline constexpr std::chrono::seconds kEmptyAnswerLife{300};

// The OPT record carrying the client subnet (4 or 16 address bytes; a 16-byte
// address goes as IPv6 even when it maps an IPv4 one) and padding, or none
// when neither is asked for.
std::optional<pdns::Resource> genEDNS0Options(std::span<const std::uint8_t> clientIP,
                                              std::uint16_t padding);

using IDSource = std::function<std::uint16_t()>;
// Unpredictable query ids, so that an off-path sender cannot guess a reply.
std::uint16_t RandomID();

struct BuildResult {
  std::vector<dnsRequest> requests;
  error err;
};
// A query for A (when wanted) and one for AAAA, A first, each with a fresh id.
BuildResult buildReqMsgs(const std::string& domain, const features::dns::IPOption& option,
                         const IDSource& nextID, const std::optional<pdns::Resource>& opt,
                         common::clock::Clock& clk = common::clock::System());

struct ParseResult {
  IPRecord rec;
  error err;
};
// Fails only on an unreadable header or question section; a bad answer
// record ends the walk and keeps what came before it.
ParseResult parseResponse(std::span<const std::uint8_t> msg,
                          common::clock::Clock& clk = common::clock::System());

// True when the reply answers exactly the request's question (name compared
// without regard to case, as RFC 4343 has it).
bool answersRequest(const IPRecord& rec, const dnsRequest& req);

// The context of a transport's own traffic: the lookup's values (inbound and
// content records) without its cancellation or deadline.
Context toDnsContext(const Context& ctx, const std::string& server);

}  // namespace korrin::app::dns

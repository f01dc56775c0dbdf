#pragma once

// One query to one server: over UDP, then over TCP when the answer is
// truncated (or over TCP alone). Internal to platform/dns.

#include <chrono>
#include <string>

#include "platform/dns/message.h"
#include "platform/dns/socket.h"

namespace tivane::platform::dns {

// Largest answer read over UDP; TCP answers carry their own 16-bit length.
inline constexpr size_t kMaxUdpAnswer = 65535;

struct ExchangeRequest {
  const Message* query = nullptr;
  const std::vector<uint8_t>* packed = nullptr;  // query, packed
  std::string server;                            // "ip:port"
  std::chrono::milliseconds timeout{5000};       // for UDP, and again for TCP
  bool tcp_only = false;
};

// Whether answer belongs to query: a response with the query's id and exactly
// its question (name compared without regard to ASCII case).
bool AnswerMatches(const Message& query, const Message& answer);

// The server's answer, whatever its rcode. UDP datagrams that do not parse or
// do not match are ignored while the time lasts (they may be spoofed).
Result<Message> Exchange(const ExchangeRequest& req, const DialFunc& dial);

}  // namespace tivane::platform::dns

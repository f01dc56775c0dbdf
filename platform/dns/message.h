#pragma once

// DNS messages (RFC 1035 wire format): building, packing with name
// compression, and unpacking. Unpack accepts exactly one message: every
// count must be backed by data, every record's data must be used up by its
// type, and nothing may follow the last record. It never crashes and reports
// the first fault with its offset.
//
// Packing compresses owner names, question names and the names inside the
// data of the RFC 1035 types (CNAME, NS, PTR, MX, SOA) by exact byte match;
// SRV and SVCB/HTTPS targets are written in full. Unpacking follows pointers
// anywhere they occur.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/dns/error.h"
#include "platform/dns/name.h"
#include "platform/dns/rdata.h"
#include "platform/dns/types.h"

namespace tivane::platform::dns {

// The Z bit (0x0040) is ignored when read and written as 0.
struct Header {
  uint16_t id = 0;
  bool response = false;             // QR
  Opcode opcode = Opcode::kQuery;    // 4 bits
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool authentic_data = false;       // AD
  bool checking_disabled = false;    // CD
  RCode rcode = RCode::kSuccess;     // 4 bits here; see edns.h for the extension

  // The 16-bit flags word; opcode and rcode must fit 4 bits (else kBadHeader).
  Result<uint16_t> Flags() const;
  static Header FromWire(uint16_t id, uint16_t flags);
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  Type type = Type::kA;
  Class klass = Class::kIN;
  friend bool operator==(const Question&, const Question&) = default;
};

// The record's data length is not kept: packing computes it.
struct ResourceHeader {
  Name name;
  Type type = Type::kA;
  Class klass = Class::kIN;
  uint32_t ttl = 0;
  friend bool operator==(const ResourceHeader&, const ResourceHeader&) = default;
};

struct Resource {
  ResourceHeader header;
  RData data;
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;

  static Result<Message> Unpack(std::span<const uint8_t> bytes);

  Result<std::vector<uint8_t>> Pack() const;
  // Packs into the caller's space; returns the packed length.
  Result<size_t> PackInto(std::span<uint8_t> space) const;
  // Appends the packed message to out; on failure out is left as it was.
  Status AppendPack(std::vector<uint8_t>& out) const;

  // The first OPT record of the additional section, if any.
  const Resource* FindOPT() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// A query as stub resolvers send it: RD set, one question of class IN.
Message MakeQuery(uint16_t id, Name name, Type type);

}  // namespace tivane::platform::dns

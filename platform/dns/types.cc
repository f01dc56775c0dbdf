/*
 * Converts DNS type, class, response code and opcode numbers into text. The Find helpers look a
 * value up in a constant table or a switch and signal an unknown one with an empty view or a null
 * pointer. The public functions turn that signal into a prefix followed by the decimal number, so
 * any value gets a printable name. All data is constant, so there is no state to set up and no
 * order of calls to keep.
 */
#include "platform/dns/types.h"

#include <array>
#include <string_view>

namespace tivane::platform::dns {
namespace {

struct TypeEntry {
  Type type;
  std::string_view mnemonic;
};

// Searched from the front by value, so the order is free and gaps between numbers cost nothing. A
// type missing here still prints, but by number.
constexpr std::array kTypes{
    TypeEntry{Type::kA, "A"},         TypeEntry{Type::kNS, "NS"},
    TypeEntry{Type::kCNAME, "CNAME"}, TypeEntry{Type::kSOA, "SOA"},
    TypeEntry{Type::kPTR, "PTR"},     TypeEntry{Type::kHINFO, "HINFO"},
    TypeEntry{Type::kMX, "MX"},       TypeEntry{Type::kTXT, "TXT"},
    TypeEntry{Type::kAAAA, "AAAA"},   TypeEntry{Type::kSRV, "SRV"},
    TypeEntry{Type::kNAPTR, "NAPTR"}, TypeEntry{Type::kOPT, "OPT"},
    TypeEntry{Type::kDS, "DS"},       TypeEntry{Type::kRRSIG, "RRSIG"},
    TypeEntry{Type::kNSEC, "NSEC"},   TypeEntry{Type::kDNSKEY, "DNSKEY"},
    TypeEntry{Type::kSVCB, "SVCB"},   TypeEntry{Type::kHTTPS, "HTTPS"},
    TypeEntry{Type::kAXFR, "AXFR"},   TypeEntry{Type::kALL, "ANY"},
    TypeEntry{Type::kCAA, "CAA"},
};

std::string_view FindType(Type type) {
  for (const TypeEntry& e : kTypes) {
    if (e.type == type) return e.mnemonic;
  }
  // Callers take an empty view as "not found", so no entry may have an empty mnemonic.
  return {};
}

std::string_view FindClass(Class klass) {
  switch (klass) {
    case Class::kIN:
      return "IN";
    case Class::kCH:
      return "CH";
    case Class::kHS:
      return "HS";
    case Class::kNONE:
      return "NONE";
    case Class::kANY:
      return "ANY";
  }
  // Reached by values that have no enumerator, which a Class can hold because its underlying type
  // is fixed.
  return {};
}

struct RCodeEntry {
  RCode rcode;
  std::string_view name;
  std::string_view mnemonic;
};

constexpr std::array kRCodes{
    RCodeEntry{RCode::kSuccess, "Success", "NOERROR"},
    RCodeEntry{RCode::kFormatError, "FormatError", "FORMERR"},
    RCodeEntry{RCode::kServerFailure, "ServerFailure", "SERVFAIL"},
    RCodeEntry{RCode::kNameError, "NameError", "NXDOMAIN"},
    RCodeEntry{RCode::kNotImplemented, "NotImplemented", "NOTIMP"},
    RCodeEntry{RCode::kRefused, "Refused", "REFUSED"},
    RCodeEntry{RCode::kBadVersion, "BadVersion", "BADVERS"},
};

const RCodeEntry* FindRCode(RCode rcode) {
  // The loop variable must be a reference: the returned pointer then leads into the static table
  // and stays valid, where a copy would be gone on return.
  for (const RCodeEntry& e : kRCodes) {
    if (e.rcode == rcode) return &e;
  }
  return nullptr;
}

template <class E>
std::string Number(E value) {
  // A scoped enum does not convert to an integer by itself, hence the cast. Going to unsigned also
  // makes the 8-bit Opcode print as a number.
  return std::to_string(static_cast<unsigned>(value));
}

}  // namespace

std::string TypeName(Type type) {
  std::string_view m = FindType(type);
  // The two notations differ for this one type: the table holds the mnemonic "ANY", while the name
  // is "TypeALL".
  if (type == Type::kALL) m = "ALL";
  return "Type" + (m.empty() ? Number(type) : std::string(m));
}

std::string TypeMnemonic(Type type) {
  std::string_view m = FindType(type);
  return m.empty() ? "TYPE" + Number(type) : std::string(m);
}

std::string ClassName(Class klass) {
  std::string_view m = FindClass(klass);
  return "Class" + (m.empty() ? Number(klass) : std::string(m));
}

std::string ClassMnemonic(Class klass) {
  std::string_view m = FindClass(klass);
  return m.empty() ? "CLASS" + Number(klass) : std::string(m);
}

std::string RCodeName(RCode rcode) {
  const RCodeEntry* e = FindRCode(rcode);
  return "RCode" + (e ? std::string(e->name) : Number(rcode));
}

std::string RCodeMnemonic(RCode rcode) {
  const RCodeEntry* e = FindRCode(rcode);
  return e ? std::string(e->mnemonic) : "RCODE" + Number(rcode);
}

std::string OpcodeName(Opcode opcode) {
  switch (opcode) {
    case Opcode::kQuery:
      return "OpcodeQuery";
    case Opcode::kIQuery:
      return "OpcodeIQuery";
    case Opcode::kStatus:
      return "OpcodeStatus";
    case Opcode::kNotify:
      return "OpcodeNotify";
    case Opcode::kUpdate:
      return "OpcodeUpdate";
  }
  // Opcode 3 has no enumerator and ends up here as "Opcode3".
  return "Opcode" + Number(opcode);
}

}  // namespace tivane::platform::dns

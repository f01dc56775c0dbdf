#pragma once

// Numbers of the DNS wire format and their two notations: the library's names
// ("TypeMX", "ClassIN", "RCodeNameError"), used in log lines, and the
// master-file mnemonics ("MX", "IN", "NXDOMAIN"), used in record text.
// Every enum holds any value of its width; unknown values print by number.

#include <cstdint>
#include <string>

namespace tivane::platform::dns {

enum class Type : uint16_t {
  kA = 1,
  kNS = 2,
  kCNAME = 5,
  kSOA = 6,
  kPTR = 12,
  kHINFO = 13,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kNAPTR = 35,
  kOPT = 41,
  kDS = 43,
  kRRSIG = 46,
  kNSEC = 47,
  kDNSKEY = 48,
  kSVCB = 64,
  kHTTPS = 65,
  kAXFR = 252,
  kALL = 255,
  kCAA = 257,
};

enum class Class : uint16_t {
  kIN = 1,
  kCH = 3,
  kHS = 4,
  kNONE = 254,
  kANY = 255,
};

// 4 bits in the header; up to 12 bits with the OPT record's extension.
enum class RCode : uint16_t {
  kSuccess = 0,
  kFormatError = 1,
  kServerFailure = 2,
  kNameError = 3,
  kNotImplemented = 4,
  kRefused = 5,
  kBadVersion = 16,
};

enum class Opcode : uint8_t {
  kQuery = 0,
  kIQuery = 1,
  kStatus = 2,
  kNotify = 4,
  kUpdate = 5,
};

// "TypeA", "TypeMX", "TypeHTTPS"; unknown types "Type65280".
std::string TypeName(Type type);
// "A", "MX", "HTTPS"; unknown types "TYPE65280" (RFC 3597).
std::string TypeMnemonic(Type type);
// "ClassIN", "ClassCH"; unknown "Class7".
std::string ClassName(Class klass);
// "IN", "CH"; unknown "CLASS7" (RFC 3597).
std::string ClassMnemonic(Class klass);
// "RCodeSuccess", "RCodeNameError"; unknown "RCode11".
std::string RCodeName(RCode rcode);
// "NOERROR", "NXDOMAIN", "SERVFAIL"; unknown "RCODE11".
std::string RCodeMnemonic(RCode rcode);
// "OpcodeQuery"; unknown "Opcode9".
std::string OpcodeName(Opcode opcode);

}  // namespace tivane::platform::dns

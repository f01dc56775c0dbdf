#pragma once

// Master-file text of records (RFC 1035 section 5, RFC 3597, RFC 9460), as
// dig prints them: "host.example.test.\t300\tIN\tA\t192.0.2.8". For logs and
// for comparing with other tools; there is no parser of this form.

#include <string>

#include "platform/dns/message.h"

namespace tivane::platform::dns {

// The data alone: "10 20 5060 host.example.test.", "\"hello world\" \"x\"".
// OPT and unknown types use the generic form "\# 4 c0000207".
std::string DataToString(const RData& data);
// Name, TTL, class, type and data, separated by tabs.
std::string ToString(const Resource& r);
std::string ToString(const Question& q);

}  // namespace tivane::platform::dns

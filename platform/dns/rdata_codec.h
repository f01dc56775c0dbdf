#pragma once

// Reading and writing record data. Internal to platform/dns.

#include "platform/dns/rdata.h"
#include "platform/dns/wire.h"

namespace tivane::platform::dns::wire {

// Reads data of type from r, which spans exactly the record's data; bytes
// left over are an error.
Result<RData> ReadData(Type type, Reader r);
// Writes data (which must fit type) without its length field.
Status WriteData(const RData& data, Type type, Writer& w);
// Checks the value shape of the SvcParamKeys we know and the key order.
Status CheckSvcParams(const std::vector<SVCParam>& params);

}  // namespace tivane::platform::dns::wire

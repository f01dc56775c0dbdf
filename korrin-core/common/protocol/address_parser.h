#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/buf/buffer.h"
#include "common/io/io.h"
#include "common/net/address.h"
#include "common/net/port.h"

namespace korrin::common::protocol {

struct AddressPort {
  net::Address Address;
  net::Port Port;
  error err;
};

// Reads and writes the address-and-port field of a proxy protocol. A built
// codec is immutable and shared by all threads.
class AddressSerializer {
 public:
  virtual ~AddressSerializer() = default;
  // The bytes read land in buffer when one is given (they stay there after a
  // failure), else in a pooled scratch buffer. The address owns its bytes.
  virtual AddressPort ReadAddressPort(buf::Buffer* buffer, io::Reader& r) const = 0;
  // Several small writes; the first failure is returned.
  virtual error WriteAddressPort(io::Writer& w, const net::Address& addr, net::Port port) const = 0;
};

using AddressTypeParser = std::function<std::uint8_t(std::uint8_t)>;

struct AddressOptionState {
  std::uint8_t addrTypeMap[16];
  std::uint8_t addrByteMap[16];
  bool portFirst = false;
  AddressTypeParser typeParser;
};
using AddressOption = std::function<void(AddressOptionState&)>;

// Type byte b on the wire means family f; both below 16.
AddressOption AddressFamilyByte(std::uint8_t b, net::AddressFamily f);
AddressOption PortThenAddress();
AddressOption WithAddressTypeParser(AddressTypeParser p);

std::shared_ptr<const AddressSerializer> NewAddressParser(const std::vector<AddressOption>& opts);

// The layout every protocol of this system uses: 1 IPv4, 2 domain, 3 IPv6, port first.
std::shared_ptr<const AddressSerializer> NewStandardAddressParser();

}  // namespace korrin::common::protocol

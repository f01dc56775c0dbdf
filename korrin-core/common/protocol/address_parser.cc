/*
 * Converts between a proxy protocol's address-and-port field and the address and port types.
 * Options fill a pair of lookup tables, type byte to family and family to type byte, and the
 * finished state is copied into a parser whose methods are const. Reading pulls one small field at
 * a time from the stream, because the type byte, and for a domain the length byte, decides how
 * much follows. Writing goes through the reverse table, and the port comes before or after the
 * address in both directions.
 */
#include "common/protocol/address_parser.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors/errors.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::protocol {
namespace {

namespace bytes = tivane::platform::bytes;

// Marks an empty slot in both tables. It cannot be mistaken for an entry, since AddressFamilyByte
// admits only values below 16.
constexpr std::uint8_t kNone = 255;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

class Parser final : public AddressSerializer {
 public:
  explicit Parser(const AddressOptionState& o) : o_(o) {}

  AddressPort ReadAddressPort(buf::Buffer* buffer, io::Reader& r) const override {
    if (buffer) return ReadInto(*buffer, r);
    buf::BufferPtr scratch = buf::New();
    return ReadInto(*scratch, r);
  }

  error WriteAddressPort(io::Writer& w, const net::Address& addr, net::Port port) const override {
    if (o_.portFirst) {
      if (error e = WritePort(w, port)) return e;
      return WriteAddress(w, addr);
    }
    if (error e = WriteAddress(w, addr)) return e;
    return WritePort(w, port);
  }

 private:
  AddressPort ReadInto(buf::Buffer& b, io::Reader& r) const {
    AddressPort out;
    if (o_.portFirst) {
      // The first failure ends the read, and the result then carries the error alone: a port
      // already decoded is dropped, not returned beside a missing address.
      if (!ReadPort(b, r, out) || !ReadAddress(b, r, out)) return {{}, {}, out.err};
    } else {
      if (!ReadAddress(b, r, out) || !ReadPort(b, r, out)) return {{}, {}, out.err};
    }
    return out;
  }

  // The next n bytes of the stream, appended to b and returned as a cursor.
  static bool ReadField(buf::Buffer& b, io::Reader& r, std::int32_t n, bytes::ByteReader& field,
                        AddressPort& out) {
    // The buffer may already hold earlier bytes, so the field starts at the old length, not at
    // zero.
    std::int32_t at = b.Len();
    if (error e = b.ReadFullFrom(r, n).err) {
      out.err = e;
      return false;
    }
    field = bytes::ByteReader(b.BytesFrom(at));  // not -n: -0 would mean the whole buffer
    return true;
  }

  static bool ReadPort(buf::Buffer& b, io::Reader& r, AddressPort& out) {
    bytes::ByteReader field;
    std::uint16_t port = 0;
    if (!ReadField(b, r, 2, field, out)) return false;
    // The result needs no check: ReadField has just delivered exactly two bytes.
    field.ReadU16(port);
    out.Port = net::Port(port);
    return true;
  }

  bool ReadAddress(buf::Buffer& b, io::Reader& r, AddressPort& out) const {
    bytes::ByteReader field;
    std::uint8_t type = 0;
    if (!ReadField(b, r, 1, field, out)) return false;
    field.ReadU8(type);
    // The custom parser sees the raw byte before the table does. One that keeps the low four bits,
    // for example, turns 0x11 into 0x01. Writing does not apply it; WriteAddress sends the table's
    // byte unchanged.
    if (o_.typeParser) type = o_.typeParser(type);
    // The range test has to come first, as it keeps the index inside the 16-entry table.
    if (type >= 16 || o_.addrTypeMap[type] == kNone) {
      out.err = errors::New("unknown address type: ", static_cast<unsigned>(type));
      return false;
    }
    // The cases are family values, not wire bytes: 0 is a 4-byte IP address, 1 a 16-byte one and 2
    // a length-prefixed domain.
    switch (o_.addrTypeMap[type]) {
      case 0:
      case 1: {
        std::int32_t n = o_.addrTypeMap[type] == 0 ? 4 : 16;
        if (!ReadField(b, r, n, field, out)) return false;
        out.Address = net::IPAddress(field.Rest());
        return true;
      }
      case 2: {
        std::uint8_t n = 0;
        if (!ReadField(b, r, 1, field, out)) return false;
        field.ReadU8(n);
        // The length is one byte, so a name has at most 255 bytes. A length of 0 reads nothing and
        // leaves an empty name, refused below.
        if (!ReadField(b, r, n, field, out)) return false;
        std::string name(field.Rest().begin(), field.Rest().end());
        // An empty name is refused like any other malformed one.
        if (!name.empty() && (name[0] == '[' || (name[0] >= '0' && name[0] <= '9'))) {
          net::Address ip = net::ParseAddress(name);
          if (ip.Family().IsIP()) {
            out.Address = ip;
            return true;
          }
        }
        bool valid = !name.empty();
        for (char c : name) valid = valid && IsDomainChar(c);
        if (!valid) {
          out.err = errors::New("invalid domain name: ", name);
          return false;
        }
        out.Address = net::DomainAddress(std::move(name));
        return true;
      }
      default:
        // Reached only when the table maps a type to a family value from 3 to 15, which
        // AddressFamilyByte accepts but no case here decodes.
        Fatal("impossible case");
    }
  }

  static error WritePort(io::Writer& w, net::Port p) {
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    std::uint8_t b[2] = {static_cast<std::uint8_t>(p.Value() >> 8),
                         static_cast<std::uint8_t>(p.Value())};
    return w.Write(b).err;
  }

  error WriteAddress(io::Writer& w, const net::Address& a) const {
    std::uint8_t family = a.Family().Value();
    std::uint8_t tb = family < 16 ? o_.addrByteMap[family] : kNone;
    // Tested before anything of the address is written. With the port first, however, the port is
    // already on the wire.
    if (tb == kNone) return errors::New("unknown address family", static_cast<unsigned>(family));
    if (a.Family().IsIP()) {
      if (error e = w.Write(std::span<const std::uint8_t>(&tb, 1)).err) return e;
      return w.Write(a.IPView()).err;
    }
    const std::string& name = a.Domain();
    // The length travels in one byte, so 256 would be sent as 0; longer names fail instead.
    if (name.size() > 255) return errors::New("Super long domain is not supported: ", name);
    std::uint8_t head[2] = {tb, static_cast<std::uint8_t>(name.size())};
    if (error e = w.Write(head).err) return e;
    return w.Write({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).err;
  }

  AddressOptionState o_;
};

}  // namespace

AddressOption AddressFamilyByte(std::uint8_t b, net::AddressFamily f) {
  // Checked when the option is made, so the lambda can index both tables without a test of its
  // own.
  if (b >= 16 || f.Value() >= 16) Fatal("address type index out of range");
  return [b, f](AddressOptionState& s) {
    // Later options overwrite earlier ones. If two type bytes name the same family, both are
    // understood on reading and the later one is used for writing.
    s.addrTypeMap[b] = f.Value();
    s.addrByteMap[f.Value()] = b;
  };
}

AddressOption PortThenAddress() {
  return [](AddressOptionState& s) { s.portFirst = true; };
}

AddressOption WithAddressTypeParser(AddressTypeParser p) {
  return [p = std::move(p)](AddressOptionState& s) { s.typeParser = p; };
}

std::shared_ptr<const AddressSerializer> NewAddressParser(const std::vector<AddressOption>& opts) {
  AddressOptionState s;
  // The arrays have no initial values, and zero would not do as a filler: 0 is a valid family, so
  // unmapped types would be read as 4-byte addresses.
  std::fill(std::begin(s.addrTypeMap), std::end(s.addrTypeMap), kNone);
  std::fill(std::begin(s.addrByteMap), std::end(s.addrByteMap), kNone);
  for (const auto& o : opts) o(s);
  return std::make_shared<Parser>(s);
}

std::shared_ptr<const AddressSerializer> NewStandardAddressParser() {
  return NewAddressParser({AddressFamilyByte(0x01, net::AddressFamilyIPv4),
                           AddressFamilyByte(0x02, net::AddressFamilyDomain),
                           AddressFamilyByte(0x03, net::AddressFamilyIPv6), PortThenAddress()});
}

}  // namespace korrin::common::protocol

/*
 * Serves the accepting end of a connection: it reads a request header field by field and writes
 * the matching response header. Each step depends on the one before, because the add-ons set their
 * own length and the command decides whether an address follows. A failure stops at the field
 * where it was found, with the cause stored for the caller when it asked for one. After success
 * the stream stands at the first payload byte.
 */
#include "common/errors/errors.h"
#include "common/protocol/address_parser.h"
#include "proxy/vless/encoding/encoding.h"

namespace korrin::proxy::vless::encoding {
namespace {

namespace errors = common::errors;
namespace buf = common::buf;
using common::protocol::RequestCommand;

const common::protocol::AddressSerializer& Codec() {
  static const auto* const codec = new auto(common::protocol::NewStandardAddressParser());
  return **codec;
}

}  // namespace

Result<DecodedRequest> DecodeRequestHeader(io::Reader& r, const UserLookup& users,
                                           RequestFault* fault) {
  // The local stands in when the caller passed no fault pointer, so the code below can assign a
  // cause without checking for null.
  RequestFault scratch = RequestFault::None;
  RequestFault& why = fault ? *fault : scratch;
  why = RequestFault::Stream;
  buf::Buffer b = buf::StackNew();
  if (error e = b.ReadFullFrom(r, 1).err) return errors::New("failed to read request version")->Base(e);
  DecodedRequest out;
  out.Header.Version = b.Byte(0);
  if (out.Header.Version != kVersion) {
    why = RequestFault::Version;
    return errors::New("invalid request version ", static_cast<int>(out.Header.Version));
  }
  // Reads append to the buffer; clearing it puts the 16 id bytes at the start, where the span
  // below expects them.
  b.Clear();
  if (error e = b.ReadFullFrom(r, 16).err) return errors::New("failed to read request user id")->Base(e);
  std::span<const std::uint8_t, 16> id(b.Bytes().data(), 16);
  out.Header.User = users ? users(id) : nullptr;
  // The lookup comes before the add-ons are read, so an unknown id costs only 17 bytes of input.
  if (!out.Header.User) {
    why = RequestFault::User;
    return errors::New("invalid request user id");
  }
  auto addons = DecodeHeaderAddons(b, r);
  if (!addons.ok()) {
    why = errors::Cause(addons.err()) == io::ErrEOF() ? RequestFault::Stream : RequestFault::Addons;
    return errors::New("failed to decode request addons")->Base(addons.err());
  }
  out.RequestAddons = std::move(addons).value();
  b.Clear();
  if (error e = b.ReadFullFrom(r, 1).err) return errors::New("failed to read request command")->Base(e);
  const std::uint8_t cmd = b.Byte(0);
  switch (cmd) {
    case static_cast<std::uint8_t>(RequestCommand::TCP):
    case static_cast<std::uint8_t>(RequestCommand::UDP): {
      out.Header.Command = static_cast<RequestCommand>(cmd);
      b.Clear();
      auto ap = Codec().ReadAddressPort(&b, r);
      if (ap.err) {
        // End of stream inside the address is reported as a stream fault, so that a dropped
        // connection is not counted as a malformed address.
        why = errors::Cause(ap.err) == io::ErrEOF() ? RequestFault::Stream : RequestFault::Address;
        return errors::New("failed to read request address")->Base(ap.err);
      }
      out.Header.Address = ap.Address;
      out.Header.Port = ap.Port;
      break;
    }
    // Mux has no single target, so Address and Port keep their defaults and payload begins right
    // after the command byte.
    case static_cast<std::uint8_t>(RequestCommand::Mux):
      out.Header.Command = RequestCommand::Mux;
      break;
    default:
      why = RequestFault::Command;
      return errors::New("unknown request command: ", static_cast<int>(cmd));
  }
  why = RequestFault::None;
  return out;
}

error EncodeResponseHeader(io::Writer& w, std::uint8_t version, const Addons& addons) {
  buf::Buffer b = buf::StackNew();
  // The version comes from the caller and has to be that of the request, since the client compares
  // the two.
  if (b.WriteByte(version)) return errors::New("failed to write response version");
  if (error e = EncodeHeaderAddons(b, addons)) return errors::New("failed to encode response header addons")->Base(e);
  if (error e = w.Write(b.Bytes()).err) return errors::New("failed to write response header")->Base(e);
  return nullptr;
}

}  // namespace korrin::proxy::vless::encoding

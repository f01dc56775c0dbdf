/*
 * Encodes and decodes the VLESS headers at both ends of a connection, frames datagrams on a
 * stream, and runs the Vision response loop. A request is version, 16-byte user id, add-ons,
 * command and, for commands that have a target, address and port; a response is just version and
 * add-ons. Encoders gather a header in one stack buffer and write it once. Decoders take only the
 * bytes they need from the stream, so the payload behind a header stays there for the next reader.
 */
#include "proxy/vless/encoding/encoding.h"

#include <algorithm>
#include <string>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/protocol/address_parser.h"
#include "proxy/vision_io.h"
#include "proxy/vless/vless.h"

namespace korrin::proxy::vless::encoding {
namespace {

namespace errors = common::errors;
namespace buf = common::buf;
using common::protocol::RequestCommand;

// Kept for the life of the process: tasks may still encode during exit.
const common::protocol::AddressSerializer& Codec() {
  static const auto* const codec = new auto(common::protocol::NewStandardAddressParser());
  return **codec;
}

// Reads exactly n bytes after the buffer's end; what the stream gave is kept.
error ReadExactly(buf::Buffer& b, io::Reader& r, std::int32_t n) {
  return b.ReadFullFrom(r, n).err;
}

}  // namespace

error EncodeHeaderAddons(buf::Buffer& b, const Addons& addons) {
  // Any other flow is sent as a single zero length byte, and the rest of the message is dropped
  // with it.
  if (addons.flow() != VISION) {
    if (b.WriteByte(0)) return errors::New("failed to write addons protobuf length");
    return nullptr;
  }
  std::string bytes;
  // The length travels in one byte, so a message of 256 bytes would be announced as 0 and its
  // bytes read as the command; it is refused instead.
  if (!addons.SerializeToString(&bytes) || bytes.size() > 255) {
    return errors::New("failed to marshal addons protobuf value");
  }
  if (b.WriteByte(static_cast<std::uint8_t>(bytes.size()))) {
    return errors::New("failed to write addons protobuf length");
  }
  if (b.WriteString(bytes).err) return errors::New("failed to write addons protobuf value");
  return nullptr;
}

error EncodeRequestHeader(io::Writer& w, const common::protocol::RequestHeader& h,
                          const Addons& addons) {
  buf::Buffer b = buf::StackNew();
  if (b.WriteByte(h.Version)) return errors::New("failed to write request version");
  // A missing user and an account of another kind both end as null here, so one check covers them.
  const auto* account =
      h.User ? dynamic_cast<const MemoryAccount*>(h.User->Account.get()) : nullptr;
  if (account == nullptr) return errors::New("failed to write request user id");
  if (b.Write(account->ID.Bytes()).err) return errors::New("failed to write request user id");
  if (error e = EncodeHeaderAddons(b, addons)) {
    return errors::New("failed to encode request header addons")->Base(e);
  }
  if (b.WriteByte(static_cast<std::uint8_t>(h.Command))) {
    return errors::New("failed to write request command");
  }
  // These two commands have no target. The decoder reads no address for them either, so both sides
  // must agree on this list or the payload is misread. A Mux request without flow is 1 + 16 + 1 +
  // 1 = 19 bytes.
  if (h.Command != RequestCommand::Mux && h.Command != RequestCommand::Rvs) {
    if (error e = Codec().WriteAddressPort(b, h.Address, h.Port)) {
      return errors::New("failed to write request address and port")->Base(e);
    }
  }
  if (error e = w.Write(b.Bytes()).err) return errors::New("failed to write request header")->Base(e);
  return nullptr;
}

Result<Addons> DecodeHeaderAddons(buf::Buffer& b, io::Reader& r) {
  // The buffer is scratch space here: whatever the caller had in it is gone, including bytes that
  // a span still points at.
  b.Clear();
  if (error e = ReadExactly(b, r, 1)) {
    return errors::New("failed to read addons protobuf length")->Base(e);
  }
  Addons addons;
  const std::int32_t n = b.Byte(0);
  // Zero means default add-ons with no message behind the length, which is what the encoder sends
  // without the Vision flow.
  if (n == 0) return addons;
  // Reads append, so without this the length byte would become the first byte of the message to be
  // parsed.
  b.Clear();
  if (error e = ReadExactly(b, r, n)) {
    return errors::New("failed to read addons protobuf value")->Base(e);
  }
  if (!addons.ParseFromArray(b.Bytes().data(), b.Len())) {
    return errors::New("failed to unmarshal addons protobuf value");
  }
  return addons;
}

Result<Addons> DecodeResponseHeader(io::Reader& r, const common::protocol::RequestHeader& h) {
  // The first byte is awaited without a buffer: the answer of an idle flow may
  // be long in coming, and a buffer held for it is most of what the flow costs.
  std::uint8_t version = 0;
  if (error e = io::ReadFull(r, {&version, 1}).err) {
    return errors::New("failed to read response version")->Base(e);
  }
  buf::Buffer b = buf::StackNew();
  // The server sends back the version of the request, so a different byte means that the answer is
  // not a VLESS response to it. Nothing after it is read in that case.
  if (version != h.Version) {
    return errors::New("unexpected response version. Expecting ", static_cast<int>(h.Version),
                       " but actually ", static_cast<int>(version));
  }
  auto addons = DecodeHeaderAddons(b, r);
  if (!addons.ok()) return errors::New("failed to decode response header addons")->Base(addons.err());
  return addons;
}

Result<DecodedRequest> DecodeRequestHeader(io::Reader& r, const UserLookup& users,
                                           RequestFault* fault) {
  RequestFault scratch = RequestFault::None;
  RequestFault& why = fault ? *fault : scratch;
  // Set before the first read so that each plain return on a failed read reports a broken stream;
  // the other causes overwrite it where they are found.
  why = RequestFault::Stream;
  buf::Buffer b = buf::StackNew();
  if (error e = b.ReadFullFrom(r, 1).err) return errors::New("failed to read request version")->Base(e);
  DecodedRequest out;
  out.Header.Version = b.Byte(0);
  if (out.Header.Version != kVersion) {
    why = RequestFault::Version;
    return errors::New("invalid request version ", static_cast<int>(out.Header.Version));
  }
  b.Clear();
  if (error e = b.ReadFullFrom(r, 16).err) return errors::New("failed to read request user id")->Base(e);
  // This is a view into the stack buffer, which is cleared and refilled below. A lookup that wants
  // to keep the id has to copy it.
  std::span<const std::uint8_t, 16> id(b.Bytes().data(), 16);
  // Without a lookup function no user is accepted.
  out.Header.User = users ? users(id) : nullptr;
  if (!out.Header.User) {
    why = RequestFault::User;
    return errors::New("invalid request user id");
  }
  auto addons = DecodeHeaderAddons(b, r);
  if (!addons.ok()) {
    // An end of stream counts as a broken stream; other failures, such as a message that does not
    // parse, count as bad add-ons.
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
        why = errors::Cause(ap.err) == io::ErrEOF() ? RequestFault::Stream : RequestFault::Address;
        return errors::New("failed to read request address")->Base(ap.err);
      }
      out.Header.Address = ap.Address;
      out.Header.Port = ap.Port;
      break;
    }
    case static_cast<std::uint8_t>(RequestCommand::Mux):
    case static_cast<std::uint8_t>(RequestCommand::Rvs):
      out.Header.Command = static_cast<RequestCommand>(cmd);
      break;
    default:
      why = RequestFault::Command;
      return errors::New("unknown request command: ", static_cast<int>(cmd));
  }
  // Cleared only after the last field, since until now it still says Stream although nothing went
  // wrong.
  why = RequestFault::None;
  return out;
}

error EncodeResponseHeader(io::Writer& w, std::uint8_t version, const Addons& addons) {
  buf::Buffer b = buf::StackNew();
  if (b.WriteByte(version)) return errors::New("failed to write response version");
  if (error e = EncodeHeaderAddons(b, addons)) return errors::New("failed to encode response header addons")->Base(e);
  if (error e = w.Write(b.Bytes()).err) return errors::New("failed to write response header")->Base(e);
  return nullptr;
}

error MultiLengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  out.reserve(mb.size());
  for (auto& b : mb) {
    // Empty buffers are skipped, and so are datagrams that leave no room for the two length bytes
    // in one buffer. They are dropped whole and without an error, because a datagram cut short
    // would be worse than a lost one.
    if (!b || b->IsEmpty() || b->Len() + 2 > buf::BufferSize) continue;
    buf::BufferPtr f = buf::New();
    // High byte first: a datagram of 300 bytes is prefixed with 1 and 44, and the reader gets back
    // 1 * 256 + 44.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(b->Len() >> 8),
                                 static_cast<std::uint8_t>(b->Len())};
    if (f->Write(len).err || f->Write(b->Bytes()).err) continue;
    out.push_back(std::move(f));
  }
  buf::ReleaseMulti(mb);
  // When no datagram was left to send, the underlying writer is not called and the call succeeds.
  if (out.IsEmpty()) return nullptr;
  return w_->WriteMultiBuffer(std::move(out));
}

buf::ReadResult LengthPacketReader::ReadMultiBuffer() {
  if (error e = io::ReadFull(*r_, cache_).err) {
    return {{}, errors::New("failed to read packet length")->Base(e)};
  }
  std::int32_t left = cache_[0] << 8 | cache_[1];
  buf::MultiBuffer mb;
  // A datagram can be up to 65535 bytes, so it may span several buffers; the returned list as a
  // whole is one datagram. Length zero skips the loop and gives an empty list without an error.
  while (left > 0) {
    buf::BufferPtr b = buf::New();
    const std::int32_t n = std::min(left, buf::BufferSize);
    if (error e = b->ReadFullFrom(*r_, n).err) {
      // The complete chunks read so far go back with the error, so a caller that needs whole
      // datagrams must look at the error before using the list.
      return {std::move(mb), errors::New("failed to read packet payload")->Base(e)};
    }
    left -= n;
    mb.push_back(std::move(b));
  }
  return {std::move(mb), nullptr};
}

}  // namespace korrin::proxy::vless::encoding

namespace korrin::proxy::vless::encoding {

error VisionRead(common::buf::Reader& r, common::buf::Writer& w,
                 common::signal::ActivityUpdater* timer,
                 const std::shared_ptr<common::net::Conn>& conn, TrafficState& state, bool uplink,
                 const Context& ctx) {
  for (;;) {
    // Checked before each read because the previous read may have switched this direction. Data
    // from that read has already been written below, so the raw bytes follow it in order.
    if (state.Reader(uplink).ReaderDirectCopy) return CopyRawConnIfExist(ctx, conn, w, timer);
    auto res = r.ReadMultiBuffer();
    if (!res.mb.IsEmpty()) {
      if (timer) timer->Update();
      // Written before the error is looked at, since a read may return its last data together with
      // the end of stream.
      if (error e = w.WriteMultiBuffer(std::move(res.mb))) return e;
    }
    if (res.err) {
      if (common::errors::Cause(res.err) == io::ErrEOF()) return nullptr;
      return res.err;
    }
  }
}

}  // namespace korrin::proxy::vless::encoding

/*
 * Encodes and decodes the frames that carry many sub-streams over one link. A frame is a two-byte
 * big-endian length, a metadata block of that length and, if OptionData is set, a two-byte data
 * length with the data. A Writer turns buffers into such frames, opening with New unless it was
 * made for responses. On the reading side Unmarshal takes one metadata block, after which the
 * caller must read or discard the data part before calling it again, because nothing else marks
 * where the next frame starts.
 */
#include "common/mux/frame.h"

#include <algorithm>

#include "common/buf/copy.h"
#include "common/buf/writer.h"
#include "common/crypto/chunk.h"
#include "common/errors/errors.h"
#include "common/protocol/address_parser.h"

namespace korrin::common::mux {
namespace {

// One codec serves every call; it is built on first use, which the language guards against
// concurrent callers.
const protocol::AddressSerializer& Codec() {
  static const auto codec = protocol::NewStandardAddressParser();
  return *codec;
}

// Zero stands for a network that has no byte on the wire, and WriteTo uses it to leave an endpoint
// out.
std::uint8_t NetworkByte(net::Network n) {
  return n == net::TCP ? TargetNetworkTCP : n == net::UDP ? TargetNetworkUDP : 0;
}

error WriteEndpoint(buf::Buffer& b, const net::Destination& d) {
  b.WriteByte(NetworkByte(d.Network));
  return Codec().WriteAddressPort(b, d.Address, d.Port);
}

// Network byte, port and address from the front of b.
Result<net::Destination> ReadEndpoint(buf::Buffer& b, std::string_view prefix) {
  // Parse has checked before each call that b holds at least this byte.
  const std::uint8_t network = b.Byte(0);
  b.Advance(1);
  protocol::AddressPort ap = Codec().ReadAddressPort(nullptr, b);
  if (ap.err) {
    return errors::New(std::string(prefix), "failed to parse address and port")->Base(ap.err);
  }
  net::Destination d{ap.Address, ap.Port, net::Unknown};
  if (network == TargetNetworkTCP) {
    d.Network = net::TCP;
  } else if (network == TargetNetworkUDP) {
    d.Network = net::UDP;
  } else {
    return errors::New(std::string(prefix), "unknown network type: ", static_cast<int>(network));
  }
  return d;
}

Result<FrameMetadata> Parse(buf::Buffer& b, bool readSourceAndLocal) {
  // The fixed part is two bytes of session id, then status and option: 00 05 02 01 is session 5,
  // Keep, with data following.
  if (b.Len() < 4) return errors::New("insufficient buffer: ", b.Len());
  FrameMetadata m;
  m.SessionID = static_cast<std::uint16_t>(b.Byte(0) << 8 | b.Byte(1));
  m.Status = static_cast<SessionStatus>(b.Byte(2));
  m.Option = b.Byte(3);
  // A Keep frame carries an endpoint only when its fifth byte says UDP, which lets each packet
  // name its own destination. The length test must come first, as a plain Keep has just four
  // bytes.
  const bool keepUDP = m.Status == SessionStatus::Keep && b.Len() > 4 && b.Byte(4) == TargetNetworkUDP;
  if (m.Status != SessionStatus::New && !keepUDP) return m;
  // Four fixed bytes, then at least a network byte, two port bytes and one address byte.
  if (b.Len() < 8) return errors::New("insufficient buffer: ", b.Len());
  b.Advance(4);
  auto target = ReadEndpoint(b, "");
  if (!target.ok()) return target.err();
  m.Target = *target;
  if (m.Status != SessionStatus::New) return m;
  if (readSourceAndLocal) {
    auto in = std::make_shared<session::Inbound>();
    // A missing or zero network byte means no source, and a local address is looked for only after
    // a source. Inbound is set even if neither was sent, so users must test the networks and not
    // just the pointer.
    if (!b.IsEmpty() && b.Byte(0) != 0) {
      auto src = ReadEndpoint(b, "reading source: ");
      if (!src.ok()) return src.err();
      in->Source = *src;
      if (!b.IsEmpty() && b.Byte(0) != 0) {
        auto local = ReadEndpoint(b, "reading local: ");
        if (!local.ok()) return local.err();
        in->Local = *local;
      }
    }
    m.Inbound = std::move(in);
  } else if ((m.Option & OptionData) && m.Target.Network == net::UDP && b.Len() >= 8) {
    // The target has been consumed, so the global id is at the front of b. It is taken only from a
    // UDP New frame that has data, and shares its place with the source endpoint, which is why
    // readSourceAndLocal decides between them.
    std::copy_n(b.Bytes().begin(), 8, m.GlobalID.begin());
  }
  return m;
}

}  // namespace

error FrameMetadata::WriteTo(buf::Buffer& b) const {
  // b may already hold bytes, so the position of the length field is remembered and the field is
  // filled in at the end.
  const std::int32_t lenAt = b.Len();
  const std::uint8_t head[6] = {0, 0, static_cast<std::uint8_t>(SessionID >> 8),
                                static_cast<std::uint8_t>(SessionID),
                                static_cast<std::uint8_t>(Status), Option};
  b.Write(head);
  if (Status == SessionStatus::New) {
    if (std::uint8_t n = NetworkByte(Target.Network)) b.WriteByte(n);
    if (error e = Codec().WriteAddressPort(b, Target.Address, Target.Port)) return e;
    // Source and global id never travel together, since a reader expects one or the other at this
    // place. Local is written only behind a source, the order in which Parse reads them.
    if (Inbound && NetworkByte(Inbound->Source.Network) != 0) {
      if (error e = WriteEndpoint(b, Inbound->Source)) return e;
      if (NetworkByte(Inbound->Local.Network) != 0) {
        if (error e = WriteEndpoint(b, Inbound->Local)) return e;
      }
    } else if (!Inbound && b.UDP) {
      b.Write(GlobalID);
    }
  } else if (b.UDP) {
    if (error e = WriteEndpoint(b, net::Destination{b.UDP->Address, b.UDP->Port, net::UDP})) return e;
  }
  // The length does not count its own two bytes: a Keep without an endpoint appends 6 bytes, so
  // the field holds 4.
  const std::int32_t n = b.Len() - lenAt - 2;
  b.SetByte(lenAt, static_cast<std::uint8_t>(n >> 8));
  b.SetByte(lenAt + 1, static_cast<std::uint8_t>(n));
  return nullptr;
}

Result<FrameMetadata> Unmarshal(io::Reader& r, bool readSourceAndLocal) {
  std::uint8_t len[2];
  // Read errors are returned as they are, so that a caller can recognise the end of the stream by
  // its cause.
  if (error e = io::ReadFull(r, len).err) return e;
  const std::int32_t n = len[0] << 8 | len[1];
  if (n > kMaxMetadataLen) return errors::New("invalid metalen ", n);
  // Parse gets a buffer with just this block. Bytes it does not use vanish with the buffer, and r
  // is left at the data part.
  buf::BufferPtr b = buf::New();
  if (error e = b->ReadFullFrom(r, n).err) return e;
  return Parse(*b, readSourceAndLocal);
}

Result<FrameMetadata> UnmarshalFromBuffer(buf::Buffer& b, bool readSourceAndLocal) {
  if (b.Len() < 2) return errors::New("insufficient buffer: ", b.Len());
  const std::int32_t n = b.Byte(0) << 8 | b.Byte(1);
  if (n > kMaxMetadataLen) return errors::New("invalid metalen ", n);
  // Nothing is taken off b until the whole block is known to be there; a block that then fails to
  // parse has already been removed.
  if (b.Len() - 2 < n) return errors::New("insufficient buffer: ", b.Len() - 2);
  buf::BufferPtr meta = buf::New();
  meta->Write(b.BytesRange(2, 2 + n));
  b.Advance(2 + n);
  return Parse(*meta, readSourceAndLocal);
}

Writer::Writer(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> w,
               protocol::TransferType type, mux::GlobalID globalID,
               std::shared_ptr<const session::Inbound> inbound)
    : dest_(std::move(dest)),
      writer_(std::move(w)),
      id_(id),
      transferType_(type),
      globalID_(globalID),
      inbound_(std::move(inbound)) {}

std::unique_ptr<Writer> NewWriter(std::uint16_t id, net::Destination dest,
                                  std::shared_ptr<buf::Writer> w, protocol::TransferType type,
                                  GlobalID globalID, std::shared_ptr<const session::Inbound> inbound) {
  return std::make_unique<Writer>(id, std::move(dest), std::move(w), type, globalID,
                                  std::move(inbound));
}

std::unique_ptr<Writer> NewResponseWriter(std::uint16_t id, std::shared_ptr<buf::Writer> w,
                                          protocol::TransferType type) {
  // The empty destination and global id are never sent, because with followup_ set no New frame is
  // written.
  auto wr = std::make_unique<Writer>(id, net::Destination{}, std::move(w), type, GlobalID{}, nullptr);
  wr->followup_ = true;
  return wr;
}

// Each call counts as a frame sent: the first returns New and later ones Keep, even if the write
// then fails. The flag has no lock, hence one task at a time.
FrameMetadata Writer::NextMeta() {
  FrameMetadata m;
  m.SessionID = id_;
  m.Target = dest_;
  m.GlobalID = globalID_;
  m.Inbound = inbound_;
  if (followup_) {
    m.Status = SessionStatus::Keep;
  } else {
    followup_ = true;
    m.Status = SessionStatus::New;
  }
  return m;
}

error Writer::WriteData(buf::MultiBuffer data) {
  FrameMetadata m = NextMeta();
  m.Option |= OptionData;
  buf::BufferPtr frame = buf::New();
  // WriteTo looks at the UDP field of the buffer it appends to, so the packet's destination is
  // lent to the header buffer.
  if (data.size() == 1 && data.front()) frame->UDP = data.front()->UDP;
  if (error e = m.WriteTo(*frame)) return e;
  const std::int32_t n = data.Len();
  // The data length is big-endian too: 300 bytes are written as 01 2C.
  frame->WriteByte(static_cast<std::uint8_t>(n >> 8));
  frame->WriteByte(static_cast<std::uint8_t>(n));
  // The destination has served its purpose; left in place, it would mark the header buffer itself
  // as an addressed packet on the link.
  frame->UDP = nullptr;
  buf::MultiBuffer out;
  out.reserve(data.size() + 1);
  out.push_back(std::move(frame));
  buf::MergeMulti(out, data);
  return writer_->WriteMultiBuffer(std::move(out));
}

error Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  // An empty write still sends a frame without data, which lets a sub-stream be opened before it
  // has a payload.
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    buf::BufferPtr frame = buf::New();
    if (error e = NextMeta().WriteTo(*frame)) return e;
    return writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(frame)));
  }
  while (!mb.IsEmpty()) {
    buf::MultiBuffer chunk;
    // Stream data may be cut anywhere, so it is sent in pieces of up to BufferSize. For packets
    // every buffer becomes a frame of its own, which keeps packet boundaries and per-packet
    // destinations.
    if (transferType_ == protocol::TransferType::Stream) {
      chunk = buf::SplitSize(mb, buf::BufferSize);
    } else {
      buf::BufferPtr b = buf::SplitFirst(mb);
      if (!b || b->IsEmpty()) continue;
      chunk.push_back(std::move(b));
    }
    if (error e = WriteData(std::move(chunk))) {
      buf::ReleaseMulti(mb);
      return e;
    }
  }
  buf::ReleaseMulti(mb);
  return nullptr;
}

// SetError must be called before this for the peer to see OptionError. The metadata is built here
// and not by NextMeta, so followup_ plays no part.
void Writer::Close() {
  FrameMetadata m;
  m.SessionID = id_;
  m.Status = SessionStatus::End;
  if (hasError_) m.Option |= OptionError;
  buf::BufferPtr frame = buf::New();
  if (m.WriteTo(*frame)) return;
  (void)writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(frame)));
}

buf::ReadResult PacketReader::ReadMultiBuffer() {
  // The end of stream belongs to the frame, not the link: each frame needs a new PacketReader over
  // the same underlying reader.
  if (eof_) return {{}, io::ErrEOF()};
  std::uint8_t len[2];
  if (error e = io::ReadFull(*reader_, len).err) return {{}, e};
  const std::int32_t n = len[0] << 8 | len[1];
  if (n > kMaxPacketLen) return {{}, errors::New("packet size too large: ", n)};
  buf::BufferPtr b = buf::New();
  if (error e = b->ReadFullFrom(*reader_, n).err) return {{}, e};
  if (dest_.Network == net::UDP) b->UDP = std::make_shared<const net::Destination>(dest_);
  eof_ = true;
  return {buf::MultiBuffer(std::move(b)), nullptr};
}

std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<io::Reader> r) {
  // A chunk count of 1 stops the reader after this frame's data; otherwise it would take the next
  // frame's metadata for another chunk.
  return crypto::NewChunkStreamReaderWithChunkCount(std::make_shared<crypto::PlainChunkSizeParser>(),
                                                    std::move(r), 1);
}

std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<io::Reader> r, net::Destination dest) {
  return std::make_shared<PacketReader>(std::move(r), std::move(dest));
}

std::shared_ptr<buf::Reader> NewDataReader(std::shared_ptr<io::Reader> r, protocol::TransferType type,
                                           const net::Destination& dest) {
  if (type == protocol::TransferType::Packet) return NewPacketReader(std::move(r), dest);
  return NewStreamReader(std::move(r));
}

// Packet and stream data have the same length prefix, so the stream reader can skip both. Without
// OptionData nothing may be read, as the next bytes are already the next frame.
error DiscardData(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& r) {
  if (!(meta.Option & OptionData)) return nullptr;
  return buf::Copy(*NewStreamReader(r), *buf::DiscardWriter());
}

}  // namespace korrin::common::mux

/*
 * Converts whole DNS messages between the Message struct and wire bytes. Unpack drives a Parser
 * through the four sections in wire order, while Pack, PackInto and AppendPack share WriteMessage
 * over a Writer and differ in where the bytes go. Header's Flags and FromWire handle the 16-bit
 * flags word for the two directions. Writing steps chain on one Status, so the first failure stops
 * further output and is what the caller gets.
 */
#include "platform/dns/message.h"

#include <string>
#include <utility>

#include "platform/dns/parser.h"
#include "platform/dns/rdata_codec.h"

namespace tivane::platform::dns {
namespace {

// The opcode (bits 11 to 14) and rcode (bits 0 to 3) are shifted and masked separately. 0x0040 has
// no mask here, which is how that bit is dropped on reading and left 0 on writing.
constexpr uint16_t kQR = 0x8000, kAA = 0x0400, kTC = 0x0200, kRD = 0x0100, kRA = 0x0080,
                   kAD = 0x0020, kCD = 0x0010;

Status ReadRecords(Parser& p, Section s, std::vector<Resource>& out) {
  while (p.section() == s) {
    Result<Resource> r = p.NextResource(s);
    if (!r) return r.err();
    out.push_back(std::move(*r));
  }
  return {};
}

Status WriteQuestion(wire::Writer& w, const Question& q) {
  Status s = w.WriteName(q.name, true);
  if (s) s = w.U16(static_cast<uint16_t>(q.type));
  if (s) s = w.U16(static_cast<uint16_t>(q.klass));
  return s;
}

Status WriteResource(wire::Writer& w, const Resource& r) {
  Status s = w.WriteName(r.header.name, true);
  if (s) s = w.U16(static_cast<uint16_t>(r.header.type));
  if (s) s = w.U16(static_cast<uint16_t>(r.header.klass));
  if (s) s = w.U32(r.header.ttl);
  size_t length_at = w.size();
  // The data length is not known until the data is written, so a zero holds its place and is
  // patched afterwards. With the field at offset 40 and 4 data bytes the size becomes 46, and 46 -
  // 40 - 2 gives 4.
  if (s) s = w.U16(0);
  if (s) s = wire::WriteData(r.data, r.header.type, w);
  if (!s) return s;
  size_t length = w.size() - length_at - 2;
  if (length > 0xffff) return Error(Errc::kTooLarge, "record data over 65535 bytes");
  w.PatchU16(length_at, static_cast<uint16_t>(length));
  return {};
}

Status WriteMessage(const Message& m, wire::Writer& w) {
  // Flags and counts are checked before the first write, since the casts below would silently cut
  // a larger count to 16 bits.
  Result<uint16_t> flags = m.header.Flags();
  if (!flags) return flags.err();
  const std::vector<Resource>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  if (m.questions.size() > 0xffff) return Error(Errc::kTooLarge, "over 65535 questions");
  for (const auto* sec : sections) {
    if (sec->size() > 0xffff) return Error(Errc::kTooLarge, "over 65535 records in a section");
  }
  Status s = w.U16(m.header.id);
  if (s) s = w.U16(*flags);
  if (s) s = w.U16(static_cast<uint16_t>(m.questions.size()));
  // Counts and records must both follow the order of sections, as a reader assigns records to
  // sections by these counts alone.
  for (const auto* sec : sections) {
    if (s) s = w.U16(static_cast<uint16_t>(sec->size()));
  }
  for (const Question& q : m.questions) {
    if (s) s = WriteQuestion(w, q);
  }
  for (const auto* sec : sections) {
    for (const Resource& r : *sec) {
      if (s) s = WriteResource(w, r);
    }
  }
  return s;
}

}  // namespace

Result<uint16_t> Header::Flags() const {
  if (static_cast<unsigned>(opcode) > 15) return Error(Errc::kBadHeader, "opcode over 15");
  if (static_cast<unsigned>(rcode) > 15) {
    return Error(Errc::kBadHeader, "rcode " + std::to_string(static_cast<unsigned>(rcode)) +
                                       " does not fit 4 bits (the rest goes in the OPT record)");
  }
  // A response with recursion desired and available, opcode 0 and rcode 3 comes out as 0x8183.
  uint16_t f =
      static_cast<uint16_t>(static_cast<unsigned>(opcode) << 11 | static_cast<unsigned>(rcode));
  if (response) f |= kQR;
  if (authoritative) f |= kAA;
  if (truncated) f |= kTC;
  if (recursion_desired) f |= kRD;
  if (recursion_available) f |= kRA;
  if (authentic_data) f |= kAD;
  if (checking_disabled) f |= kCD;
  return f;
}

Header Header::FromWire(uint16_t id, uint16_t flags) {
  Header h;
  h.id = id;
  h.response = flags & kQR;
  // After the shift QR sits just above the opcode, at bit 4, and the mask removes it.
  h.opcode = static_cast<Opcode>(flags >> 11 & 0xf);
  h.authoritative = flags & kAA;
  h.truncated = flags & kTC;
  h.recursion_desired = flags & kRD;
  h.recursion_available = flags & kRA;
  h.authentic_data = flags & kAD;
  h.checking_disabled = flags & kCD;
  h.rcode = static_cast<RCode>(flags & 0xf);
  return h;
}

Result<Message> Message::Unpack(std::span<const uint8_t> bytes) {
  Result<Parser> p = Parser::Start(bytes);
  if (!p) return p.err();
  Message m;
  m.header = p->header();
  while (p->section() == Section::kQuestion) {
    Result<Question> q = p->NextQuestion();
    if (!q) return q.err();
    m.questions.push_back(std::move(*q));
  }
  // The calls must keep wire order, since the parser moves through the sections one after another.
  // Finish comes last, once the records have been consumed.
  Status s = ReadRecords(*p, Section::kAnswer, m.answers);
  if (s) s = ReadRecords(*p, Section::kAuthority, m.authorities);
  if (s) s = ReadRecords(*p, Section::kAdditional, m.additionals);
  if (s) s = p->Finish();
  if (!s) return s.err();
  return m;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  std::vector<uint8_t> out;
  if (Status s = AppendPack(out); !s) return s.err();
  return out;
}

// On failure the space may already hold part of the message; unlike AppendPack, nothing is
// restored.
Result<size_t> Message::PackInto(std::span<uint8_t> space) const {
  wire::Writer w(space);
  if (Status s = WriteMessage(*this, w); !s) return s.err();
  return w.size();
}

Status Message::AppendPack(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  wire::Writer w(out);
  if (Status s = WriteMessage(*this, w); !s) {
    // Drops the partial message but keeps the bytes that were in out before the call.
    out.resize(before);
    return s;
  }
  w.Finish();
  return {};
}

// The pointer refers into additionals, so changing that vector can leave it dangling.
const Resource* Message::FindOPT() const {
  for (const Resource& r : additionals) {
    if (r.header.type == Type::kOPT) return &r;
  }
  return nullptr;
}

Message MakeQuery(uint16_t id, Name name, Type type) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), type, Class::kIN});
  return m;
}

}  // namespace tivane::platform::dns

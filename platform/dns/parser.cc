/*
 * Walks a DNS message as a small state machine: section_ and left_ say which entry comes next, and
 * data_pending_ says that a record's header was read but its data was not. Start loads the header
 * counts, Enter guards the reads of entries against a wrong section or order, and Consumed moves
 * on once a section's count is used up. Reads work on a copy of the reader and store it back on
 * success, so a failed read does not move the position.
 */
#include "platform/dns/parser.h"

#include <string>

#include "platform/dns/rdata_codec.h"

namespace tivane::platform::dns {
namespace {

const char* SectionText(Section s) {
  switch (s) {
    case Section::kQuestion:
      return "question";
    case Section::kAnswer:
      return "answer";
    case Section::kAuthority:
      return "authority";
    case Section::kAdditional:
      return "additional";
    case Section::kDone:
      return "done";
  }
  return "?";
}

}  // namespace

Result<Parser> Parser::Start(std::span<const uint8_t> bytes) {
  if (bytes.size() > wire::kMaxMessageSize) {
    return Error(Errc::kTooLarge, std::to_string(bytes.size()) + " bytes");
  }
  Parser p(bytes);
  uint16_t id, flags;
  // Each read runs only if the one before succeeded, so a single check after the loop covers all
  // six fields, and id and flags are not used unset.
  Status s = p.r_.U16(id);
  if (s) s = p.r_.U16(flags);
  for (uint16_t& c : p.counts_) {
    if (s) s = p.r_.U16(c);
  }
  if (!s)
    return Error(Errc::kTruncated, "header needs 12 bytes, have " + std::to_string(bytes.size()));
  p.header_ = Header::FromWire(id, flags);
  p.left_ = p.counts_[0];
  // A message without questions must not start in the question section; with all four counts zero
  // this goes straight to kDone.
  p.Consumed();
  return p;
}

// Moves past used-up sections.
void Parser::Consumed() {
  // A loop, since several sections in a row may be empty: counts 1, 0, 0, 2 lead from the question
  // directly to the additional section. The kDone tests keep the index inside counts_.
  while (left_ == 0 && section_ != Section::kDone) {
    section_ = static_cast<Section>(static_cast<int>(section_) + 1);
    if (section_ != Section::kDone) left_ = counts_[static_cast<size_t>(section_)];
  }
}

Status Parser::Enter(Section s) {
  if (data_pending_) return Error(Errc::kWrongSection, "data of the previous record not read");
  // Consumed never rests on an empty section, so being before s means that entries are really left
  // there, and being at s means that at least one can be read.
  if (section_ < s) {
    return Error(Errc::kWrongSection, std::string(SectionText(section_)) +
                                          " entries left before the " + SectionText(s) +
                                          " section");
  }
  if (section_ > s) return Error(Errc::kSectionDone, SectionText(s));
  return {};
}

Result<Question> Parser::NextQuestion() {
  if (Status s = Enter(Section::kQuestion); !s) return s.err();
  wire::Reader r = r_;
  Question q;
  Result<Name> name = r.ReadName();
  if (!name) return name.err();
  uint16_t type, klass;
  Status s = r.U16(type);
  if (s) s = r.U16(klass);
  if (!s) return s.err();
  q.name = std::move(*name);
  q.type = static_cast<Type>(type);
  q.klass = static_cast<Class>(klass);
  r_ = r;
  --left_;
  Consumed();
  return q;
}

Result<ResourceHeader> Parser::NextHeader(Section sec) {
  if (Status s = Enter(sec); !s) return s.err();
  wire::Reader r = r_;
  Result<Name> name = r.ReadName();
  if (!name) return name.err();
  uint16_t type, klass, length;
  ResourceHeader h;
  Status s = r.U16(type);
  if (s) s = r.U16(klass);
  if (s) s = r.U32(h.ttl);
  if (s) s = r.U16(length);
  if (!s) return s.err();
  // Checked before the header is accepted, so a length running past the message is reported here
  // and not when the data is read or skipped.
  if (r.remaining() < length) {
    return Error(Errc::kTruncated, "record data of " + std::to_string(length) +
                                       " bytes at offset " + std::to_string(r.offset()) + ", " +
                                       std::to_string(r.remaining()) + " left");
  }
  h.name = std::move(*name);
  h.type = static_cast<Type>(type);
  h.klass = static_cast<Class>(klass);
  r_ = r;
  // left_ is not lowered yet: the record counts as used only after Data or SkipData, which keeps
  // section_ on its section until then.
  data_pending_ = true;
  pending_type_ = h.type;
  pending_length_ = length;
  return h;
}

Result<RData> Parser::Data() {
  if (!data_pending_) return Error(Errc::kWrongSection, "no record header read");
  wire::Reader r = r_;
  Result<wire::Reader> data = r.Sub(pending_length_);
  if (!data) return data.err();
  // If the data is malformed, the record stays pending with r_ at its start, so the caller can
  // still call SkipData and go on with the next record.
  Result<RData> d = wire::ReadData(pending_type_, *data);
  if (!d) return d;
  r_ = r;
  data_pending_ = false;
  --left_;
  Consumed();
  return d;
}

Status Parser::SkipData() {
  if (!data_pending_) return Error(Errc::kWrongSection, "no record header read");
  if (Status s = r_.Skip(pending_length_); !s) return s;
  data_pending_ = false;
  --left_;
  Consumed();
  return {};
}

// When the data fails, the header has already been taken; the record is then pending, as after a
// plain NextHeader.
Result<Resource> Parser::NextResource(Section sec) {
  Result<ResourceHeader> h = NextHeader(sec);
  if (!h) return h.err();
  Result<RData> d = Data();
  if (!d) return d.err();
  return Resource{std::move(*h), std::move(*d)};
}

Status Parser::SkipSection(Section sec) {
  // A section that is empty or already passed counts as skipped, not as an error.
  if (Status s = Enter(sec); !s) return s.err().code() == Errc::kSectionDone ? Status() : s;
  while (section_ == sec) {
    if (sec == Section::kQuestion) {
      wire::Reader r = r_;
      Status s = r.SkipName();
      // The type and class, 2 bytes each; a question has no TTL or data.
      if (s) s = r.Skip(4);
      if (!s) return s;
      r_ = r;
      --left_;
      Consumed();
      continue;
    }
    Result<ResourceHeader> h = NextHeader(sec);
    if (!h) return h.err();
    if (Status s = SkipData(); !s) return s;
  }
  return {};
}

Status Parser::Finish() const {
  // With data pending the last record is still counted in left_, so the message names the section
  // of that record.
  if (data_pending_ || section_ != Section::kDone) {
    return Error(Errc::kWrongSection,
                 std::string("entries left in the ") + SectionText(section_) + " section");
  }
  if (r_.remaining() != 0) {
    return Error(Errc::kTrailingData, std::to_string(r_.remaining()) +
                                          " bytes after the last record at offset " +
                                          std::to_string(r_.offset()));
  }
  return {};
}

}  // namespace tivane::platform::dns

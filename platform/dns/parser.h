#pragma once

// A parser that walks a message one entry at a time, for callers that read
// only part of a message or keep what they read before a bad record:
//
//   Result<Parser> p = Parser::Start(bytes);       // the header
//   p->SkipSection(Section::kQuestion);
//   while (true) {
//     Result<ResourceHeader> h = p->NextHeader(Section::kAnswer);
//     if (!h) break;                                // kSectionDone at the end
//     Result<RData> d = p->Data();                  // or SkipData()
//   }
//
// Sections come in wire order. Asking for a later section while entries of an
// earlier one are left is kWrongSection, and so is reading a header before the
// previous record's data was read or skipped; asking for a section that is
// used up (or passed) is kSectionDone. Errors leave the parser where it was.

#include <array>
#include <cstdint>
#include <span>

#include "platform/dns/error.h"
#include "platform/dns/message.h"
#include "platform/dns/wire.h"

namespace tivane::platform::dns {

enum class Section : uint8_t { kQuestion, kAnswer, kAuthority, kAdditional, kDone };

class Parser {
 public:
  // Reads the 12-byte header. Messages over 65535 bytes are refused. The
  // parser views bytes: they must outlive it.
  static Result<Parser> Start(std::span<const uint8_t> bytes);

  const Header& header() const { return header_; }
  // The count field of a section, as the header gives it.
  uint16_t Count(Section s) const { return counts_[static_cast<size_t>(s)]; }
  // The section of the next entry (kDone when every count is used up).
  Section section() const { return section_; }

  Result<Question> NextQuestion();
  Result<ResourceHeader> NextHeader(Section s);
  // The data of the record whose header was read last.
  Result<RData> Data();
  Status SkipData();
  Result<Resource> NextResource(Section s);
  // Skips what is left of section s (questions or records).
  Status SkipSection(Section s);
  // Succeeds when every section is read and no byte is left.
  Status Finish() const;

 private:
  explicit Parser(std::span<const uint8_t> bytes) : r_(bytes) {}
  Status Enter(Section s);
  void Consumed();

  wire::Reader r_;
  Header header_;
  std::array<uint16_t, 4> counts_{};
  Section section_ = Section::kQuestion;
  uint16_t left_ = 0;  // entries left in section_
  bool data_pending_ = false;
  Type pending_type_ = Type::kA;
  uint16_t pending_length_ = 0;
};

}  // namespace tivane::platform::dns

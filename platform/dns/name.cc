/*
 * Converts domain names between dotted text, with its escapes, and the length-prefixed wire bytes
 * a Name holds. Parse and FromWire check the size limits before they build a Name, so ToString and
 * LabelCount can walk the bytes by their length prefixes without bounds checks. Fqdn and
 * IsFullyQualified work on plain text ahead of Parse, which refuses a name that lacks its final
 * dot.
 */
#include "platform/dns/name.h"

#include <utility>

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::dns {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII only and independent of the locale: bytes from 0x80 up come back unchanged.
char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool NeedsBackslash(uint8_t c) {
  switch (c) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

// Reads one escape after a backslash at text[i]; advances i past it.
Result<uint8_t> ReadEscape(std::string_view text, size_t& i) {
  if (i + 1 >= text.size()) return Error(Errc::kBadEscape, "backslash at the end");
  // For "\X", i moves past both characters first, which leaves X at i - 1.
  if (!IsDigit(text[i + 1])) {
    i += 2;
    return static_cast<uint8_t>(text[i - 1]);
  }
  if (i + 3 >= text.size() || !IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) {
    return Error(Errc::kBadEscape, "\\DDD needs three digits");
  }
  // Three digits can reach 999, more than a byte holds: "\065" gives 65, while "\256" is refused.
  int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
  if (v > 255)
    return Error(Errc::kBadEscape, "\\" + std::string(text.substr(i + 1, 3)) + " is over 255");
  i += 4;
  return static_cast<uint8_t>(v);
}

}  // namespace

Name::Name() : wire_(1, '\0') {}

Result<Name> Name::Parse(std::string_view text) {
  if (text.empty()) return Error(Errc::kEmptyLabel, "empty name");
  if (text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 1);
  size_t label_start = 0;  // index of the length byte in wire
  // Placeholder for the label's length, filled in when its dot is reached. "ab.c." becomes 2 a b 1
  // c 0: the last placeholder stays zero and serves as the root label.
  wire.push_back('\0');
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c;
    if (text[i] == '.') {
      size_t len = wire.size() - label_start - 1;
      // Catches a leading dot and two dots in a row. The lone "." would fail here too, which is
      // why it returns earlier.
      if (len == 0) return Error(Errc::kEmptyLabel, std::string(text));
      wire[label_start] = static_cast<char>(len);
      label_start = wire.size();
      wire.push_back('\0');
      ++i;
      continue;
    }
    if (text[i] == '\\') {
      // An escaped dot comes back as an ordinary byte, so it joins the label instead of ending it.
      Result<uint8_t> e = ReadEscape(text, i);
      if (!e) return e.err();
      c = *e;
    } else {
      c = static_cast<uint8_t>(text[i++]);
    }
    if (wire.size() - label_start - 1 >= kMaxLabelSize) {
      return Error(Errc::kLabelTooLong, "a label of " + std::string(text) + " is over 63 bytes");
    }
    // This byte and the root label that must follow it.
    if (wire.size() + 2 > kMaxNameSize) {
      return Error(Errc::kNameTooLong,
                   std::to_string(text.size()) + " bytes of text, over 255 in wire form");
    }
    wire.push_back(static_cast<char>(c));
  }
  // Bytes after the last unescaped dot belong to a label nobody closed: "a.b" fails here, "a.b."
  // does not.
  if (wire.size() - label_start - 1 != 0) {
    return Error(Errc::kNotFullyQualified, std::string(text));
  }
  return Name(std::move(wire));
}

Result<Name> Name::FromWire(std::span<const uint8_t> wire) {
  if (wire.size() > kMaxNameSize)
    return Error(Errc::kNameTooLong, std::to_string(wire.size()) + " bytes");
  bytes::ByteReader r(wire);
  uint8_t len;
  while (r.ReadU8(len)) {
    if (len == 0) {
      if (!r.Done()) return Error(Errc::kTrailingData, "after the root label");
      return Name(std::string(reinterpret_cast<const char*>(wire.data()), wire.size()));
    }
    // This also turns away compression pointers, whose first byte is 192 or more.
    if (len > kMaxLabelSize)
      return Error(Errc::kLabelTooLong, "length byte " + std::to_string(len));
    if (!r.Skip(len)) break;
  }
  return Error(Errc::kTruncated, "name without its root label");
}

std::string Name::ToString() const {
  if (IsRoot()) return ".";
  std::string out;
  out.reserve(wire_.size() + 8);
  size_t i = 0;
  while (static_cast<uint8_t>(wire_[i]) != 0) {
    size_t len = static_cast<uint8_t>(wire_[i]);
    for (size_t k = i + 1; k <= i + len; ++k) {
      auto c = static_cast<uint8_t>(wire_[k]);
      if (NeedsBackslash(c)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        out.push_back('\\');
        // Leading zeros are kept because ReadEscape wants three digits: byte 7 is written "\007".
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    i += 1 + len;
  }
  return out;
}

// The root label is not counted: "a.b." has 2 labels, the root name 0.
size_t Name::LabelCount() const {
  size_t n = 0;
  for (size_t i = 0; static_cast<uint8_t>(wire_[i]) != 0; i += 1 + static_cast<uint8_t>(wire_[i]))
    ++n;
  return n;
}

bool Name::EqualFold(const Name& other) const {
  // Equal sizes alone prove little: "a\.b." and "a.b." both take 5 bytes, but differ at the first
  // length byte, 3 against 1.
  if (wire_.size() != other.wire_.size()) return false;
  // Length bytes are at most 63, so folding them changes nothing.
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (Lower(static_cast<uint8_t>(wire_[i])) != Lower(static_cast<uint8_t>(other.wire_[i])))
      return false;
  }
  return true;
}

bool IsFullyQualified(std::string_view text) {
  if (text.empty() || text.back() != '.') return false;
  // An odd run of backslashes before the dot escapes it.
  size_t slashes = 0;
  // "a\." has one backslash, so its dot is escaped; "a\\." has two, an escaped backslash followed
  // by a real dot.
  for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view text) {
  std::string out(text);
  if (!IsFullyQualified(text)) out.push_back('.');
  return out;
}

}  // namespace tivane::platform::dns

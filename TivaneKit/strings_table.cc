/*
 * Parses a string table of quoted key and value pairs into a sorted map, all or nothing. The
 * Scanner walks the text with a single position that its methods move forward, returning false on
 * failure; parseStringsTable chains those calls in the order of the grammar and stops at the first
 * false. The position and reason of that failure stay in the Scanner until they are copied out to
 * the caller.
 */
#include "TivaneKit/strings_table.h"

namespace tivane::kit {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Keeps only the first failure. It returns false so that a caller can fail and return in one
  // statement.
  bool fail(std::string reason) {
    if (!failed_) {
      failed_ = true;
      error_ = {pos_, std::move(reason)};
    }
    return false;
  }

  // Skips blanks and both kinds of comment; false on an unclosed comment.
  bool skip() {
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
        ++pos_;
      if (s_.substr(pos_, 2) == "/*") {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unclosed comment");
        pos_ = end + 2;
      } else if (s_.substr(pos_, 2) == "//") {
        size_t end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        return true;
      }
    }
  }

  bool atEnd() const { return pos_ >= s_.size(); }

  bool expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return fail(std::string("expected '") + c + "'");
  }

  // Three bytes are enough, since four hex digits reach no higher than 0xFFFF. 0x20AC takes the
  // last branch and becomes E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool quoted(std::string& out) {
    if (!expect('"')) return false;
    out.clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'U':
        case 'u': {
          if (pos_ + 4 > s_.size()) return fail("short \\U escape");
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
            else return fail("bad \\U escape");
          }
          // Escapes aren't joined in pairs, and half of a surrogate pair has no valid UTF-8 form;
          // a character above 0xFFFF has to stand in the text as raw UTF-8.
          if (cp >= 0xD800 && cp <= 0xDFFF) return fail("surrogate in \\U escape");
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("unknown escape");
      }
    }
    return fail("unclosed string");
  }

  const StringsTableError& error() const { return error_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  StringsTableError error_;
};

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> parseStringsTable(std::string_view text,
                                                                               StringsTableError* error) {
  Scanner sc(text);
  std::map<std::string, std::string, std::less<>> table;
  auto failed = [&]() -> std::optional<std::map<std::string, std::string, std::less<>>> {
    if (error) *error = sc.error();
    return std::nullopt;
  };
  if (text.size() > kMaxStringsTableBytes) {
    sc.fail("table too large");
    return failed();
  }
  // Drops a UTF-8 byte order mark, which skip() would not take for a blank. The new Scanner is
  // assigned to the same variable because `failed` refers to it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
    sc = Scanner(text);
  }
  std::string key, value;
  for (;;) {
    if (!sc.skip()) return failed();
    // Tested after skip(), so a text that is empty or holds only comments gives an empty table,
    // not a failure.
    if (sc.atEnd()) break;
    if (!sc.quoted(key) || !sc.skip() || !sc.expect('=') || !sc.skip() || !sc.quoted(value) || !sc.skip() ||
        !sc.expect(';'))
      return failed();
    // A full table still accepts a key it already holds, since a repeated key just overwrites and
    // the last value wins.
    if (table.size() >= kMaxStringsTableEntries && !table.count(key)) {
      sc.fail("too many entries");
      return failed();
    }
    table[key] = value;
  }
  return table;
}

}  // namespace tivane::kit

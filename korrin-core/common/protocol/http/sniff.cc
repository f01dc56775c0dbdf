#include "common/protocol/http/sniff.h"

#include <array>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/protocol/http/headers.h"
#include "common/session/session.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::protocol::http {
namespace {

using tivane::platform::bytes::ByteReader;

constexpr std::array<std::string_view, 7> kMethods = {"get",    "post",    "head",   "put",
                                                      "delete", "options", "connect"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view AsText(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Null when a method begins the bytes; ErrNotEnoughInfo as soon as the bytes
// are shorter than the method tried.
error BeginWithHTTPMethod(std::string_view b) {
  for (std::string_view m : kMethods) {
    if (b.size() < m.size()) return ErrNotEnoughInfo();
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) same = Lower(b[i]) == m[i];
    if (same) return nullptr;
  }
  return ErrNotHTTPMethod();
}

// Splits at each blank; true with the first two parts when there are exactly three.
bool RequestLine(std::string_view line, std::string_view& method, std::string_view& path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      parts.push_back(line.substr(start, i - start));
      if (parts.size() > 3) return false;
      start = i + 1;
    }
  }
  if (parts.size() != 3) return false;
  method = parts[0];
  path = parts[1];
  return true;
}

}  // namespace

const error& ErrNotHTTPMethod() {
  static const error* const e = new error(errors::New("not an HTTP method"));
  return *e;
}

Result<SniffHeader> SniffHTTP(std::span<const std::uint8_t> b, const Context& ctx) {
  auto content = session::ContentFromContext(ctx);
  const bool record = content && (!content->Attributes || content->Attributes->empty());

  if (error err = BeginWithHTTPMethod(AsText(b))) return err;

  SniffHeader h;
  ByteReader r(b);
  std::span<const std::uint8_t> first;
  const bool have_first = r.ReadUntil("\n", r.remaining(), first);
  // A request line that has not ended yet is still the first line.
  if (!have_first) first = r.Rest();
  if (have_first) {
    std::span<const std::uint8_t> line;
    // Only ended lines: a header cut by the read boundary would give a cut host.
    while (r.ReadUntil("\n", r.remaining(), line)) {
      std::string_view text = AsText(line);
      // The head ends at the first empty line, with or without its CR; what
      // follows is the body and never a header.
      if (text.empty() || text == "\r") break;
      std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = LowerCopy(text.substr(0, colon));
      std::string_view value = Trim(text.substr(colon + 1));
      if (record) content->SetAttribute(key, std::string(value));
      if (key == "host") {
        auto dest = ParseHost(LowerCopy(value), net::Port(80));
        if (!dest.ok()) return dest.err();
        h.host = dest->Address.String();
      }
    }
  }
  if (record) {
    std::string_view method, path;
    if (RequestLine(AsText(first), method, path)) {
      content->SetAttribute(":method", std::string(method));
      content->SetAttribute(":path", std::string(path));
    }
  }
  if (h.host.empty()) return ErrNotEnoughInfo();
  return h;
}

}  // namespace korrin::common::protocol::http

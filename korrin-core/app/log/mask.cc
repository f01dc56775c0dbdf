/*
 * Parses the address mask setting and hides IP addresses in log text according to it.
 * ParseMaskAddress turns the setting into two prefix lengths, and MaskAddresses finds address-like
 * text with regular expressions and rewrites each match, first IPv4 and then IPv6 on the result.
 */
#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>

#include "app/log/log.h"
#include "common/errors/errors.h"

namespace korrin::app::log {
namespace {

// Reads one prefix length with an optional leading slash; an empty part counts as 0. The whole
// part must be a number, so "16x" is an error. A minus sign is accepted here, and the range is
// left to the callers.
Result<std::int64_t> ParsePart(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return std::int64_t{0};
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 10);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return error(common::errors::New("strconv.Atoi: parsing \"", std::string(p), "\": invalid syntax"));
  }
  return v;
}

// Rewrites every leftmost-first match of re in text through fn.
template <class Fn>
std::string ReplaceAll(const std::string& text, const RE2& re, Fn fn) {
  std::string out;
  re2::StringPiece input(text);
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    out.append(text, pos, at - pos);
    out += fn(std::string(match.data(), match.size()));
    pos = at + match.size();
    // An empty match would leave pos where it is and loop forever, so one character is copied and
    // stepped over.
    if (match.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string MaskIPv4(const std::string& m, std::int64_t mask4) {
  if (mask4 == 32) return m;
  if (mask4 == 0) return "[Masked IPv4]";
  std::string out;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = m.find('.', start);
    std::string part = m.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (i) out += '.';
    out += i >= mask4 / 8 ? "*" : part;
    start = dot == std::string::npos ? m.size() : dot + 1;
  }
  return out;
}

std::string MaskIPv6(const std::string& m, std::int64_t mask6) {
  if (mask6 >= 128) return m;
  if (mask6 <= 0) return "Masked IPv6";
  unsigned char ip[16];
  if (inet_pton(AF_INET6, m.c_str(), ip) != 1) return m;  // a time of day, a hardware address
  // Clears each bit from mask6 to the end, highest bit of a byte first. With 32 clearing starts at
  // ip[4], so 2001:db8:1::5 becomes 2001:db8::/32.
  for (int bit = static_cast<int>(mask6); bit < 128; ++bit) ip[bit / 8] &= ~(0x80 >> (bit % 8));
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, ip, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(mask6);
}

}  // namespace

Result<MaskBits> ParseMaskAddress(const std::string& text) {
  if (text.empty() || text == "full") return MaskBits{0, 0};
  if (text == "half") return MaskBits{16, 32};
  if (text == "quarter") return MaskBits{8, 16};
  std::string_view t(text);
  // "/16+/64" splits into 16 for IPv4 and 64 for IPv6. Without a plus the IPv6 length stays 0,
  // which masks the address entirely; text after a second plus is ignored.
  std::size_t plus = t.find('+');
  auto first = ParsePart(t.substr(0, plus));
  if (!first.ok()) return first.err();
  MaskBits m{*first, 0};
  if (plus != std::string_view::npos) {
    std::string_view rest = t.substr(plus + 1);
    auto second = ParsePart(rest.substr(0, rest.find('+')));
    if (!second.ok()) return second.err();
    m.mask6 = *second;
  }
  // Only the IPv4 length is checked, because MaskIPv6 accepts any value: 128 or more leaves the
  // match as it is, and 0 or less hides it completely.
  if (m.mask4 % 8 != 0 || m.mask4 < 0 || m.mask4 > 32) {
    return error(common::errors::New("Log Mask: ipv4 mask must be divisible by 8 and between 0-32"));
  }
  return m;
}

std::string MaskAddresses(const std::string& text, const MaskBits& m) {
  // Static, so each pattern is compiled once; a const RE2 can be matched from several threads at
  // the same time.
  static const RE2 kIPv4(R"((\d{1,3}\.){3}\d{1,3})");
  static const RE2 kIPv6(R"((?:[\da-fA-F]{0,4}:[\da-fA-F]{0,4}){2,7})");
  std::string out = ReplaceAll(text, kIPv4, [&](const std::string& s) { return MaskIPv4(s, m.mask4); });
  return ReplaceAll(out, kIPv6, [&](const std::string& s) { return MaskIPv6(s, m.mask6); });
}

}  // namespace korrin::app::log

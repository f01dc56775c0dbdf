#include "common/net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/errors/errors.h"
#include "common/net/panic.h"

namespace korrin::common::net {

struct Address::Impl {
  AddressFamily family;
  // For IPv4 the other 12 bytes must stay zero, because equality compares all 16.
  std::array<std::uint8_t, 16> ip{};  // first 4 bytes for IPv4
  std::string domain;

  std::size_t IPLen() const { return family.IsIPv4() ? 4 : 16; }
};

namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// UTF-8 forms of the non-ASCII White_Space code points.
constexpr std::string_view kUnicodeSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each pass strips one space character, ASCII or a whole UTF-8 sequence, and the loop ends when a
// pass strips nothing. The front is finished before the back, and text made only of spaces ends up
// empty.
std::string_view TrimSpace(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

// The 16-byte form of an IP literal, or nothing. inet_pton takes no zone and
// no leading zeros in IPv4 parts.
std::optional<std::array<std::uint8_t, 16>> ParseIPLiteral(std::string_view s) {
  // INET6_ADDRSTRLEN counts the closing NUL, so text of that length or more would not fit and
  // cannot be a valid literal.
  char buf[INET6_ADDRSTRLEN];
  // A NUL inside would make inet_pton read only a prefix of the text.
  if (s.empty() || s.size() >= sizeof buf || s.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET, buf, out.data() + 12) == 1) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    return out;
  }
  if (inet_pton(AF_INET6, buf, out.data()) == 1) return out;
  return std::nullopt;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of two
// or more zero groups as "::", and no dotted tail. glibc's inet_ntop prints
// addresses whose first 96 bits are zero as "::a.b.c.d", which RFC 5952 keeps
// for mapped addresses only, so the text is built here.
std::string FormatIPv6(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 has runs of two
    // at groups 2 and 5 and prints as 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(41);
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the text already ends in a colon, so a group that follows it gets no other.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nib = (w[i] >> shift) & 0xf;
      // Leading zeros are skipped, inner ones kept and the last digit is printed in any case:
      // 0x0db8 gives "db8", 0x0a0b gives "a0b" and 0 gives "0".
      if (nib != 0 || started || shift == 0) {
        out += kHex[nib];
        started = true;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace

// The message names the calling accessor, since it is what the panic reports. Panic does not
// return, so impl_ is set when it is dereferenced.
const Address::Impl& Address::Checked(const char* what) const {
  if (!impl_) Panic(what);
  return *impl_;
}

const std::string& Address::Domain() const {
  const Impl& im = Checked("Calling Domain() on an absent Address.");
  if (im.family.IsIPv4()) Panic("Calling Domain() on an IPv4Address.");
  if (im.family.IsIPv6()) Panic("Calling Domain() on an IPv6Address.");
  return im.domain;
}

AddressFamily Address::Family() const {
  return Checked("Calling Family() on an absent Address.").family;
}

std::span<const std::uint8_t> Address::IPView() const {
  const Impl& im = Checked("Calling IP() on an absent Address.");
  if (im.family.IsDomain()) Panic("Calling IP() on a DomainAddress.");
  return {im.ip.data(), im.IPLen()};
}

std::vector<std::uint8_t> Address::IP() const {
  auto v = IPView();
  return {v.begin(), v.end()};
}

std::string Address::String() const {
  if (!impl_) return {};
  if (impl_->family.IsDomain()) return impl_->domain;
  if (impl_->family.IsIPv6()) return "[" + FormatIPv6(impl_->ip) + "]";
  char buf[INET_ADDRSTRLEN];
  // Cannot return null here: the family is valid and the buffer holds the longest dotted quad.
  return inet_ntop(AF_INET, impl_->ip.data(), buf, sizeof buf);
}

bool operator==(const Address& a, const Address& b) {
  if (a.impl_ == b.impl_) return true;
  if (!a.impl_ || !b.impl_) return false;
  const auto& x = *a.impl_;
  const auto& y = *b.impl_;
  if (x.family != y.family) return false;
  if (x.family.IsDomain()) return x.domain == y.domain;
  return x.ip == y.ip;
}

Address ParseAddress(std::string_view text) {
  // Brackets come off before the trim, so "[ ::1 ]" becomes " ::1 ", then "::1", and parses as
  // IPv6.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // A name such as "example.com" skips the trim, while "::1" goes through it unchanged. Empty text
  // gives a domain address with an empty name, not none.
  if (!text.empty() && (!IsAsciiAlnum(text.front()) || !IsAsciiAlnum(text.back()))) {
    text = TrimSpace(text);
  }
  if (auto ip = ParseIPLiteral(text)) return IPAddress(*ip);
  return DomainAddress(std::string(text));
}

Address IPAddress(std::span<const std::uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) {
    errors::LogError(Context(),
                     "invalid IP format: ", std::vector<std::uint8_t>(ip.begin(), ip.end()));
    return Address();
  }
  auto impl = std::make_shared<Address::Impl>(Address::Impl{AddressFamilyIPv4});
  // The length is tested first because the prefix comparison reads 12 bytes, more than a 4-byte
  // input has.
  if (ip.size() == 16 && !std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin())) {
    impl->family = AddressFamilyIPv6;
    std::copy(ip.begin(), ip.end(), impl->ip.begin());
  } else {
    // Counting from the end serves both inputs: all of a 4-byte address, or the tail of a mapped
    // one.
    std::copy(ip.end() - 4, ip.end(), impl->ip.begin());
  }
  return Address(std::move(impl));
}

Address DomainAddress(std::string domain) {
  return Address(std::make_shared<const Address::Impl>(
      Address::Impl{AddressFamilyDomain, {}, std::move(domain)}));
}

namespace {
Address FixedIP(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> v(bytes);
  return IPAddress(v);
}
}  // namespace

const Address& LoopbackIPv4() {
  // A local static is built once even when threads race for it, and the reference stays valid for
  // later callers.
  static const Address a = FixedIP({127, 0, 0, 1});
  return a;
}
const Address& UnspecifiedIPv4() {
  static const Address a = FixedIP({0, 0, 0, 0});
  return a;
}
const Address& LoopbackIPv6() {
  static const Address a = FixedIP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return a;
}
const Address& UnspecifiedIPv6() {
  // All zeros lack the ff ff of the mapped prefix, so this stays IPv6 and differs from
  // UnspecifiedIPv4.
  static const Address a = FixedIP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return a;
}

Address AsAddress(const IPOrDomain* msg) {
  if (!msg) return Address();
  switch (msg->address_case()) {
    case IPOrDomain::kIp: {
      const std::string& b = msg->ip();
      // The length comes from the message: anything but 4 or 16 bytes is logged by IPAddress and
      // gives none, without a panic.
      return IPAddress({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
    }
    case IPOrDomain::kDomain:
      return DomainAddress(msg->domain());
    default:
      Panic("Common|Net: Invalid address.");
  }
}

IPOrDomain NewIPOrDomain(const Address& addr) {
  IPOrDomain out;
  if (addr.IsNone()) Panic("Unknown Address type.");
  AddressFamily f = addr.Family();
  if (f.IsIP()) {
    auto v = addr.IPView();
    // The kind is not stored apart from the bytes: their count, 4 or 16, tells AsAddress which
    // family to rebuild.
    out.set_ip(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if (f.IsDomain()) {
    out.set_domain(addr.Domain());
  } else {
    Panic("Unknown Address type.");
  }
  return out;
}

}  // namespace korrin::common::net

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.pb.h"

namespace korrin::common::net {

// One byte: 0 IPv4, 1 IPv6, 2 domain name.
class AddressFamily {
 public:
  constexpr explicit AddressFamily(std::uint8_t v) : v_(v) {}
  constexpr std::uint8_t Value() const { return v_; }
  constexpr bool IsIPv4() const { return v_ == 0; }
  constexpr bool IsIPv6() const { return v_ == 1; }
  constexpr bool IsIP() const { return v_ < 2; }
  constexpr bool IsDomain() const { return v_ == 2; }
  friend constexpr bool operator==(AddressFamily, AddressFamily) = default;

 private:
  std::uint8_t v_;
};

inline constexpr AddressFamily AddressFamilyIPv4{0};
inline constexpr AddressFamily AddressFamilyIPv6{1};
inline constexpr AddressFamily AddressFamilyDomain{2};

// An IPv4 address, an IPv6 address or a domain name; or none, the default.
// Immutable and cheap to copy (one shared pointer), so any number of threads
// may hold the same address. Callers test Family() before Domain() or IP():
// asking an address for what it is not stops the process, as does asking none
// for anything but String(), IsNone() or equality.
class Address {
 public:
  Address() = default;

  bool IsNone() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The name text of a domain address.
  const std::string& Domain() const;
  AddressFamily Family() const;
  // A new copy of the 4 or 16 address bytes.
  std::vector<std::uint8_t> IP() const;
  // The same bytes without a copy; valid while this address lives.
  std::span<const std::uint8_t> IPView() const;
  // Dotted decimal, RFC 5952 text in brackets ("[2001:db8::1]"), the domain
  // text; the empty text for none.
  std::string String() const;

  // Same kind and same content; none equals only none.
  friend bool operator==(const Address& a, const Address& b);

 private:
  struct Impl;
  explicit Address(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& Checked(const char* what) const;

  friend Address IPAddress(std::span<const std::uint8_t> ip);
  friend Address DomainAddress(std::string domain);

  std::shared_ptr<const Impl> impl_;
};

// Reads an IP literal (IPv4 dotted quad or IPv6 text, no zone); any other text
// becomes a domain address. Brackets around the whole text are dropped, and
// white space at the ends is trimmed unless the text begins and ends with an
// ASCII letter or digit. Never fails.
Address ParseAddress(std::string_view text);

// 4 bytes give IPv4; 16 bytes give IPv6, or IPv4 when they are an IPv4-mapped
// address. Any other length logs "invalid IP format: " at Error severity and
// gives none.
Address IPAddress(std::span<const std::uint8_t> ip);

// Wraps the text as it is: no case folding, no validation.
Address DomainAddress(std::string domain);

// Made once, on first use.
const Address& LoopbackIPv4();     // 127.0.0.1
const Address& UnspecifiedIPv4();  // 0.0.0.0
const Address& LoopbackIPv6();     // ::1
const Address& UnspecifiedIPv6();  // ::

// None for an absent message. A message with neither member set is a bug in
// its writer and stops the process.
Address AsAddress(const IPOrDomain* msg);
// The address as a configuration record; none stops the process.
IPOrDomain NewIPOrDomain(const Address& addr);

}  // namespace korrin::common::net

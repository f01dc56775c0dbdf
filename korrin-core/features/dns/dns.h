#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/net/address.h"
#include "features/feature.h"

namespace korrin::features::dns {

struct IPOption {
  bool IPv4Enable = false;
  bool IPv6Enable = false;
  bool FakeEnable = false;
};

struct LookupResult {
  std::vector<common::net::Address> ips;
  std::uint32_t ttl = 0;  // seconds
  error err;
};

// The core's name lookups. On success the list is not empty.
class Client : public Feature {
 public:
  virtual LookupResult LookupIP(const std::string& domain, const IPOption& option) = 0;
  FeatureType Type() const override { return TypeOf<Client>(); }
};

class FakeDNSEngine : public Feature {
 public:
  virtual std::string GetDomainFromFakeDNS(const common::net::Address& ip) = 0;
  virtual std::vector<common::net::Address> GetFakeIPForDomain(const std::string& domain) = 0;
  FeatureType Type() const override { return TypeOf<FakeDNSEngine>(); }
};

// The later revision of the fake-DNS engine, which can hand out addresses
// of the wanted families only.
class FakeDNSEngineRev0 : public FakeDNSEngine {
 public:
  virtual std::vector<common::net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4,
                                                                bool ipv6) = 0;
};

// A DNS response code that is an error: "rcode: N".
class RCodeError final : public ErrorValue {
 public:
  explicit RCodeError(std::uint16_t code) : code_(code) {}
  std::uint16_t Code() const { return code_; }
  std::string String() const { return Text(); }

 protected:
  std::string Text() const override { return "rcode: " + std::to_string(code_); }

 private:
  std::uint16_t code_;
};

// "empty response": a lookup found no address of the wanted families.
const error& ErrEmptyAnswer();

// The code when the innermost error is an RCodeError, else 0.
std::uint16_t RCodeFromError(const error& err);

}  // namespace korrin::features::dns

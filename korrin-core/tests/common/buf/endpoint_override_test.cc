#include "common/buf/endpoint_override.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/destination.h"
#include "testutil/buf_util.h"

namespace korrin::common::buf {
namespace {

using testutil::ScriptReader;

std::shared_ptr<const net::Destination> Udp(const char* addr, std::uint16_t port) {
  auto d = std::make_shared<net::Destination>();
  d->Address = net::ParseAddress(addr);
  d->Port = net::Port(port);
  d->Network = net::UDP;
  return d;
}

// One datagram per address given ("" for one without a destination).
MultiBuffer Datagrams(const std::vector<std::string>& addrs) {
  MultiBuffer mb;
  for (const auto& a : addrs) {
    BufferPtr b = testutil::MakeBuffer(10);
    if (!a.empty()) b->UDP = Udp(a.c_str(), 53);
    mb.push_back(std::move(b));
  }
  return mb;
}

std::vector<std::string> AddrsOf(const MultiBuffer& mb) {
  std::vector<std::string> out;
  // A buffer with no destination becomes "", the same marker Datagrams takes, so input and output
  // lists compare directly.
  for (const auto& b : mb) out.push_back(b->UDP ? b->UDP->Address.String() : "");
  return out;
}

// The match sits at both ends with a different address, a missing destination and a domain
// between, so stopping at the first match or at the gap would show.
const std::vector<std::string> kMixed = {"10.0.0.1", "10.0.0.2", "", "example.com", "10.0.0.1"};

TEST(EndpointOverrideReader, RepliesFromTheOriginalTargetComeFromTheNewOne) {
  auto inner = std::make_shared<ScriptReader>();
  inner->Add(Datagrams(kMixed));
  error boom = MakeError("boom");
  // This read delivers data and an error together, and the data must come through with its old
  // address.
  inner->Add(Datagrams({"10.0.0.1"}), boom);
  EndpointOverrideReader r(inner, net::ParseAddress("192.0.2.9"), net::ParseAddress("10.0.0.1"));
  ReadResult ok = r.ReadMultiBuffer();
  EXPECT_EQ(AddrsOf(ok.mb), (std::vector<std::string>{"192.0.2.9", "10.0.0.2", "", "example.com",
                                                       "192.0.2.9"}));
  EXPECT_EQ(ok.mb[0]->UDP->Port, net::Port(53));  // only the address changes
  ReadResult failed = r.ReadMultiBuffer();
  EXPECT_EQ(failed.err, boom);
  EXPECT_EQ(AddrsOf(failed.mb), (std::vector<std::string>{"10.0.0.1"}));  // untouched
}

TEST(EndpointOverrideWriter, TurnsTheNewTargetBack) {
  struct Capture final : buf::Writer {
    error WriteMultiBuffer(MultiBuffer mb) override {
      got = std::move(mb);
      return nullptr;
    }
    MultiBuffer got;
  };
  auto sink = std::make_shared<Capture>();
  EndpointOverrideWriter w(sink, net::ParseAddress("192.0.2.9"), net::ParseAddress("10.0.0.1"));
  // A shared destination is copied, not changed in place.
  MultiBuffer mb = Datagrams({"192.0.2.9", "10.0.0.2", "", "192.0.2.9"});
  // A second reference keeps the first destination alive after the list is moved away, so an edit
  // in place would be seen below.
  auto shared = mb[0]->UDP;
  ASSERT_EQ(w.WriteMultiBuffer(std::move(mb)), nullptr);
  EXPECT_EQ(AddrsOf(sink->got), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "", "10.0.0.1"}));
  EXPECT_EQ(shared->Address.String(), "192.0.2.9");
  // An IPv4 address and a domain of the same text are different kinds.
  EndpointOverrideWriter kinds(sink, net::DomainAddress("192.0.2.9"), net::ParseAddress("10.0.0.1"));
  ASSERT_EQ(kinds.WriteMultiBuffer(Datagrams({"192.0.2.9"})), nullptr);
  EXPECT_EQ(AddrsOf(sink->got), (std::vector<std::string>{"192.0.2.9"}));
}

}  // namespace
}  // namespace korrin::common::buf

/*
 * Pins down how stream configuration becomes what a dial uses: the facts about each domain
 * strategy, the creators looked up by protocol name, the choice among transport entries, and the
 * conversion of a StreamConfig to its in-memory form. One table feeds broken records to that
 * conversion and compares the full error text. The creators registered here outlive the test that
 * adds them, so the tests bind different message types and some types must stay unregistered for
 * the expected errors to appear.
 */
#include "transport/internet/config.h"

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/serial/typed_message.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using testing::EnsureTCPCreator;
namespace serial = common::serial;

// Each row lists what the predicates say of one strategy. USE_IP46, for example, prefers IPv4 only
// and has IPv6 as its fallback, while USE_IP prefers both families at once and so has no fallback.
// AS_IS also reports both families as preferred although it has no strategy, so PreferIP4 and
// PreferIP6 mean something only together with HasStrategy.
TEST(TransportConfig, DomainStrategyFacts) {
  struct Case {
    DomainStrategy s;
    bool has, force, p4, p6, fb, fb4, fb6;
  };
  const Case cases[] = {
      {AS_IS, false, false, true, true, false, false, false},
      {USE_IP, true, false, true, true, false, false, false},
      {USE_IP4, true, false, true, false, false, false, false},
      {USE_IP6, true, false, false, true, false, false, false},
      {USE_IP46, true, false, true, false, true, false, true},
      {USE_IP64, true, false, false, true, true, true, false},
      {FORCE_IP, true, true, true, true, false, false, false},
      {FORCE_IP4, true, true, true, false, false, false, false},
      {FORCE_IP6, true, true, false, true, false, false, false},
      {FORCE_IP46, true, true, true, false, true, false, true},
      {FORCE_IP64, true, true, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DomainStrategy_Name(c.s));
    EXPECT_EQ(HasStrategy(c.s), c.has);
    EXPECT_EQ(ForceIP(c.s), c.force);
    EXPECT_EQ(PreferIP4(c.s), c.p4);
    EXPECT_EQ(PreferIP6(c.s), c.p6);
    EXPECT_EQ(HasFallback(c.s), c.fb);
    EXPECT_EQ(FallbackIP4(c.s), c.fb4);
    EXPECT_EQ(FallbackIP6(c.s), c.fb6);
  }
  // The death test runs the call in a child process and matches its stderr, so the abort does not
  // end the test run.
  EXPECT_DEATH(HasStrategy(static_cast<DomainStrategy>(11)), "out of range");
}

// USE_IP and FORCE_IP take the first family seen as the preferred one and the other as the
// fallback, and keep their use or force part. A domain gives no family to follow, so FORCE_IP
// stays as it is, and strategies such as USE_IP4 do not move for any family.
TEST(TransportConfig, DynamicStrategyFollowsTheFirstFamily) {
  using F = net::AddressFamily;
  EXPECT_EQ(GetDynamicStrategy(USE_IP, net::AddressFamilyIPv4), USE_IP46);
  EXPECT_EQ(GetDynamicStrategy(USE_IP, net::AddressFamilyIPv6), USE_IP64);
  EXPECT_EQ(GetDynamicStrategy(FORCE_IP, net::AddressFamilyIPv4), FORCE_IP46);
  EXPECT_EQ(GetDynamicStrategy(FORCE_IP, net::AddressFamilyIPv6), FORCE_IP64);
  EXPECT_EQ(GetDynamicStrategy(FORCE_IP, net::AddressFamilyDomain), FORCE_IP);
  for (F f : {net::AddressFamilyIPv4, net::AddressFamilyIPv6, net::AddressFamilyDomain}) {
    EXPECT_EQ(GetDynamicStrategy(USE_IP4, f), USE_IP4);
    EXPECT_EQ(GetDynamicStrategy(AS_IS, f), AS_IS);
  }
  EXPECT_FALSE(IsEnabled(SocketConfig::Off));
  EXPECT_TRUE(IsEnabled(SocketConfig::TProxy));
  EXPECT_TRUE(IsEnabled(SocketConfig::Redirect));
}

TEST(TransportConfig, CreatorRegistry) {
  ASSERT_EQ(RegisterProtocolConfigCreator("cfgtest", [] { return std::make_unique<QuicParams>(); }),
            nullptr);
  // The second creator makes a different message type, so the QuicParams found below proves that
  // the refused registration did not replace the first.
  error dup =
      RegisterProtocolConfigCreator("cfgtest", [] { return std::make_unique<SocketConfig>(); });
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Error(), "transport/internet: protocol cfgtest is already registered");
  auto made = CreateTransportConfig("cfgtest");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->GetDescriptor()->full_name(), "korrin.transport.internet.QuicParams");
  auto unknown = CreateTransportConfig("nosuch");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err()->Error(), "transport/internet: unknown transport protocol: nosuch");
}

// Pairs a protocol name with any message, whether or not the message belongs to that protocol. The
// tests use this to store easily recognised values under names of their choice.
TransportConfig Entry(const std::string& name, const google::protobuf::Message& m) {
  TransportConfig t;
  t.set_protocol_name(name);
  *t.mutable_settings() = *serial::ToTypedMessage(&m);
  return t;
}

TEST(TransportConfig, EffectiveTransportSettings) {
  EnsureTCPCreator();
  // The type is asked of the registered creator instead of being spelled out, so the comparison
  // below holds for whichever creator serves "tcp".
  std::string tcp_type = (*CreateTransportConfig("tcp"))->GetDescriptor()->full_name();
  EXPECT_EQ(GetEffectiveProtocol(nullptr), "tcp");

  // The interleave value marks which entry was chosen. The expected 2 is the first exact "tcp"
  // entry; a 1 would mean that "udp" or "TCP" had matched, and a 3 that the last duplicate had
  // won.
  HappyEyeballsConfig udp_he, tcp_he, tcp_second;
  udp_he.set_interleave(1);
  tcp_he.set_interleave(2);
  tcp_second.set_interleave(3);
  StreamConfig c;
  *c.add_transport_settings() = Entry("udp", udp_he);
  *c.add_transport_settings() = Entry("TCP", udp_he);  // names are case-sensitive
  *c.add_transport_settings() = Entry("tcp", tcp_he);
  *c.add_transport_settings() = Entry("tcp", tcp_second);
  auto s = GetEffectiveTransportSettings(&c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(dynamic_cast<const HappyEyeballsConfig&>(**s).interleave(), 2u);

  StreamConfig only_udp;
  *only_udp.add_transport_settings() = Entry("udp", udp_he);
  auto d = GetEffectiveTransportSettings(&only_udp);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->GetDescriptor()->full_name(), tcp_type);
  EXPECT_EQ((*d)->ByteSizeLong(), 0u);  // the defaults, not the udp entry
}

// The converted config does not copy the socket and QUIC settings: it holds pointers into the
// source record that also keep the record alive. A later change to those parts of the record would
// therefore show through the converted config.
TEST(TransportConfig, ConversionSharesTheSourceRecord) {
  EnsureTCPCreator();
  // A null record is valid input and means plain TCP with default protocol settings. Destination,
  // socket, security and mask parts then stay unset, so users of the result have to test them for
  // null.
  auto absent = ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(absent.ok()) << absent.err()->Error();
  EXPECT_EQ((*absent)->ProtocolName, "tcp");
  EXPECT_NE((*absent)->ProtocolSettings, nullptr);
  EXPECT_FALSE((*absent)->Destination);
  EXPECT_EQ((*absent)->SocketSettings, nullptr);
  EXPECT_EQ((*absent)->SecuritySettings, nullptr);
  EXPECT_EQ((*absent)->FinalMask, nullptr);

  auto rec = std::make_shared<StreamConfig>();
  *rec->mutable_address() = net::NewIPOrDomain(net::ParseAddress("192.0.2.7"));
  rec->set_port(8443);
  rec->mutable_socket_settings()->set_interface("eth9");
  rec->mutable_quic_params()->set_congestion("bbr");
  // Two entries of the same security type differ only in brutal_up, so the 1 expected below shows
  // that the first match is used.
  QuicParams first, second;
  first.set_brutal_up(1);
  second.set_brutal_up(2);
  rec->set_security_type("korrin.transport.internet.QuicParams");
  *rec->add_security_settings() = *serial::ToTypedMessage(&first);
  *rec->add_security_settings() = *serial::ToTypedMessage(&second);
  std::weak_ptr<StreamConfig> weak = rec;
  auto m = ToMemoryStreamConfig(rec);
  ASSERT_TRUE(m.ok()) << m.err()->Error();
  // src may be read after rec.reset() only because the converted config now owns the record. The
  // weak pointer is checked before src is dereferenced.
  const StreamConfig* src = rec.get();
  rec.reset();
  EXPECT_FALSE(weak.expired());  // kept alive by the shared parts
  EXPECT_EQ((*m)->Destination->String(), "tcp:192.0.2.7:8443");
  EXPECT_EQ((*m)->SocketSettings.get(), &src->socket_settings());
  EXPECT_EQ((*m)->QuicParams.get(), &src->quic_params());
  EXPECT_EQ((*m)->SecurityType, "korrin.transport.internet.QuicParams");
  EXPECT_EQ(dynamic_cast<const QuicParams&>(*(*m)->SecuritySettings).brutal_up(), 1u);
  // Replacing the result destroys the converted config, the last owner. If the record were still
  // alive after this, something else would be holding it.
  m = error(MakeError("drop"));
  EXPECT_TRUE(weak.expired());
}

// A registered object of the wrong kind for every slot that checks kinds.
struct NotAMask final : common::Object {};
// Passes the check for a TCP mask by its base class but adds no operation, so it gets as far as
// the mask chain and is refused there with a different error.
struct AMask final : common::Object, TCPMask {};

TEST(TransportConfig, BadConfigurationIsRefused) {
  EnsureTCPCreator();
  // A function-local static is initialised once per process, so a repeated run of the test does
  // not register the same types again.
  static bool registered = [] {
    common::Must(common::RegisterConfig<CustomSockopt>(
        [](const Context&, const google::protobuf::Message&) -> Result<common::ObjectPtr> {
          return common::ObjectPtr(std::make_shared<NotAMask>());
        }));
    // TransportConfig serves here only as a message type that yields an AMask. The creators ignore
    // the content of the message, so empty messages are enough to reach the checks on the kind of
    // object.
    common::Must(common::RegisterConfig<TransportConfig>(
        [](const Context&, const google::protobuf::Message&) -> Result<common::ObjectPtr> {
          return common::ObjectPtr(std::make_shared<AMask>());
        }));
    return true;
  }();
  ASSERT_TRUE(registered);

  // The type name is a known one, so the lookup succeeds and the failure has to come from decoding
  // the value.
  serial::TypedMessage garbage;
  garbage.set_type("korrin.transport.internet.HappyEyeballsConfig");
  garbage.set_value("\xff\xff\xff");
  CustomSockopt not_mask;
  TransportConfig a_mask;

  struct Case {
    const char* name;
    std::function<void(StreamConfig&)> edit;
    std::string want;  // the error text
  };
  // Every edit starts from an empty record and breaks one thing. The lambdas that capture by
  // reference use garbage, not_mask and a_mask, which live until the test ends.
  const Case cases[] = {
      {"unknown protocol", [](StreamConfig& c) { c.set_protocol_name("quic9"); },
       "transport/internet: unknown transport protocol: quic9"},
      {"transport settings do not decode",
       [&](StreamConfig& c) {
         // The entry is named "tcp" because that is the effective protocol of a record without a
         // protocol name; under another name it would be passed over.
         auto* t = c.add_transport_settings();
         t->set_protocol_name("tcp");
         *t->mutable_settings() = garbage;
       },
       "common/serial: proto: cannot parse invalid wire-format data for "
       "korrin.transport.internet.HappyEyeballsConfig"},
      {"security type without settings: no clear-text fallback",
       [](StreamConfig& c) { c.set_security_type("korrin.transport.internet.tls.Config"); },
       "transport/internet: security type korrin.transport.internet.tls.Config is set but has no "
       "settings; refusing to connect without it"},
      {"security type names no message",
       [](StreamConfig& c) {
         // The record also gets a settings entry, so that the refusal for missing settings in the
         // case above cannot be the one reported.
         c.set_security_type("no.such.Type");
         QuicParams q;
         *c.add_security_settings() = *serial::ToTypedMessage(&q);
       },
       "common/serial: proto: not found: no.such.Type"},
      {"security settings do not decode",
       [&](StreamConfig& c) {
         c.set_security_type(garbage.type());
         *c.add_security_settings() = garbage;
       },
       "common/serial: proto: cannot parse invalid wire-format data for "
       "korrin.transport.internet.HappyEyeballsConfig"},
      {"mask with no creator",
       [](StreamConfig& c) {
         // Relies on no creator being registered for StreamConfig in this test program; adding one
         // would change the error.
         StreamConfig inner;
         *c.add_tcpmasks() = *serial::ToTypedMessage(&inner);
       },
       "common: korrin.transport.internet.StreamConfig is not registered"},
      {"tcp mask of the wrong kind",
       [&](StreamConfig& c) { *c.add_tcpmasks() = *serial::ToTypedMessage(&not_mask); },
       "transport/internet: korrin.transport.internet.CustomSockopt is not a TCP mask"},
      {"tcp mask given as a udp mask",
       [&](StreamConfig& c) { *c.add_udpmasks() = *serial::ToTypedMessage(&a_mask); },
       "transport/internet: korrin.transport.internet.TransportConfig is not a UDP mask"},
      {"a mask without the chain's operations",
       [&](StreamConfig& c) { *c.add_tcpmasks() = *serial::ToTypedMessage(&a_mask); },
       "transport/internet/finalmask: korrin::transport::internet::(anonymous namespace)::AMask is not a TCP mask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<StreamConfig>();
    c.edit(*rec);
    std::string before = rec->SerializeAsString();
    auto m = ToMemoryStreamConfig(rec);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.err()->Error(), c.want);
    EXPECT_EQ(rec->SerializeAsString(), before);  // the record is left as it was
  }
}

// Hands the connection back unchanged in both directions, since the test looks only at the kind of
// the created object.
struct Auth final : common::Object, ConnectionAuthenticator {
  std::shared_ptr<net::Conn> Client(std::shared_ptr<net::Conn> c) override { return c; }
  std::shared_ptr<net::Conn> Server(std::shared_ptr<net::Conn> c) override { return c; }
};

// Covers the three outcomes of creation: an object of the right kind, a registered object of
// another kind, and a message with no creator. It binds other types than BadConfigurationIsRefused
// does, so the two tests do not depend on their order.
TEST(TransportConfig, ConnectionAuthenticator) {
  static bool registered = [] {
    common::Must(common::RegisterConfig<QuicParams>(
        [](const Context&, const google::protobuf::Message&) -> Result<common::ObjectPtr> {
          return common::ObjectPtr(std::make_shared<Auth>());
        }));
    common::Must(common::RegisterConfig<HappyEyeballsConfig>(
        [](const Context&, const google::protobuf::Message&) -> Result<common::ObjectPtr> {
          return common::ObjectPtr(std::make_shared<NotAMask>());
        }));
    return true;
  }();
  ASSERT_TRUE(registered);
  EXPECT_TRUE(CreateConnectionAuthenticator(QuicParams()).ok());
  auto wrong = CreateConnectionAuthenticator(HappyEyeballsConfig());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err()->Error(), "transport/internet: not a ConnectionAuthenticator");
  // SocketConfig has to stay without a creator for this error to appear.
  auto none = CreateConnectionAuthenticator(SocketConfig());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err()->Error(), "common: korrin.transport.internet.SocketConfig is not registered");
}

}  // namespace
}  // namespace korrin::transport::internet

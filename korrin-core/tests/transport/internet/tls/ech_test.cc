// ECH settings of a TLS configuration: inline lists and key sets, lists
// fetched from the HTTPS record that dnsmasq or unbound serves, the cache in
// front of those lookups, and a handshake of the core's client whose hidden
// name reaches our server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/context/context.h"
#include "ech_keys.h"
#include "loopback.h"
#include "platform/dns/message.h"
#include "platform/tls/server.h"
#include "testutil/dnsmasq_loopback.h"
#include "testutil/log_capture.h"
#include "testutil/unbound_doh.h"
#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tls {
namespace {

namespace ptls = tivane::platform::tls;
namespace pdns = tivane::platform::dns;
namespace pt = tivane::platform::tls::testing;
using ech_internal::EncodeStdBase64;

// The iterator pair copies the array in full, so a zero byte in it would not end the string early.
// Tests compare this value byte for byte with what a failed client setting leaves in the TLS
// configuration.
const std::string kUnusable(std::begin(kUnusableECHConfigList), std::end(kUnusableECHConfigList));

std::string Str(const ptls::Bytes& b) { return std::string(b.begin(), b.end()); }

// Big-endian: 300 becomes 0x01 0x2c. The braces pick the character-list constructor, so the result
// is two bytes long whatever v is; bits above the sixteenth are dropped.
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// HTTPS record data: priority 1, target ".", the given parameters.
std::string HttpsData(const std::vector<std::pair<uint16_t, std::string>>& params) {
  // The root name has no labels, so on the wire it is a single zero byte and the data opens with
  // 00 01 00. The byte is built by count because the literal "\0" would convert to an empty
  // string.
  std::string d = U16(1) + std::string(1, '\0');
  // Each parameter is written as key, length, value, in the order given. Nothing sorts them, so a
  // caller passing several must list the keys in ascending order, as the record format demands.
  for (const auto& [key, value] : params) d += U16(key) + U16(value.size()) + value;
  return d;
}

// Colon-separated digits, the form dnsmasq takes for raw record data: bytes 1, 2 and 255 give
// "01:02:ff". The buffer just fits a colon, two digits and the terminator. The loop variable is
// unsigned because a negative char would be widened with its sign and print more than two digits.
std::string Hex(const std::string& b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : ":%02x", c);
    out += buf;
  }
  return out;
}

// One key set entry of the server setting: key, then config.
std::string KeySetEntry(const ptls::EchKey& k) {
  // Both lengths are two bytes, big-endian. An entry carries no outer length and a set no count,
  // so a key set is plain concatenation and a stray byte at the end reads as the start of another
  // entry.
  return U16(k.private_key.size()) + Str(k.private_key) + U16(k.config.raw.size()) + Str(k.config.raw);
}

// Each row pairs the two ECH settings with a server name and checks the error, the client list and
// the number of server keys. The outputs are checked on failing rows too, because GetTLSConfig
// goes on with them after logging the error.
TEST(ApplyECH, InlineSettingsAndTheirErrors) {
  auto key = pt::MakeEchKey(4, "public.example");
  const std::string list = Str(key.config_list);
  struct Case {
    const char* name;
    std::string server_name, config_list, server_keys;
    // Matched as a substring, so a row can pin just the prefix where the rest of the message comes
    // from a decoder.
    std::string want_error;  // empty: none
    std::string want_list;
    size_t want_keys;
  } cases[] = {
      {"inline list, no lookup", "hidden.example", EncodeStdBase64(list), "", "", list, 0},
      {"invalid Base64", "hidden.example", "not*base64", "",
       "Failed to unmarshal ECHConfigList: ", kUnusable, 0},
      {"Base64 of nothing", "hidden.example", "====", "",
       "Failed to unmarshal ECHConfigList: ", kUnusable, 0},
      {"lookup without a name to query", "192.0.2.1", "udp://127.0.0.1:53", "",
       "needs a server name", kUnusable, 0},
      {"empty name before +", "hidden.example", "+udp://127.0.0.1:53", "", "needs a server name",
       kUnusable, 0},
      {"unparsable udp server", "hidden.example", "udp://[::1", "",
       "Failed to query ECH DNS record for domain: hidden.example at server: udp://[::1", kUnusable,
       0},
      {"server keys", "", "", KeySetEntry(key.key), "", "", 1},
      {"server keys, entry cut short", "", "", KeySetEntry(key.key).substr(0, 40),
       "Failed to unmarshal ECHKeySetList: invalid ECH key set length", "", 0},
      {"server keys, a byte after the last entry", "", "",
       KeySetEntry(key.key) + std::string(1, '\0'),
       "Failed to unmarshal ECHKeySetList: invalid ECH key set length", "", 0},
      {"server keys, config with a byte left over", "", "",
       U16(key.key.private_key.size()) + Str(key.key.private_key) +
           U16(key.key.config.raw.size() + 1) + Str(key.key.config.raw) + std::string(1, '\0'),
       "Failed to unmarshal ECHKeySetList: invalid ECH key set length", "", 0},
      // Bad server keys must not leave the client list unset: the hello
      // would then go out with its real name.
      {"bad server keys beside a client list", "hidden.example", EncodeStdBase64(list),
       KeySetEntry(key.key).substr(0, 40),
       "Failed to unmarshal ECHKeySetList: invalid ECH key set length", list, 0},
      {"bad server keys beside a bad client list", "hidden.example", "not*base64",
       std::string(1, '\x07'), "Failed to unmarshal ECHConfigList: ", kUnusable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each row: a list or key left by the row before would pass for this row's
    // result.
    Config cfg;
    cfg.set_ech_config_list(c.config_list);
    cfg.set_ech_server_keys(c.server_keys);
    TLSConfig out;
    // The name to query is taken from the TLS configuration, not from cfg, which has none in this
    // test. That is why the rows with an address or an empty name fail before a lookup.
    out.ServerName = c.server_name;
    error e = ApplyECH(cfg, out);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so a null e is not
      // dereferenced on success.
      EXPECT_FALSE(e) << e->Error();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->Error().find(c.want_error), std::string::npos) << e->Error();
    }
    // A failed client setting has to leave the unusable list rather than an empty one, since empty
    // means that ECH was not asked for. Rows with server keys alone expect it empty.
    EXPECT_EQ(out.EncryptedClientHelloConfigList, c.want_list);
    // A bad key set yields no keys at all: in the row with a byte after the last entry the first
    // entry is whole, yet the count stays 0.
    EXPECT_EQ(out.EncryptedClientHelloKeys.size(), c.want_keys);
  }
}

// An ECH error does not fail GetTLSConfig. It reaches the log, and the unusable list carries the
// failure on to the client. An address as server name gives nothing to query, so the error arises
// without network access.
TEST(ApplyECH, GetTLSConfigLogsTheErrorAndKeepsTheUnusableList) {
  Config cfg;
  cfg.set_server_name("192.0.2.1");
  cfg.set_ech_config_list("udp://127.0.0.1:53");
  testutil::LogCapture logs;
  auto tc = GetTLSConfig(cfg);
  ASSERT_TRUE(tc.ok());
  EXPECT_EQ((*tc)->EncryptedClientHelloConfigList, kUnusable);
  bool logged = false;
  // One matching line is enough, so further log lines and their order do not matter.
  for (const std::string& l : logs.Lines()) logged |= l.find("needs a server name") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A reply with the given answers for the question about name.
std::vector<uint8_t> Reply(const std::string& name, std::vector<pdns::Resource> answers) {
  // Starting from a query keeps the question section in the reply, as a real server would. The
  // name and the packed message are dereferenced unchecked, so this helper suits only names known
  // to parse.
  pdns::Message m = pdns::MakeQuery(1, *pdns::Name::Parse(name), pdns::Type::kHTTPS);
  m.header.response = true;
  m.answers = std::move(answers);
  return *m.Pack();
}

pdns::Resource Https(const std::string& owner, uint32_t ttl, std::vector<pdns::SVCParam> params) {
  pdns::SVCBData d;
  // Priority 0 would make this an alias record, which is not meant to carry parameters.
  d.priority = 1;
  d.target = *pdns::Name::Parse(".");
  d.params = std::move(params);
  return {{*pdns::Name::Parse(owner), pdns::Type::kHTTPS, pdns::Class::kIN, ttl}, d};
}

// ECHFromReply returns the list together with a TTL. The rows fix which record supplies them: the
// owner must be the name asked for, records without an ech parameter are passed over, and the
// first one left wins along with its own TTL, not the lowest TTL in the reply.
TEST(ECHFromReply, FirstEchParameterOfTheNamesOwnRecord) {
  const std::vector<uint8_t> a{1, 2, 3}, b{4, 5};
  const std::vector<uint8_t> h2{2, 'h', '2'};
  // Models a resolver that followed an alias and appended the target's HTTPS record. The row using
  // it expects that record to be ignored.
  pdns::Resource cname{{*pdns::Name::Parse("hidden.example."), pdns::Type::kCNAME, pdns::Class::kIN, 60},
                       pdns::CNAMEData{*pdns::Name::Parse("cdn.example.")}};
  struct Case {
    const char* name;
    std::vector<pdns::Resource> answers;
    std::string want;  // empty: none found
    uint32_t want_ttl;
  } cases[] = {
      {"one record", {Https("hidden.example.", 60, {{pdns::kSvcAlpn, h2}, {pdns::kSvcEch, a}})}, "\x01\x02\x03", 60},
      {"the record that has it, with its TTL",
       {Https("hidden.example.", 10, {{pdns::kSvcAlpn, h2}}), Https("hidden.example.", 20, {{pdns::kSvcEch, b}})},
       "\x04\x05", 20},
      {"first of two", {Https("hidden.example.", 30, {{pdns::kSvcEch, a}}), Https("hidden.example.", 40, {{pdns::kSvcEch, b}})},
       "\x01\x02\x03", 30},
      // The record of a CNAME target belongs to another name.
      {"other owner", {cname, Https("cdn.example.", 60, {{pdns::kSvcEch, a}})}, "", 0},
      {"no ech parameter", {Https("hidden.example.", 60, {{pdns::kSvcAlpn, h2}})}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ech_internal::ECHFromReply(Reply("hidden.example.", c.answers), "hidden.example.");
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.err()->Error().find("no valid ECH config found in DNS response"), std::string::npos);
      // Rows that find nothing end here, so their want_ttl of 0 is never compared.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(got->first, c.want);
    EXPECT_EQ(got->second, c.want_ttl);
  }
  // Three bytes are less than the twelve of a DNS header, so unpacking fails before an answer can
  // be looked at.
  auto bad = ech_internal::ECHFromReply(std::vector<uint8_t>{0, 1, 2}, "hidden.example.");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err()->Error().find("failed to unpack dns response for ECH: "), std::string::npos);
}

// dnsmasq serving an HTTPS record with an ech parameter for name.
std::unique_ptr<testutil::DnsmasqLoopback> ServeHttps(const std::string& name, const std::string& list, int ttl,
                                                      std::string* why) {
  // Type 65 is HTTPS. For the one-byte list 01 the data reads 00:01:00:00:05:00:01:01: priority,
  // root target, key 5, length 1, value. The result is null, with the reason in why, when dnsmasq
  // cannot be started; the tests skip then.
  return testutil::DnsmasqLoopback::Start(
      why, {"--dns-rr=" + name + ",65," + Hex(HttpsData({{5, list}})), "--local-ttl=" + std::to_string(ttl)});
}

// Counts the logged queries that contain the name. It is a substring match, so a longer name
// ending in this one would count as well; keep the names used with one server distinct.
size_t Asked(const testutil::DnsmasqLoopback& d, const std::string& name) {
  size_t n = 0;
  for (const std::string& q : d.Queries()) n += q.find(name) != std::string::npos;
  return n;
}

// Waits for the background refresh to reach dnsmasq.
size_t AskedEventually(const testutil::DnsmasqLoopback& d, const std::string& name, size_t want) {
  // Polls up to 30 times, 50 ms apart, so it gives up after about 1.5 seconds. It returns the last
  // count instead of failing, which lets the caller's expectation print the number really seen.
  size_t n = 0;
  for (int i = 0; i < 30 && (n = Asked(d, name)) < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return n;
}

// Both rows make the same two calls. With TTL 300 the second is answered from the cache and
// dnsmasq sees one query; with TTL 0 the entry has expired by then, so the old list comes back at
// once and a second query follows. The domains differ because the cache outlives a row.
TEST(ECHQueryRecord, DnsmasqRecordIsCachedForItsTTLThenRefreshedInTheBackground) {
  const std::string list = Str(pt::MakeEchKey(9, "public.example").config_list);
  struct Case {
    const char* name;
    std::string domain;
    int ttl;
    bool second_call_asks;  // stale at once: the second call starts a refresh
  } cases[] = {
      {"TTL 300", "cached.ech.test", 300, false},
      {"TTL 0", "stale.ech.test", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto d = ServeHttps(c.domain, list, c.ttl, &why);
    if (!d) GTEST_SKIP() << why;
    const std::string server = "udp://127.0.0.1:" + std::to_string(d->port());
    auto first = QueryRecord(c.domain, server, nullptr);
    ASSERT_TRUE(first.ok()) << first.err()->Error();
    EXPECT_EQ(*first, list);
    // A first lookup is synchronous, so its query is already logged and no polling is needed.
    EXPECT_EQ(Asked(*d, c.domain), 1u);
    auto second = QueryRecord(c.domain, server, nullptr);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, list);  // the stale list is served while it refreshes
    EXPECT_EQ(AskedEventually(*d, c.domain, c.second_call_asks ? 2 : 1), c.second_call_asks ? 2u : 1u);
  }
}

// The query counts trace the cache: 1 after two calls with a, 2 once b is used, 3 after the
// refresh of a's expired entry. This test waits in real time, which is why its TTL is one second.
TEST(ECHQueryRecord, RefreshAfterTheTTLAndOneEntryPerSocketSettingsRecord) {
  const std::string list = Str(pt::MakeEchKey(2, "public.example").config_list);
  const std::string domain = "refresh.ech.test";
  std::string why;
  auto d = ServeHttps(domain, list, 1, &why);
  if (!d) GTEST_SKIP() << why;
  const std::string server = "udp://127.0.0.1:" + std::to_string(d->port());
  // The entry depends on which record is passed, not on what the record says, so these two must
  // stay separate objects.
  SocketConfig a, b;  // equal content, distinct records
  ASSERT_TRUE(QueryRecord(domain, server, &a).ok());
  ASSERT_TRUE(QueryRecord(domain, server, &a).ok());
  EXPECT_EQ(Asked(*d, domain), 1u);
  ASSERT_TRUE(QueryRecord(domain, server, &b).ok());
  EXPECT_EQ(Asked(*d, domain), 2u) << "two settings records shared a cache entry";
  // Outlasts the TTL by 100 ms. The entry for b has expired too, but an entry is refreshed only
  // when used, so the call below adds one query, not two.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto stale = QueryRecord(domain, server, &a);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, list);
  EXPECT_EQ(AskedEventually(*d, domain, 3), 3u) << "no refresh after the TTL";
  // The refreshed record is fresh again.
  EXPECT_TRUE(QueryRecord(domain, server, &a).ok());
  // The renewed entry lasts one second as well, so nothing slow may be placed between the refresh
  // and this check.
  EXPECT_EQ(Asked(*d, domain), 3u);
}

// The lines are copied once, so both iterators belong to the same snapshot even if more is logged
// meanwhile.
size_t Logged(const testutil::LogCapture& log, const std::string& text) {
  auto lines = log.Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// With a TTL of 60 s the list expires at 60 and may be served stale until 14460, four hours later.
// The calls come at 0, 59, 14459 (stale but served) and twice at 14461 (refused). After the server
// returns, a lookup at 14461 renews the entry until 14521, and the last call at 14520 hits it.
TEST(ECHQueryRecord, ListMoreThanFourHoursStaleIsLookedUpAgainUntilALookupSucceeds) {
  common::clock::FakeClock clock;
  SetECHClock(&clock);
  struct Restore {
    // Runs on every way out, including a skip or a failed assertion. It is declared after the
    // clock and so destroyed before it; otherwise the lookup code would keep a pointer to a dead
    // local.
    ~Restore() { SetECHClock(nullptr); }
  } restore;
  const std::string list = Str(pt::MakeEchKey(4, "public.example").config_list);
  const std::string domain = "old.ech.test";
  std::string why;
  auto d = ServeHttps(domain, list, 60, &why);
  if (!d) GTEST_SKIP() << why;
  const std::string server = "udp://127.0.0.1:" + std::to_string(d->port());
  // Lookups are counted by this log line because dnsmasq cannot record the ones made while it is
  // stopped.
  const std::string lookup =
      "Trying to query ECH config for domain: " + domain + " with ECH server: " + server;
  testutil::LogCapture log;

  ASSERT_TRUE(QueryRecord(domain, server, nullptr).ok());
  clock.Advance(std::chrono::seconds(59));
  auto fresh = QueryRecord(domain, server, nullptr);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, list);
  EXPECT_EQ(Logged(log, "Cache hit for domain: " + domain), 1u);
  EXPECT_EQ(Logged(log, lookup), 1u);

  d->Stop();  // from now on every lookup fails
  // Expired 4 hours less a second ago: still served, refreshed in the background.
  clock.Advance(std::chrono::hours(4));
  auto stale = QueryRecord(domain, server, nullptr);
  ASSERT_TRUE(stale.ok()) << stale.err()->Error();
  EXPECT_EQ(*stale, list);
  // A second later it is too old to serve: each use looks up and fails, and
  // the failed refresh left the entry as it was.
  clock.Advance(std::chrono::seconds(2));
  for (int i = 0; i < 2; ++i) {
    auto gone = QueryRecord(domain, server, nullptr);
    EXPECT_FALSE(gone.ok()) << "a list stale by more than 4 hours was served";
  }
  EXPECT_EQ(Logged(log, lookup), 4u)
      << "the first, the background refresh, then two synchronous lookups";

  ASSERT_TRUE(d->Resume());
  auto back = QueryRecord(domain, server, nullptr);
  ASSERT_TRUE(back.ok()) << back.err()->Error();
  EXPECT_EQ(*back, list);
  // The first lookup and the one after Resume; the three made in between never reached the server.
  EXPECT_EQ(Asked(*d, domain), 2u);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(QueryRecord(domain, server, nullptr).ok());
  // The hits are the calls at 59 s and here. The stale answer is not logged as a hit, so it does
  // not count.
  EXPECT_EQ(Logged(log, "Cache hit for domain: " + domain), 2u)
      << "the new lookup did not renew the entry";
}

// The three rows fail at different stages: the answer holds no usable record, the scheme is not
// one that is handled, or the udp address does not parse. An unhandled scheme shows up as a reply
// that cannot be unpacked, not as an error of its own.
TEST(ECHQueryRecord, LookupFailures) {
  std::string why;
  // The one-byte list only makes the name exist, so that the rows asking for it fail because of
  // their server string.
  auto d = ServeHttps("present.ech.test", "\x01", 60, &why);
  if (!d) GTEST_SKIP() << why;
  const std::string server = "udp://127.0.0.1:" + std::to_string(d->port());
  struct Case {
    const char* name;
    std::string domain, server, want;
  } cases[] = {
      {"no HTTPS record", "absent.ech.test", server, "no valid ECH config found in DNS response"},
      {"server of no known kind", "present.ech.test", "tcp://127.0.0.1:53", "failed to unpack dns response for ECH"},
      {"udp server with a path", "present.ech.test", server + "/x", "failed to parse udp dns server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row's pair of domain and server has been looked up with success before, so a cached list
    // cannot hide the failure.
    auto got = QueryRecord(c.domain, c.server, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err()->Error().find(c.want), std::string::npos) << got.err()->Error();
  }
}

// The h2c scheme is HTTP/2 without TLS, so the lookup involves no certificate check.
TEST(ECHQueryRecord, DnsOverHttpsFromUnbound) {
  const std::string list = Str(pt::MakeEchKey(6, "public.example").config_list);
  pt::TestPki pki;
  // Kept apart from its hex form because the generic record syntax states the length in bytes:
  // eight bytes are announced as 8 although sixteen digits follow.
  const std::string data = HttpsData({{5, list}});
  std::string hex = Hex(data);
  // The generic form takes bare digits, without the colons dnsmasq wants.
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  // Unbound takes the record in the generic form (RFC 3597).
  testutil::UnboundDoH unbound(pki, true,
                               "  local-zone: \"doh.ech.test.\" static\n"
                               "  local-data: \"doh.ech.test. 60 IN TYPE65 \\# " +
                                   std::to_string(data.size()) + " " + hex + "\"\n");
  if (!unbound.ready()) GTEST_SKIP() << "unbound with DNS over HTTPS is not available";
  auto got = QueryRecord("doh.ech.test", "h2c://127.0.0.1:" + std::to_string(unbound.port()) + "/dns-query", nullptr);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(*got, list);
  // Same name, other path. The list fetched above is still fresh, so getting the 404 also shows
  // that the server URL is part of the cache key.
  auto missing = QueryRecord("doh.ech.test", "h2c://127.0.0.1:" + std::to_string(unbound.port()) + "/not-here", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err()->Error().find("query failed with response code:404"), std::string::npos)
      << missing.err()->Error();
}

// Our TLS server with ECH keys on a loopback port, one connection.
struct EchServer {
  // The constructor starts the thread that accepts and serves the connection, so a client can dial
  // as soon as it returns. The certificate callback keeps a reference to pki, which must outlive
  // the server, and the thread holds this, so the object must stay where it was built.
  EchServer(const pt::EchPki& pki, std::vector<ptls::EchKey> keys, ptls::Bytes retry,
            std::vector<std::string> alpn = {"http/1.1"}) {
    auto cfg = std::make_shared<ptls::ServerConfig>();
    cfg->ech_keys = std::move(keys);
    cfg->ech_retry_configs = std::move(retry);
    cfg->alpn = std::move(alpn);
    cfg->select_certificate = [&pki](const ptls::HelloExchange& h) -> ptls::Result<ptls::ServerCertificate> {
      // The hidden name is seen only when the encrypted hello was opened; otherwise the outer
      // hello names the public host and gets its certificate.
      return h.client_hello.server_name == "hidden.example" ? pki.hidden : pki.public_leaf;
    };
    thread = std::jthread([this, cfg] {
      auto t = listener.Accept();
      // Without a connection the thread ends and leaves status and state at their initial values.
      if (!t) return;
      ptls::Server s(*t, cfg);
      status = s.Handshake();
      // Copied out because the server object dies with the thread's function.
      state = s.state();
      if (status.ok()) (void)s.Close();
    });
  }
  pt::LoopbackListener listener;
  ptls::Status status;
  ptls::ServerState state;
  // Declared last so that it is destroyed, and thereby joined, before the listener and the results
  // it uses. Read status and state only after joining.
  std::jthread thread;
};

// A client configuration for the hidden name that trusts only the test CA.
Config TrustingHidden(const pt::EchPki& pki) {
  Config cfg;
  cfg.set_disable_system_root(true);
  cfg.set_server_name("hidden.example");
  Certificate* ca = cfg.add_certificate();
  ca->set_certificate(pki.ca_pem);
  ca->set_usage(Certificate::AUTHORITY_VERIFY);
  return cfg;
}

// The first row fetches the matching list over DNS and must be accepted. The second encrypts to
// another key, so the server falls back to the outer hello and offers its current list for a
// retry.
TEST(ECHHandshake, CoreClientHidesTheNameBehindTheRecordsConfig) {
  pt::EchPki pki("hidden.example", "public.example");
  auto served = pt::MakeEchKey(3, "public.example");
  // Same arguments as the served key but a different one: the refused row depends on the server
  // being unable to open a hello encrypted to it.
  auto stale = pt::MakeEchKey(3, "public.example");
  std::string why;
  auto dns = ServeHttps("hidden.example", Str(served.config_list), 60, &why);
  if (!dns) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string ech_config_list;
    bool accepted;
  } cases[] = {
      {"list from the HTTPS record", "udp://127.0.0.1:" + std::to_string(dns->port()), true},
      {"stale inline list", EncodeStdBase64(Str(stale.config_list)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchServer server(pki, {served.key}, served.config_list);
    Config cfg = TrustingHidden(pki);
    cfg.set_ech_config_list(c.ech_config_list);
    // For the first row the DNS lookup takes place in here, before the server is dialled.
    auto tc = GetTLSConfig(cfg);
    ASSERT_TRUE(tc.ok());
    // The fingerprinted client is needed because the plain one refuses a configuration with ECH.
    auto u = UClient(testing::Dial(server.listener.port()), **tc, *GetFingerprint(""));
    ASSERT_TRUE(u.ok());
    error e = (*u)->HandshakeContext(Context());
    ConnectionState st = (*u)->ConnectionState();
    if (c.accepted) {
      EXPECT_FALSE(e) << e->Error();
      EXPECT_TRUE(st.ECHAccepted);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->Error().find("the server refused the encrypted hello and sent retry configs"), std::string::npos)
          << e->Error();
      // The client does not retry by itself. It fails the handshake and hands the list to its
      // caller, even though the connection never came up.
      EXPECT_EQ(st.ECHRetryConfigList, Str(served.config_list));
    }
    (void)(*u)->Close();
    // The server thread writes state without a lock; joining makes its writes visible here. The
    // client closes first, so the thread is not left waiting on it.
    server.thread.join();
    EXPECT_EQ(server.state.ech_accepted, c.accepted);
    EXPECT_EQ(server.state.server_name, c.accepted ? "hidden.example" : "public.example");
  }
}

// Under ECH the websocket handshake offers "http/1.1" alone, even where
// both protocols are configured and the server would pick h2, and adds no
// ALPN to a preset that has none.
TEST(ECHHandshake, WebsocketHandshakeOffersOnlyHttp11) {
  pt::EchPki pki("hidden.example", "public.example");
  auto served = pt::MakeEchKey(3, "public.example");
  struct Case {
    const char* fingerprint;
    const char* negotiated;
  } cases[] = {{"chrome", "http/1.1"}, {"randomizednoalpn", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    EchServer server(pki, {served.key}, served.config_list, {"h2", "http/1.1"});
    Config cfg = TrustingHidden(pki);
    cfg.add_next_protocol("h2");
    cfg.add_next_protocol("http/1.1");
    // An inline list, so this test needs no dnsmasq and is not skipped without one.
    cfg.set_ech_config_list(EncodeStdBase64(Str(served.config_list)));
    auto tc = GetTLSConfig(cfg);
    ASSERT_TRUE(tc.ok());
    auto u = UClient(testing::Dial(server.listener.port()), **tc, *GetFingerprint(c.fingerprint));
    ASSERT_TRUE(u.ok());
    // The configuration keeps both protocols; it is this call, in place of HandshakeContext, that
    // narrows the offer. The negotiated protocol shows the result, with an empty string meaning
    // that none was agreed.
    error e = (*u)->WebsocketHandshakeContext(Context());
    EXPECT_FALSE(e) << e->Error();
    EXPECT_TRUE((*u)->ConnectionState().ECHAccepted);
    EXPECT_EQ((*u)->NegotiatedProtocol(), c.negotiated);
    (void)(*u)->Close();
    server.thread.join();
    EXPECT_TRUE(server.state.ech_accepted);
  }
}

// The refusal comes from Client itself, before a handshake, so no hello carrying the real name is
// sent. It works because a failed lookup leaves a list that is unusable but not empty.
TEST(ECHHandshake, PlainClientRefusesToGoWithoutECH) {
  Config cfg;
  cfg.set_server_name("192.0.2.1");
  cfg.set_ech_config_list("udp://127.0.0.1:53");  // fails: the list is the unusable one
  auto tc = GetTLSConfig(cfg);
  ASSERT_TRUE(tc.ok());
  auto [a, b] = testing::Pair();
  auto c = Client(a, *tc);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err()->Error().find("encrypted client hello needs a fingerprinted client"), std::string::npos);
}

// libssl would answer every encrypted hello as its outer one: its server
// does not take ECH keys (the listener serves those through ECHServer).
TEST(ECHHandshake, LibsslServerRefusesECHKeys) {
  Config cfg;
  cfg.set_ech_server_keys(KeySetEntry(pt::MakeEchKey(2, "public.example").key));
  auto tc = GetTLSConfig(cfg);
  ASSERT_TRUE(tc.ok());
  // Makes sure the keys were parsed. Had they been dropped, Server would have no reason to refuse
  // and the failure below would mislead.
  ASSERT_EQ((*tc)->EncryptedClientHelloKeys.size(), 1u);
  auto [a, b] = testing::Pair();
  auto s = Server(b, *tc);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(
      s.err()->Error().find("a configuration with ECH keys is served by ECHServer, not libssl"),
      std::string::npos)
      << s.err()->Error();
}

}  // namespace
}  // namespace korrin::transport::internet::tls

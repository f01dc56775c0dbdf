/*
 * Tests how a flow's protocol and domain are found from its first bytes, or from its target when a
 * fake DNS engine is present. A scripted reader moves a fake clock, so read counts and elapsed
 * times are exact and no test sleeps. It sits under a CachedReader, which SniffFlow reads through;
 * afterwards the same reader must give the outbound what was looked at, then the rest of the flow.
 * The last test works on Sniffer directly, to show how its list of sniffers shrinks from one call
 * to the next.
 */
#include "app/dispatcher/sniffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/fake_clock.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/sniff_errors.h"
#include "common/session/session.h"
#include "core/core.h"
#include "features/dns/dns.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"

namespace korrin::app::dispatcher::sniffing {
namespace {

namespace buf = common::buf;
namespace net = common::net;
using std::chrono::milliseconds;

// A flow's reader on the fake clock: each read takes its step's time (cut to
// the timeout, which then gives nothing, as a wrapped socket read does) and
// delivers its bytes as one buffer.
class ScriptedReader final : public buf::TimeoutReader {
 public:
  // One scripted delivery. The field after is the time still to wait, and it shrinks when a read
  // times out before the step is due; err is handed over together with the bytes.
  struct Step {
    milliseconds after;
    std::string bytes;
    error err = nullptr;
    std::shared_ptr<const net::Destination> udp = nullptr;
  };
  ScriptedReader(common::clock::FakeClock& clk, std::vector<Step> steps)
      : clk_(clk), steps_(steps.begin(), steps.end()) {}

  // A read without a limit is played as one of an hour, so it still returns when the script has
  // run out.
  buf::ReadResult ReadMultiBuffer() override { return ReadMultiBufferTimeout(std::chrono::hours(1)); }
  buf::ReadResult ReadMultiBufferTimeout(common::clock::Duration timeout) override {
    ++reads;
    // A client that stays silent: the whole timeout passes and the result has neither bytes nor
    // error.
    if (steps_.empty()) {
      clk_.Advance(timeout);
      return {};
    }
    Step& s = steps_.front();
    // A step due exactly at the timeout is still delivered. One due after 250 ms and read with a
    // limit of 200 ms gives nothing now and keeps 50 ms for the next read.
    if (s.after > timeout) {
      s.after -= std::chrono::duration_cast<milliseconds>(timeout);
      clk_.Advance(timeout);
      return {};
    }
    clk_.Advance(s.after);
    buf::ReadResult r;
    // A step without bytes adds no buffer at all, but it still takes its time and may carry an
    // error.
    if (!s.bytes.empty()) {
      auto b = buf::New();
      b->WriteString(s.bytes);
      b->UDP = s.udp;
      r.mb.push_back(std::move(b));
    }
    r.err = s.err;
    steps_.pop_front();
    return r;
  }
  int reads = 0;

 private:
  common::clock::FakeClock& clk_;
  std::deque<Step> steps_;
};

std::string Text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Puts a TLS record header, with the length high byte first, before the preset's ClientHello, so
// the sniffer sees what a client would send on the wire.
std::string TlsRecord(const char* preset, const std::string& sni) {
  auto hello = tivane::platform::tls::BuildClientHello(*tivane::platform::tls::FindPreset(preset), {sni});
  std::string raw = Text(hello->raw());
  std::string rec = {22, 3, 1, static_cast<char>(raw.size() >> 8), static_cast<char>(raw.size() & 0xff)};
  return rec + raw;
}

// Two limits end the loop. One is the time budget, 200 ms here; the other is the number of
// fruitless attempts, which is why a hello that needs a third read fails after two reads and 6 ms.
TEST(SniffFlowTest, ContentLoopOnTheFakeClock) {
  const std::string pq = TlsRecord("chrome_133", "pq.sniff.example");
  // Makes sure the cuts at 700 and 1400 leave three pieces with bytes in them.
  ASSERT_GT(pq.size(), 1500u);
  const std::size_t cut1 = 700, cut2 = 1400;
  std::string blank_name = TlsRecord("chrome_133", "blank.sniff.example");
  // Five characters replace five, so the length fields inside the hello still hold and the blank
  // in the name is the sole change. If the name were not found, replace would throw.
  blank_name.replace(blank_name.find("blank.sniff"), 5, "bl nk");
  struct Case {
    const char* name;
    net::Network network;
    std::vector<ScriptedReader::Step> steps;
    std::string protocol;  // empty: `want` is the error
    std::string domain;
    error want;
    int reads;
    // Time on the fake clock, the sum of the steps that were read. In the blank-name case four
    // steps of 50 ms use up the 200 ms, so the fifth is not read.
    milliseconds elapsed;
  };
  // The HTTP case also shows that the host comes back in lower case: "Two.Reads.Example" is
  // expected as "two.reads.example".
  const Case cases[] = {
      {"client sends nothing", net::TCP, {}, "", "", ErrSniffTimeout(), 1, milliseconds(200)},
      {"GET then the head", net::TCP,
       {{milliseconds(5), "GET"}, {milliseconds(5), " / HTTP/1.1\r\nHost: Two.Reads.Example\r\n\r\n"}},
       "http1", "two.reads.example", nullptr, 2, milliseconds(10)},
      {"GET then nothing useful", net::TCP,
       {{milliseconds(5), "GET"}, {milliseconds(5), " / HTTP/1.1\r\nAccept: */*\r\n"}}, "", "",
       ErrSniffTimeout(), 2, milliseconds(10)},
      {"post-quantum hello in two reads", net::TCP,
       {{milliseconds(3), pq.substr(0, cut1)}, {milliseconds(3), pq.substr(cut1)}}, "tls",
       "pq.sniff.example", nullptr, 2, milliseconds(6)},
      {"hello that needs a third read", net::TCP,
       {{milliseconds(3), pq.substr(0, cut1)},
        {milliseconds(3), pq.substr(cut1, cut2 - cut1)},
        {milliseconds(3), pq.substr(cut2)}},
       "", "", ErrSniffTimeout(), 2, milliseconds(6)},
      // Need-more-data counts no attempt: reading goes on until the budget is gone.
      {"blank in the name", net::TCP,
       {{milliseconds(50), blank_name}, {milliseconds(50), ""}, {milliseconds(50), ""},
        {milliseconds(50), ""}, {milliseconds(50), ""}},
       "", "", ErrSniffTimeout(), 4, milliseconds(200)},
      {"UDP datagram nobody knows", net::UDP, {{milliseconds(1), std::string(40, 'x')}}, "", "",
       ErrUnknownContent(), 1, milliseconds(1)},
      {"TCP bytes on a UDP flow", net::UDP, {{milliseconds(1), pq}}, "", "", ErrUnknownContent(), 1,
       milliseconds(1)},
      {"read error", net::TCP, {{milliseconds(2), "GE", io::ErrEOF()}}, "", "", io::ErrEOF(), 1,
       milliseconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::clock::FakeClock clk;
    auto flow = std::make_shared<ScriptedReader>(clk, c.steps);
    CachedReader reader(flow);
    const auto start = clk.Now();
    auto r = SniffFlow(Context(), reader, false, c.network, clk);
    // Counts reads that reached the flow itself, beneath the cache.
    EXPECT_EQ(flow->reads, c.reads);
    EXPECT_EQ(clk.Now() - start, c.elapsed);
    if (c.protocol.empty()) {
      // The message is evaluated just when the assertion fails, that is when r holds a result, so
      // reading r-> here is valid. The same goes for r.err() in the other branch.
      ASSERT_FALSE(r.ok()) << r->protocol << " " << r->domain;
      EXPECT_EQ(r.err(), c.want) << r.err()->Error();
    } else {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(r->protocol, c.protocol);
      EXPECT_EQ(r->domain, c.domain);
      // Stays empty while name and protocol come from the same sniffer.
      EXPECT_EQ(r->protocol_for_domain, "");
    }
  }
  EXPECT_EQ(ErrSniffTimeout()->Error(), "app/dispatcher: timeout on sniffing");
  EXPECT_EQ(ErrUnknownContent()->Error(), "app/dispatcher: unknown content");
}

// A failed sniff must not cost the flow any data: the datagram that nobody recognised is still the
// first thing read.
TEST(SniffFlowTest, OutboundGetsExactlyTheCachedBuffersFirst) {
  common::clock::FakeClock clk;
  auto dest = std::make_shared<const net::Destination>(
      net::Destination{net::ParseAddress("192.0.2.9"), net::Port(4000), net::UDP});
  auto flow = std::make_shared<ScriptedReader>(
      clk, std::vector<ScriptedReader::Step>{{milliseconds(1), std::string(30, 'q'), nullptr, dest},
                                             {milliseconds(1), "after"}});
  CachedReader reader(flow);
  auto r = SniffFlow(Context(), reader, false, net::UDP, clk);
  EXPECT_EQ(r.err(), ErrUnknownContent());
  auto first = reader.ReadMultiBuffer();
  ASSERT_EQ(first.mb.size(), 1u);
  EXPECT_EQ(first.mb.String(), std::string(30, 'q'));
  // The datagram's own destination has to survive the cache too, or the outbound could not tell
  // where to send it.
  ASSERT_TRUE(first.mb[0]->UDP);
  EXPECT_EQ(*first.mb[0]->UDP, *dest);
  // The cached buffer is handed out alone; the next read goes on to the flow.
  EXPECT_EQ(reader.ReadMultiBuffer().mb.String(), "after");
}

TEST(SniffFlowTest, MetadataOnlyReadsNothing) {
  common::clock::FakeClock clk;
  auto flow = std::make_shared<ScriptedReader>(
      clk, std::vector<ScriptedReader::Step>{{milliseconds(1), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"}});
  CachedReader reader(flow);
  auto r = SniffFlow(Context(), reader, true, net::TCP, clk);
  EXPECT_EQ(r.err(), common::ErrNotEnoughInfo());  // no metadata sniffer without fake DNS
  EXPECT_EQ(flow->reads, 0);
  // Nothing was cached, so this read passes through to the flow and finds its bytes untouched.
  EXPECT_EQ(reader.ReadMultiBuffer().mb.String(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
}

TEST(SniffFlowTest, EndedContextEndsTheStep) {
  common::clock::FakeClock clk;
  auto flow = std::make_shared<ScriptedReader>(clk, std::vector<ScriptedReader::Step>{});
  CachedReader reader(flow);
  auto [ctx, cancel] = common::context::WithCancel(Context());
  // Cancelled before the start, so the context is checked ahead of the first read. With the script
  // empty, a read would have used up the budget and given the timeout error instead.
  cancel();
  auto r = SniffFlow(ctx, reader, false, net::TCP, clk);
  EXPECT_EQ(r.err(), common::context::Canceled());
  EXPECT_EQ(flow->reads, 0);
}

// Hands out names for addresses of 198.18.0.0/15, as a fake DNS engine would.
class FakeEngine final : public features::dns::FakeDNSEngine {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // One address has a name; for others the empty string means "not known".
  std::string GetDomainFromFakeDNS(const net::Address& ip) override {
    return ip.String() == "198.18.0.7" ? "fake.sniff.example" : "";
  }
  std::vector<net::Address> GetFakeIPForDomain(const std::string&) override { return {}; }
};

TEST(SniffFlowTest, FakeDnsNamesTheTargetFromMetadata) {
  // The engine is a feature of a core instance, and NewSniffer finds it through the context that
  // ToContext builds.
  auto inst = core::Instance::NewWithContext(Context(), core::Config());
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  ASSERT_FALSE((*inst)->AddFeature(std::make_shared<FakeEngine>()));
  // The fake DNS sniffer works from the outbound's target in the context and not from the flow's
  // bytes, so each case needs a context with its own target.
  auto flow_ctx = [&](const char* target) {
    auto out = std::make_shared<common::session::Outbound>();
    out->Target = net::Destination{net::ParseAddress(target), net::Port(443), net::TCP};
    return common::session::ContextWithOutbounds(core::ToContext(Context(), *inst), {out});
  };
  EXPECT_EQ(NewSniffer(flow_ctx("198.18.0.7")).size(), 6u);
  EXPECT_EQ(NewSniffer(Context()).size(), 5u);  // no engine, no fake DNS sniffer

  struct Case {
    const char* name;
    const char* target;
    bool metadata_only;
    std::string protocol, domain, protocol_for_domain;
  };
  const std::string hello = TlsRecord("firefox_120", "content.sniff.example");
  // When both sources answer, the engine gives the domain and the bytes give the protocol;
  // protocol_for_domain then records that the domain came from "fakedns". An address without a
  // name leaves both to the TLS hello.
  const Case cases[] = {
      {"metadata only", "198.18.0.7", true, "fakedns", "fake.sniff.example", ""},
      {"name from the engine, protocol from the bytes", "198.18.0.7", false, "tls",
       "fake.sniff.example", "fakedns"},
      {"address the engine does not know", "192.0.2.1", false, "tls", "content.sniff.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::clock::FakeClock clk;
    auto flow = std::make_shared<ScriptedReader>(
        clk, std::vector<ScriptedReader::Step>{{milliseconds(1), hello}});
    CachedReader reader(flow);
    auto r = SniffFlow(flow_ctx(c.target), reader, c.metadata_only, net::TCP, clk);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->protocol, c.protocol);
    EXPECT_EQ(r->domain, c.domain);
    EXPECT_EQ(r->protocol_for_domain, c.protocol_for_domain);
  }
}

// A sniffer that needs more data stays in the list, one that returns a different error is dropped.
// The lambdas count through references, so the copies held by the Sniffer share one counter.
TEST(SnifferTest, NarrowsToWhatCanStillMatch) {
  int calls_a = 0, calls_b = 0;
  auto no_clue = [&calls_a](const Context&, std::span<const std::uint8_t>) -> Result<SniffResult> {
    ++calls_a;
    return common::ErrNotEnoughInfo();
  };
  auto refuse = [&calls_b](const Context&, std::span<const std::uint8_t>) -> Result<SniffResult> {
    ++calls_b;
    return common::errors::New("nope");
  };
  Sniffer s({{no_clue, false, net::TCP}, {refuse, false, net::TCP}, {refuse, false, net::UDP}});
  std::uint8_t byte = 1;
  // One undecided sniffer is enough to make the whole answer "not enough info", whatever the
  // others said.
  EXPECT_EQ(s.Sniff(Context(), {&byte, 1}, net::TCP).err(), common::ErrNotEnoughInfo());
  // Three became one: the TCP sniffer that refused is gone, and so is the UDP one, which cannot
  // match on a TCP flow.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.Sniff(Context(), {&byte, 1}, net::TCP).err(), common::ErrNotEnoughInfo());
  EXPECT_EQ(calls_a, 2);
  EXPECT_EQ(calls_b, 1);  // dropped after refusing, and the UDP one never asked
  // Uses refuse again and so raises calls_b, which is why the counts are checked before this
  // point.
  Sniffer none({{refuse, false, net::TCP}});
  EXPECT_EQ(none.Sniff(Context(), {&byte, 1}, net::TCP).err(), ErrUnknownContent());
  EXPECT_EQ(none.size(), 1u);  // the list stays as it was
}

}  // namespace
}  // namespace korrin::app::dispatcher::sniffing

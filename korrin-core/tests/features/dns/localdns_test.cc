/*
 * Tests the DNS client that answers from the system's own lookup: which network it picks for a
 * name server, how controllers and the skip check can stop a dial, and how lookups end at a
 * deadline. Most tests need no server: they give a resolv.conf path of /nonexistent and see
 * through Recorder which controllers ran. The LocalDNSRoot tests bring up a dnsmasq network, write
 * a resolv.conf that names it, and look names up from the client side. Options takes the path, the
 * source of the controllers and the skip check, in that order.
 */
#include "features/dns/localdns/client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "testutil/dnsmasq_peer.h"
#include "testutil/log_capture.h"
#include "transport/internet/dns_skip_list.h"
#include "transport/internet/system_dialer.h"

namespace korrin::features::dns::localdns {
namespace {

namespace fs = std::filesystem;
using transport::internet::RawConn;

// Results are compared as text and in order; an IPv6 address prints in brackets, such as
// [2001:db8::8].
std::vector<std::string> Texts(const std::vector<common::net::Address>& ips) {
  std::vector<std::string> out;
  for (const auto& a : ips) out.push_back(a.String());
  return out;
}

// Controllers that record what they were called with, and may fail.
struct Recorder {
  // The closure keeps a pointer to this Recorder, so the Recorder must outlive any client that may
  // still call it. The tests declare it before the client, so it is destroyed after.
  transport::internet::DialerController Make(std::string name, bool fail) {
    return [this, name, fail](std::string_view network, std::string_view address, RawConn&) -> error {
      std::lock_guard lock(mu);
      calls.push_back(name + " " + std::string(network) + " " + std::string(address));
      return fail ? MakeError(name + " refused") : nullptr;
    };
  }
  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so a test can compare it while a lookup on another
    // thread still appends.
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Builds a controller source that hands out the same immutable list on each call. The list is
// shared, so a dial can go on using it independently of the closure.
std::function<std::shared_ptr<const Controllers>()> Fixed(Controllers c) {
  auto list = std::make_shared<const Controllers>(std::move(c));
  return [list] { return list; };
}

TEST(LocalDNS, NameServerNetwork) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  };
  for (const Case& c : {
           Case{"udp", "[::ffff:192.0.2.1]:53", "udp4"},
           Case{"udp", "192.0.2.1:53", "udp4"},
           Case{"udp", "ns.example:53", "udp"},
           Case{"tcp", "[2001:db8::1]:53", "tcp6"},
           Case{"udp", "192.0.2.1", "udp"},  // no port
           Case{"udp4", "[2001:db8::1]:53", "udp4"},
           Case{"ip", "192.0.2.1:53", "ip"},
       }) {
    EXPECT_EQ(NameServerNetwork(c.network, c.address), c.want) << c.network << " " << c.address;
  }
}

TEST(LocalDNS, ControllersAllRunAndTheirFailuresCombine) {
  testutil::LogCapture logs;
  Recorder rec;
  // A success sits between two failures: a's failure must not keep b and c from running, and b's
  // success must not hide the errors of the other two.
  Client c(Options{"/nonexistent", Fixed({rec.Make("a", true), rec.Make("b", false),
                                           rec.Make("c", true)}),
                   {}});
  Result<int> fd = c.DialNameServer("udp", "127.0.0.1:53");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.err()->Error(), "multierr: a refused | c refused | ");
  // The controllers see the narrowed network: the test dials udp, and each one records udp4.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"a udp4 127.0.0.1:53", "b udp4 127.0.0.1:53",
                                                   "c udp4 127.0.0.1:53"}));
  // The same failure is logged with the package prefix in front, while the error handed to the
  // caller is the bare combined one.
  std::vector<std::string> want = {
      "[Info] features/dns/localdns: failed to apply external controller > multierr: a refused | "
      "c refused | "};
  EXPECT_EQ(logs.Lines(), want);

  Client ok(Options{"/nonexistent", Fixed({rec.Make("d", false)}), {}});
  // Nothing has to listen on the port: connecting a datagram socket sends no packet. The
  // descriptor that comes back is the caller's to close.
  Result<int> sock = ok.DialNameServer("udp4", "127.0.0.1:53");
  ASSERT_TRUE(sock.ok()) << sock.err()->Error();
  ::close(*sock);
}

TEST(LocalDNS, SkippedServerIsNeverDialed) {
  Recorder rec;
  Client c(Options{"/nonexistent", Fixed({rec.Make("a", false)}),
                   [](std::string_view a) { return a == "192.0.2.53:53"; }});
  Result<int> fd = c.DialNameServer("udp", "192.0.2.53:53");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.err()->Error(), "features/dns/localdns: skipped DNS server 192.0.2.53:53");
  // An empty record proves the order: the skip check decides before any controller runs.
  EXPECT_TRUE(rec.Calls().empty());

  // Given the dial path's check, its published list decides.
  std::uint8_t loopback[] = {127, 0, 0, 1};
  transport::internet::PublishSkippedDNSServers({{common::net::IPAddress(loopback), ""}});
  Client dflt(Options{"/nonexistent", Fixed({rec.Make("b", false)}),
                      transport::internet::IsSkippedDNSServer});
  Result<int> listed = dflt.DialNameServer("udp", "[::ffff:127.0.0.1]:53");
  // The published list is shared by the whole process. It is emptied before the assertions,
  // because a failing ASSERT returns at once and would leave loopback skipped for later tests.
  transport::internet::PublishSkippedDNSServers({});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.err()->Error(), "features/dns/localdns: skipped DNS server [::ffff:127.0.0.1]:53");
  EXPECT_TRUE(rec.Calls().empty());
}

TEST(LocalDNS, WithoutControllersTheSystemLookupAnswers) {
  Client c(Options{"/nonexistent", Fixed({}), {}});
  // An address literal resolves without a name server, so the missing resolv.conf does not matter.
  // The first flag of the option asks for IPv4 and the second for IPv6.
  LookupResult v4 = c.LookupIP("127.0.0.1", {true, false, false});
  ASSERT_EQ(v4.err, nullptr) << v4.err->Error();
  EXPECT_EQ(Texts(v4.ips), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(v4.ttl, kTTLSeconds);
  // Families filter the answer; nothing left is the shared empty answer.
  struct Case {
    IPOption option;
    const char* name;
  };
  // Each row filters out the only address: IPv6 alone for an IPv4 literal, neither family, and
  // IPv4 alone for ::1.
  for (const Case& k : {Case{{false, true, false}, "127.0.0.1"}, Case{{false, false, true}, "127.0.0.1"},
                        Case{{true, false, false}, "::1"}}) {
    EXPECT_EQ(c.LookupIP(k.name, k.option).err, ErrEmptyAnswer()) << k.name;
  }
  // The .invalid domain is reserved and never resolves. The reason given depends on the machine's
  // resolver, so only the part naming the lookup is checked.
  LookupResult bad = c.LookupIP("name.invalid", {true, true, false});
  ASSERT_NE(bad.err, nullptr);
  EXPECT_NE(bad.err->Error().find("lookup name.invalid"), std::string::npos) << bad.err->Error();
}

class LocalDNSRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dns_ = testutil::DnsmasqNet::Make(&why);
    if (!dns_) GTEST_SKIP() << why;
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    conf_ = fs::temp_directory_path() / ("udpdns-resolv-" + std::to_string(getpid()));
    std::ofstream(conf_) << testutil::DnsmasqNet::ResolvConf();
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped; the path is then still empty and there is no file to
    // remove.
    if (!conf_.empty()) fs::remove(conf_);
  }
  // Lookups from the client namespace, where the server is reachable.
  LookupResult Lookup(Client& c, const std::string& name, IPOption o) {
    return dns_->net().InClient([&] { return c.LookupIP(name, o); });
  }

  std::unique_ptr<testutil::DnsmasqNet> dns_;
  fs::path conf_;
};

TEST_F(LocalDNSRoot, AnswersComeFromTheConfiguredServer) {
  Recorder rec;
  Client c(Options{conf_.string(), Fixed({rec.Make("watch", false)}), {}});
  LookupResult both = Lookup(c, "host.example.test", {true, true, false});
  ASSERT_EQ(both.err, nullptr) << both.err->Error();
  EXPECT_EQ(Texts(both.ips), (std::vector<std::string>{"192.0.2.8", "[2001:db8::8]"}));
  EXPECT_EQ(both.ttl, kTTLSeconds);
  LookupResult v6 = Lookup(c, "host.example.test", {false, true, false});
  EXPECT_EQ(Texts(v6.ips), std::vector<std::string>{"[2001:db8::8]"});
  std::string server = std::string(testutil::DnsmasqNet::kServer) + ":53";
  ASSERT_FALSE(rec.Calls().empty());
  // Only the first call is checked, since how many queries follow is up to the resolver. Its
  // address shows that the server was taken from the file SetUp wrote.
  EXPECT_EQ(rec.Calls().front(), "watch udp4 " + server);

  LookupResult nx = Lookup(c, "nx.test", {true, true, false});
  ASSERT_NE(nx.err, nullptr);
  EXPECT_NE(nx.err->Error().find("no such host"), std::string::npos) << nx.err->Error();
}

TEST_F(LocalDNSRoot, ControllerFailureFailsTheLookup) {
  testutil::LogCapture logs;
  Recorder rec;
  Client c(Options{conf_.string(), Fixed({rec.Make("bind", true), rec.Make("mark", true)}), {}});
  LookupResult r = Lookup(c, "host.example.test", {true, true, false});
  ASSERT_NE(r.err, nullptr);
  // The caller gets the controllers' combined error itself, not a general message about the host,
  // so the cause of the failure stays visible.
  EXPECT_EQ(r.err->Error(), "multierr: bind refused | mark refused | ");
  EXPECT_TRUE(r.ips.empty());
}

}  // namespace
}  // namespace korrin::features::dns::localdns

namespace korrin::features::dns::localdns {
namespace {

// A resolver that hangs (here: a controller that holds the name-server
// socket) does not hold the caller past its deadline, and lookups left
// running behind their callers are bounded.
TEST(LocalDNS, LookupEndsAtTheCallersDeadline) {
  // This state lives outside the inner block that holds the client, because the client's
  // destructor joins lookups whose controller still uses it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int entered = 0;  // lookups that hold a slot: each dials once before the hold
  // Blocks inside the dial until released, then fails, so a held lookup ends without asking any
  // server.
  Controller hold = [&](std::string_view, std::string_view, common::net::RawConn&) -> error {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return MakeError("released");
  };
  auto release = [&] {
    {
      // The flag changes under the mutex; otherwise a waiter could test it, miss the notification
      // and sleep on.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  {
    Client c(Options{"/nonexistent", Fixed({hold}), {}});
    auto [ctx, cancel] = common::context::WithTimeout(Context(), std::chrono::milliseconds(200));
    LookupResult r = c.LookupIP(ctx, "host.example.test", {true, true, false});
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.err->Error(), "context deadline exceeded");
    cancel();
    // The abandoned lookup keeps its slot; fill the rest with callers that
    // wait until every slot is taken (a short deadline could pass before a
    // loaded machine lets the caller claim one).
    std::vector<common::context::CancelFunc> stops;
    std::vector<std::thread> fillers;
    // Counting starts at 1 because the abandoned lookup above already holds one slot, which leaves
    // kMaxLookupsInFlight - 1 to fill.
    for (int i = 1; i < kMaxLookupsInFlight; ++i) {
      auto [fill_ctx, stop] = common::context::WithCancel(Context());
      stops.push_back(stop);
      // Each thread copies its context, since the loop's own variable is gone before the thread is
      // done with it.
      fillers.emplace_back([&c, fill_ctx = fill_ctx] {
        (void)c.LookupIP(fill_ctx, "host.example.test", {true, true, false});
      });
    }
    bool all_taken;
    {
      std::unique_lock lock(mu);
      // The wait is bounded, so a slot that is never taken fails the test instead of hanging it.
      all_taken = cv.wait_for(lock, std::chrono::seconds(10),
                              [&] { return entered == kMaxLookupsInFlight; });
    }
    LookupResult refused;
    // Asked only when every slot is taken; with one free, this call would be held as well and end
    // at its five-second deadline with another error.
    if (all_taken) {
      auto [ctx2, cancel2] = common::context::WithTimeout(Context(), std::chrono::seconds(5));
      refused = c.LookupIP(ctx2, "host.example.test", {true, true, false});
      cancel2();
    }
    // Order matters here. Cancelling lets the filler calls return although their lookups are still
    // held, so the joins finish. The assertions come after that, because leaving the block with
    // unjoined threads would terminate the process.
    for (auto& stop : stops) stop();
    for (auto& t : fillers) t.join();
    release();  // the client's destructor joins the lookups left behind
    EXPECT_TRUE(all_taken) << entered << " slots taken";
    ASSERT_NE(refused.err, nullptr);
    EXPECT_EQ(refused.err->Error(), "features/dns/localdns: too many system lookups in flight");
  }
}

}  // namespace
}  // namespace korrin::features::dns::localdns

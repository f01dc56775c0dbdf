/*
 * Checks the path from tunnel byte counters to displayed speeds: the rate between two readings,
 * its text, the bounded history behind the graph, and the sampler that feeds it. The sampler runs
 * on a virtual loop with a fake tunnel, so its intervals and rates are exact. The last test reads
 * real interfaces in network namespaces and compares the rates with iperf3 and the kernel's own
 * counters. It is skipped without root or iperf3.
 */
#include "TivaneKit/speed_sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "TivaneKit/process_runner.h"

namespace tivane::kit {
namespace {

using R = Speed::Rate;
using Rd = Speed::Reading;

// A rate needs two readings at least half a second apart with a finite time that moves forward. It
// is in whole bytes per second, cut and not rounded: 10 bytes in 3 s give 3.
TEST(Speed, BetweenTwoReadings) {
  struct Case {
    const char* name;
    std::optional<Rd> prev;
    Rd cur;
    // Without a value, a counter that went down is not explained as a wrap and gives no rate.
    std::optional<uint64_t> wrap;
    std::optional<R> want;
  };
  // The wrap row works out as 4294967296 - 4294967000 + 200 = 496 bytes in one second. A fall from
  // 1000 to 200 would mean a jump of over four billion bytes, so it counts as a reset and gives no
  // rate. A previous value above the wrap cannot have wrapped either.
  const uint64_t w = Speed::kCounterWrap;
  const Case cases[] = {
      {"no previous", std::nullopt, {10, 10, 1}, w, std::nullopt},
      {"0.4 s apart", Rd{0, 0, 1}, {100, 100, 1.4}, w, std::nullopt},
      {"0.5 s apart", Rd{0, 0, 1}, {100, 50, 1.5}, w, R{200, 100}},
      {"NaN time", Rd{0, 0, NAN}, {100, 100, 2}, w, std::nullopt},
      {"clock back", Rd{0, 0, 5}, {100, 100, 2}, w, std::nullopt},
      {"wrap", Rd{4294967000, 0, 0}, {200, 0, 1}, w, R{496, 0}},
      {"reset", Rd{1000, 0, 0}, {200, 0, 1}, w, std::nullopt},
      {"backwards without wrap", Rd{4294967000, 0, 0}, {200, 0, 1}, std::nullopt, std::nullopt},
      {"wrap not above previous", Rd{0, 5000000000, 0}, {0, 10, 1}, w, std::nullopt},
      {"sent wraps too", Rd{5, 4294967295, 0}, {5, 1, 2}, w, R{0, 1}},
      {"a fraction is cut", Rd{0, 0, 0}, {10, 10, 3}, w, R{3, 3}},
      // Too large for 64 bits: clamped, never undefined.
      {"impossible jump",
       Rd{0, 0, 0},
       {std::numeric_limits<uint64_t>::max(), 0, 0.5},
       w,
       R{std::numeric_limits<int64_t>::max(), 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Speed::between(c.prev, c.cur, c.wrap), c.want) << c.name;
}

TEST(Speed, RateTextsInBothLocales) {
  // Units step by 1000 and the unit is chosen before rounding, so 999999 shows as 1000 KB/s and
  // not 1 MB/s. Ties go to the even digit and a trailing zero is dropped: 12.05 gives 12, while
  // 12.15 gives 12.2. GB is the largest unit used, and negative rates show as zero.
  const std::tuple<int64_t, const char*, const char*> cases[] = {
      {999, "999 B/s", "999 B/s"},
      {1000, "1 KB/s", "1 KB/s"},
      {1500, "1.5 KB/s", "1,5 KB/s"},
      {999999, "1000 KB/s", "1000 KB/s"},
      {1234567890, "1.23 GB/s", "1,23 GB/s"},
      {-5, "0 B/s", "0 B/s"},
      {12050000, "12 MB/s", "12 MB/s"},
      {12150000, "12.2 MB/s", "12,2 MB/s"},
      {5000000000000, "5000 GB/s", "5000 GB/s"},
  };
  for (const auto& [v, en, id] : cases) {
    EXPECT_EQ(Speed::rate(v, "en_US"), en) << v;
    EXPECT_EQ(Speed::rate(v, "id_ID"), id) << v;
  }
  EXPECT_EQ(Speed::line(1500, 200, "en_US"), "\u2193 1.5 KB/s \u00b7 \u2191 200 B/s");
  EXPECT_EQ(Speed::spoken(1500, 200, std::string("en")),
            "Download speed 1.5 KB/s, upload speed 200 B/s");
  EXPECT_EQ(Speed::spoken(1500, 200, std::string("id")),
            "Kecepatan unduh 1,5 KB/s, kecepatan unggah 200 B/s");
}

TEST(SpeedHistory, CapacityScaleAndPoints) {
  SpeedHistory h;
  // One more than fits: the oldest entry, 0, is pushed out and 1 becomes the front. Building from
  // a longer list keeps the newest 60 in the same way, so 100 entries start at 40.
  for (int i = 0; i < 61; ++i) h.append({i, 0});
  EXPECT_EQ(h.rates.size(), 60u);
  EXPECT_EQ(h.rates.front().down, 1);
  std::vector<R> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[static_cast<size_t>(i)] = {i, i};
  EXPECT_EQ(SpeedHistory(hundred).rates.front().down, 40);

  // The scale has a floor of 50000, so a small rate does not fill the graph: 25000 is drawn at
  // half height.
  EXPECT_EQ(SpeedHistory{}.scale(), 50000);
  EXPECT_TRUE(SpeedHistory{}.points().empty());
  // A single sample becomes two points, so that it draws as a flat line. The negative upload is
  // drawn at zero.
  SpeedHistory one({{25000, -3}});
  EXPECT_EQ(one.points(), (std::vector<SpeedHistory::Point>{{0, 0.5, 0}, {1, 0.5, 0}}));
  SpeedHistory three({{100000, 0}, {50000, 200000}, {0, 0}});
  // Both directions share one scale, taken from the larger peak, so a download of 50000 against
  // 200000 is drawn at 0.25.
  EXPECT_EQ(three.scale(), 200000);
  EXPECT_EQ(three.points(),
            (std::vector<SpeedHistory::Point>{{0, 0.5, 0}, {0.5, 0.25, 1}, {1, 0, 0}}));
  EXPECT_EQ(three.latest(), (R{0, 0}));
}

// Stands in for the system counters. The reader holds this object's address, so the tunnel must
// outlive the sampler that uses it.
struct FakeTunnel {
  std::string name = "utun3";
  uint64_t rx = 0, tx = 0;
  bool up = true;
  std::vector<std::optional<std::string>> asked;
  SpeedSampler::Reader reader() {
    return [this](const std::optional<std::string>& preferred)
               -> std::optional<TunnelCounters::Snapshot> {
      // Noted before the check of up, so a read that finds no tunnel still counts as a sample
      // taken.
      asked.push_back(preferred);
      if (!up) return std::nullopt;
      return TunnelCounters::Snapshot{name, rx, tx};
    };
  }
};

TEST(SpeedSampler, SamplesOnTheLoopUntilStopped) {
  platform::async::VirtualLoop loop(100);
  FakeTunnel t;
  // The sampler takes its time from the loop itself, so readings are exactly one second apart and
  // each rate equals the bytes added.
  auto s = std::make_unique<SpeedSampler>(loop, 1, t.reader(), [&] { return loop.now(); });
  int changes = 0;
  s->onChange = [&] { ++changes; };
  s->start([] { return std::optional<std::string>("utun3"); });
  s->start([] { return std::optional<std::string>("other"); });  // already running: ignored
  EXPECT_TRUE(s->isRunning());
  // Runs what is ready without moving the time. This first reading has nothing to be compared
  // with, so it adds no rate.
  loop.runFor(0);
  ASSERT_EQ(t.asked.size(), 1u) << "the first sample is taken at once";
  for (int i = 0; i < 3; ++i) {
    t.rx += 2000;
    t.tx += 100;
    loop.runFor(1);
  }
  EXPECT_EQ(s->history().rates, (std::vector<R>{{2000, 100}, {2000, 100}, {2000, 100}}));
  EXPECT_EQ(t.asked.back(), "utun3");

  t.name = "utun4";  // a new interface starts a new series
  loop.runFor(1);
  EXPECT_TRUE(s->history().rates.empty());
  t.rx += 500;
  loop.runFor(1);
  EXPECT_EQ(s->history().rates, (std::vector<R>{{500, 0}}));

  t.up = false;  // no counters: the history stays, the last reading goes
  loop.runFor(1);
  t.up = true;
  // These bytes must not appear as a spike: the reading before the gap is gone, so this one only
  // starts a new comparison.
  t.rx += 999999;
  loop.runFor(1);
  EXPECT_EQ(s->history().rates.size(), 1u);
  int before = changes;
  s->stop();
  EXPECT_FALSE(s->isRunning());
  EXPECT_TRUE(s->history().rates.empty());
  EXPECT_EQ(changes, before + 1);
  s->stop();
  EXPECT_EQ(changes, before + 1) << "an empty history is not published again";
  size_t asked = t.asked.size();
  loop.runFor(5);
  EXPECT_EQ(t.asked.size(), asked);

  // Dropping a running sampler ends its loop at the next turn.
  s->start([] { return std::nullopt; });
  loop.runFor(0);
  // The loop outlives the sampler here, so a pending turn must end without taking another reading.
  s.reset();
  asked = t.asked.size();
  loop.runFor(5);
  EXPECT_EQ(t.asked.size(), asked);

  auto p = SpeedSampler::preview(loop, {{1, 2}});
  // A preview holds fixed rates: starting it does nothing, and stopping it does not clear them.
  p->start([] { return std::nullopt; });
  EXPECT_FALSE(p->isRunning());
  p->stop();
  EXPECT_EQ(p->history().rates, (std::vector<R>{{1, 2}}));
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A veth pair whose near end is utun0 with the tunnel's address, in a
// namespace of this test; iperf3 pushes traffic across it.
TEST(SpeedSamplerRoot, CountersAgreeWithIperf3AndSysfs) {
  if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0)
    GTEST_SKIP() << "needs root and iperf3";
  std::string a = "tivane-speed-a-" + std::to_string(getpid());
  std::string b = "tivane-speed-b-" + std::to_string(getpid());
  // Keeps the original network namespace open and returns to it on destruction, which also happens
  // when an ASSERT leaves the test early. It must therefore be built before the switch further
  // down.
  struct Cleanup {
    std::string a, b;
    int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ~Cleanup() {
      setns(original, CLONE_NEWNET);
      close(original);
      sh("ip netns del " + a + " 2>/dev/null");
      sh("ip netns del " + b + " 2>/dev/null");
    }
  } cleanup{a, b};
  ASSERT_TRUE(sh("ip netns add " + a) && sh("ip netns add " + b));
  ASSERT_TRUE(sh("ip -n " + a + " link add utun0 type veth peer name peer0 netns " + b));
  ASSERT_TRUE(
      sh("ip -n " + a + " addr add 172.19.0.2/24 dev utun0 && ip -n " + a + " link set utun0 up"));
  ASSERT_TRUE(sh("ip -n " + a + " link add utun1 type veth peer name peer1 netns " + b +
                 " && ip -n " + a + " link set utun1 up"));
  ASSERT_TRUE(
      sh("ip -n " + b + " addr add 172.19.0.1/24 dev peer0 && ip -n " + b + " link set peer0 up"));
  int fd = open(("/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moves the calling thread only. Threads and child processes started from here on inherit the
  // namespace, which is how the iperf3 client comes to run in it.
  ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
  close(fd);

  auto first = TunnelCounters::read(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->interface, "utun0") << "only the addressed utun is chosen unasked";
  // An existing interface asked for by name is taken even without an address. A name that does not
  // exist falls back to the addressed one.
  EXPECT_EQ(TunnelCounters::read(std::string("utun1"))->interface, "utun1");
  EXPECT_EQ(TunnelCounters::read(std::string("utun9"))->interface, "utun0");
  // A TUN device, as the engine makes, has no link-layer address.
  ASSERT_TRUE(sh("ip tuntap add dev utun2 mode tun && ip link set utun2 up"));
  const auto tun = TunnelCounters::read(std::string("utun2"));
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->interface, "utun2") << "the TUN device's counters were not found";

  int port = 20000 + getpid() % 20000;
  // The server serves one client and then exits. It runs as a daemon so that this call returns,
  // and the pause below gives it time to listen.
  ASSERT_TRUE(
      sh("ip netns exec " + b + " iperf3 -s -1 -D -B 172.19.0.1 -p " + std::to_string(port)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto readAt = [](const std::string& name) {
    auto s = TunnelCounters::read(name);
    return Rd{s->received, s->sent, SpeedSampler::uptime()};
  };
  // The first sample comes before the client starts: one after it misses
  // what a quick client sent first (seen on a loaded machine).
  std::optional<Rd> prev = readAt("utun0");
  const Rd start = *prev;
  std::optional<ProcessResult> client;
  std::thread run([&] {
    client = ProcessRunner::run({"/usr/bin/iperf3", "-c", "172.19.0.1", "-p", std::to_string(port),
                                 "-t", "2", "-b", "200M", "-J"});
  });
  double sentBySamples = 0;
  int rates = 0;
  // Six samples of half a second cover 3 s, longer than the 2 s the client sends for.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Rd cur = readAt("utun0");
    auto r = Speed::between(prev, cur, Speed::kCounterWrap);
    ASSERT_TRUE(r);
    // Rate times elapsed seconds gives back bytes. The cut loses less than one byte for each
    // second of the interval, so the tolerance below allows 2 bytes for each of the six.
    sentBySamples += static_cast<double>(r->up) * (cur.at - prev->at);
    ++rates;
    prev = cur;
  }
  // The client's result is written on the other thread, so it may be read only after this join.
  run.join();
  ASSERT_TRUE(client && client->status == 0) << (client ? client->output : "no client");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Rd end = readAt("utun0");
  // The rates give back the bytes between the samples, less what the cut to whole bytes per second
  // drops.
  double counted = static_cast<double>(prev->sent - start.sent);
  EXPECT_LE(sentBySamples, counted + 1e-3);
  EXPECT_GE(sentBySamples, counted - 6 * 2.0);

  auto j = nlohmann::json::parse(client->output);
  double iperfBytes = j["end"]["sum_sent"]["bytes"].get<double>();
  // 200 Mbit/s for 2 s would be about 50 MB; far less than that would make the percentage check
  // below meaningless.
  ASSERT_GT(iperfBytes, 1e7);
  // The link counts headers as well: a few per cent over the payload.
  double total = static_cast<double>(end.sent - start.sent);
  EXPECT_GE(total, iperfBytes);
  EXPECT_LE(total, iperfBytes * 1.10);
  EXPECT_EQ(rates, 6);

  // Run through ip netns exec because that mounts a /sys belonging to the namespace, where utun0
  // can be found.
  auto sysfs = ProcessRunner::run({"/usr/sbin/ip", "netns", "exec", a, "cat",
                                   "/sys/class/net/utun0/statistics/tx_bytes",
                                   "/sys/class/net/utun0/statistics/rx_bytes"});
  ASSERT_TRUE(sysfs && sysfs->status == 0);
  uint64_t tx = 0, rx = 0;
  ASSERT_EQ(std::sscanf(sysfs->output.c_str(), "%lu %lu", &tx, &rx), 2);
  auto last = TunnelCounters::read(std::string("utun0"));
  // The kernel file may hold a count beyond the wrap, so it is reduced before it is compared with
  // the reader's value.
  EXPECT_EQ(last->sent, tx % Speed::kCounterWrap);
  EXPECT_EQ(last->received, rx % Speed::kCounterWrap);
  EXPECT_GT(end.sent - start.sent, 0u);
}

}  // namespace
}  // namespace tivane::kit

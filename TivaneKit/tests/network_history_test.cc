/*
 * Checks what is remembered about connections on each network and how that memory ranks the
 * locations to connect to. Results and latencies pass through functions that return a new history,
 * are trimmed by age and number, and travel to text and back. One network's entry then joins the
 * candidates' own latency and load to give each a tier and a cost, by which they are ordered and
 * picked. Times are handed in as plain numbers, so limits can be tested to the second. The last
 * test covers a small object that counts recent moves and says whether recovery is still allowed.
 */
#include "TivaneKit/network_history.h"

#include <gtest/gtest.h>

#include "TivaneKit/location_ranking.h"
#include "TivaneKit/tunnel_status.h"

namespace tivane::kit {
namespace {

using H = NetworkHistory;
using O = H::Outcome;
constexpr int64_t kNow = 1800000000;
const std::string kNet = "0123456789abcdef";

// The third part must be exactly 16 lowercase hex digits, while the second may be empty. The two
// functions differ on a fourth part: key ignores it, id refuses the whole text.
TEST(NetworkHistory, KeyAndIdFromTheScopeText) {
  struct Case {
    std::optional<std::string> scope, key, id;
  };
  const Case cases[] = {
      {"en0/10.0.0.1/0123456789abcdef", kNet, kNet},
      {"en0/10.0.0.1/0123456789ABCDEF", std::nullopt, std::nullopt},
      {"en0/10.0.0.1/0123456789abcdef/x", kNet, std::nullopt},
      {"en0//0123456789abcdef", kNet, kNet},
      {"0123456789abcdef", std::nullopt, std::nullopt},
      {"en0/0123456789abcdef", std::nullopt, std::nullopt},
      {"en0/10.0.0.1/0123456789abcde", std::nullopt, std::nullopt},
      {"en0/10.0.0.1/0123456789abcdef0", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H::key(c.scope), c.key) << c.scope.value_or("(none)");
    EXPECT_EQ(NetworkScope::id(c.scope), c.id) << c.scope.value_or("(none)");
  }
}

TEST(NetworkHistory, DecodeTakesOnlyAVersionOneDocument) {
  const char* doc = R"({"version":1,"networks":{"0123456789abcdef":{"used":5,"places":{
      "sg":{"results":[{"at":1,"outcome":"slow"}],"ms":40,"msAt":3},
      "jp":{"results":[],"ms":0,"msAt":3},
      "us":{"results":[{"at":2,"outcome":"ok"}],"ms":6000,"msAt":3}}}}})";
  auto h = H::decode(std::string(doc));
  ASSERT_EQ(h.size(), 1u);
  // A latency out of range is dropped together with its time but does not cost the place its
  // results: "us" keeps its ok, and "jp", which had none, comes out empty.
  const auto& places = h.at(kNet).places;
  EXPECT_EQ(places.at("sg"), (H::Place{{{1, O::slow}}, 40, 3}));
  EXPECT_EQ(places.at("jp"), H::Place{});
  EXPECT_EQ(places.at("us"), (H::Place{{{2, O::ok}}, std::nullopt, std::nullopt}));
  EXPECT_EQ(H::decode(H::encode(h)), h);

  std::string v2 = doc;
  // "version":1 is 11 characters long with its quotes.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  std::string badOutcome = doc;
  // The new word is as long as the old, so the text stays valid JSON and only the outcome is
  // unknown. That alone empties the whole history.
  badOutcome.replace(badOutcome.find("slow"), 4, "meh!");
  for (const auto& bad : {std::optional<std::string>(v2), std::optional<std::string>(badOutcome),
                          std::optional<std::string>("[]"), std::optional<std::string>("{\"version\":1}"),
                          std::optional<std::string>("not json"), std::optional<std::string>()}) {
    EXPECT_TRUE(H::decode(bad).empty()) << bad.value_or("(none)");
  }
}

TEST(NetworkHistory, OneAttemptOnlyGetsWorse) {
  // The same network, place and time mean the same attempt, whose outcome is replaced only by a
  // worse one, from ok through slow to fail.
  H::Attempt a{kNet, "sg", kNow - 100};
  auto h1 = H::record({}, a, O::fail, kNow);
  EXPECT_EQ(H::record(h1, a, O::ok, kNow + 5), h1);
  auto h2 = H::record(H::record({}, a, O::ok, kNow), a, O::slow, kNow + 5);
  // The result keeps the attempt's own time, while `used` takes the time of recording.
  EXPECT_EQ(h2.at(kNet).places.at("sg").results, (std::vector<H::Result>{{kNow - 100, O::slow}}));
  EXPECT_EQ(h2.at(kNet).used, kNow + 5);
  // The same outcome again changes nothing, so `used` stays where it was.
  auto same = H::record(h2, a, O::slow, kNow + 50);
  EXPECT_EQ(same.at(kNet).used, kNow + 5);
}

TEST(NetworkHistory, PruneKeepsTheLimits) {
  H::History h;
  // Nine results at kNow - 9 to kNow - 1; the newest six stay, so the first one left is from kNow
  // - 6.
  for (int i = 0; i < 9; ++i) h = H::record(h, {kNet, "sg", kNow - 9 + i}, O::ok, kNow);
  auto& results = h.at(kNet).places.at("sg").results;
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results.front().at, kNow - 6);

  H::History ages;
  // Both limits include their last second: 604800 s for a result, 86400 s for a latency. A place
  // left with neither is removed, while "e" loses its latency and stays for its result.
  ages[kNet].places["a"].results = {{kNow - 604800, O::ok}};
  ages[kNet].places["b"].results = {{kNow - 604801, O::ok}};
  ages[kNet].places["c"] = {{}, 50, kNow - 86400};
  ages[kNet].places["d"] = {{}, 50, kNow - 86401};
  ages[kNet].places["e"] = {{{kNow, O::fail}}, 50, kNow - 86401};
  auto pruned = H::prune(ages, kNow);
  const auto& p = pruned.at(kNet).places;
  EXPECT_TRUE(p.count("a"));
  EXPECT_FALSE(p.count("b"));
  EXPECT_EQ(p.at("c").ms, 50);
  EXPECT_FALSE(p.count("d"));
  EXPECT_EQ(p.at("e"), (H::Place{{{kNow, O::fail}}, std::nullopt, std::nullopt}));

  H::History many;
  for (int i = 0; i < 17; ++i) {
    char key[17];
    // Each network is used one second after the one before. With room for 16, the seventeenth
    // pushes out the one used longest ago, i = 0.
    snprintf(key, sizeof key, "%016x", i);
    many = H::record(many, {key, "sg", kNow}, O::ok, kNow + i);
  }
  EXPECT_EQ(many.size(), 16u);
  EXPECT_FALSE(many.count("0000000000000000"));
}

TEST(NetworkHistory, LatenciesSetAndClear) {
  auto h = H::record({}, {kNet, "sg", kNow}, O::ok, kNow);
  EXPECT_EQ(H::latencies(h, kNet, {}, kNow + 9), h);
  // 5000 is still accepted and 7000 is not. As "jp" has no results either, no place is made for
  // it.
  h = H::latencies(h, kNet, {{"sg", 42}, {"jp", 7000}, {"", 10}, {"us", 5000}}, kNow + 10);
  const auto& p = h.at(kNet).places;
  EXPECT_EQ(p.at("sg"), (H::Place{{{kNow, O::ok}}, 42, kNow + 10}));
  EXPECT_FALSE(p.count("jp"));  // nothing left for it
  EXPECT_EQ(p.at("us").ms, 5000);
  EXPECT_EQ(h.at(kNet).used, kNow + 10);
  // A name given without a value clears the latency and its time; the results stay.
  h = H::latencies(h, kNet, {{"sg", std::nullopt}}, kNow + 20);
  EXPECT_EQ(h.at(kNet).places.at("sg"), (H::Place{{{kNow, O::ok}}, std::nullopt, std::nullopt}));
}

// --- automatic location ranking ---

using C = AutoRank::Candidate;

H::Network place(const std::string& id, std::vector<H::Result> results, std::optional<int64_t> ms = std::nullopt,
                 std::optional<int64_t> msAt = std::nullopt) {
  H::Network n;
  n.places[id] = {std::move(results), ms, msAt};
  return n;
}

// The cost starts from the measured latency, else a remembered one that is recent enough, else
// 2000. A load from 90 adds 100, and a load of 100 also moves the location to tier 2.
TEST(AutoRank, CostsByTheTable) {
  constexpr int64_t day = 86400;
  struct Case {
    const char* name;
    C candidate;
    std::optional<H::Network> history;
    // A latest result of fail adds 300. Two bad ones in a row, slow included, give tier 1 at the
    // plain cost instead. A latest ok takes a fifth off after the load is added: (100 + 100) * 0.8
    // = 160, and 102 * 0.8 = 81.6 is cut to 81.
    int64_t tier, cost;
  };
  // Failures count for 259200 s, other results for 604800 s, both to the last second. "Latest"
  // goes by the time of a result and not by its place in the list.
  const Case cases[] = {
      {"nothing known", {"a"}, std::nullopt, 0, 2000},
      {"load 89", {"a", 100, 89}, std::nullopt, 0, 100},
      {"load 90", {"a", 100, 90}, std::nullopt, 0, 200},
      {"load 99", {"a", 100, 99}, std::nullopt, 0, 200},
      {"load 100", {"a", 100, 100}, std::nullopt, 2, 200},
      {"remembered 20 h", {"a"}, place("a", {}, 90, kNow - 20 * 3600), 0, 90},
      {"remembered 25 h", {"a"}, place("a", {}, 90, kNow - 25 * 3600), 0, 2000},
      {"measured beats remembered", {"a", 150}, place("a", {}, 90, kNow), 0, 150},
      {"ok, fail", {"a", 100}, place("a", {{kNow - 2 * day, O::ok}, {kNow - day, O::fail}}), 0, 400},
      {"fail, fail", {"a", 100}, place("a", {{kNow - 2 * day, O::fail}, {kNow - day, O::fail}}), 1, 100},
      {"fail, slow", {"a", 100}, place("a", {{kNow - 2 * day, O::fail}, {kNow - day, O::slow}}), 1, 100},
      {"fail, fail, ok", {"a", 100}, place("a", {{kNow - 3 * day, O::fail}, {kNow - 2 * day, O::fail}, {kNow, O::ok}}),
       0, 80},
      {"old fail, young fail", {"a", 100}, place("a", {{kNow - 5 * day, O::fail}, {kNow - day, O::fail}}), 0, 400},
      {"success after load", {"a", 100, 95}, place("a", {{kNow, O::ok}}), 0, 160},
      {"discount truncates", {"a", 102}, place("a", {{kNow, O::ok}}), 0, 81},
      {"result 604800 s old", {"a", 100}, place("a", {{kNow - 604800, O::ok}}), 0, 80},
      {"result 604801 s old", {"a", 100}, place("a", {{kNow - 604801, O::ok}}), 0, 100},
      {"failure 259200 s old", {"a", 100}, place("a", {{kNow - 259200, O::fail}}), 0, 400},
      {"failure 259201 s old", {"a", 100}, place("a", {{kNow - 259201, O::fail}}), 0, 100},
      {"unsorted results", {"a", 100}, place("a", {{kNow, O::ok}, {kNow - day, O::fail}}), 0, 80},
  };
  for (const auto& c : cases) {
    auto s = AutoRank::score({c.candidate}, c.history, kNow);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (AutoRank::Score{"a", 0, c.tier, c.cost})) << c.name;
  }
}

TEST(AutoRank, PickKeepsTheCurrentLocationUnlessClearlyBeaten) {
  struct Case {
    std::vector<C> candidates;
    std::optional<std::string> current;
    std::optional<std::string> want;
  };
  // The current location stays when the best leads it by 10 and is left when the lead is 20. A
  // current one that is not among the candidates is ignored, and equal costs go to the earlier
  // candidate.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"a"}, {"b"}}, std::nullopt, "a"},
      {{{"a", 100}, {"b", 120}}, std::nullopt, "a"},
      {{{"a", 100}, {"b", 120}}, "b", "a"},
      {{{"a", 100}, {"b", 110}}, "b", "b"},
      {{{"a", 100}, {"b", 109}}, "b", "b"},
      {{{"a", 100}, {"b", 90}}, "b", "b"},
      {{{"a", 100}, {"b", 120}}, "gone", "a"},
      {{{"a", 10, 100}, {"b", 900}}, std::nullopt, "b"},  // full ranks last
      {{{"a", 10, 100}, {"b", 900}}, "a", "b"},
      {{{"a", 500}, {"b", 500}}, std::nullopt, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoRank::pick(c.candidates, std::nullopt, kNow, c.current), c.want) << c.current.value_or("-");
  }
  // Tier 1 current against tier 0 best: move whatever the costs.
  auto failing = place("b", {{kNow - 100, O::fail}, {kNow - 50, O::fail}});
  EXPECT_EQ(AutoRank::pick({{"a", 1900}, {"b", 20}}, failing, kNow, std::string("b")), "a");
  // The tier comes before the cost: "a" in tier 0 at 1900, then "b" in tier 1 at 20, then "c",
  // which is full.
  EXPECT_EQ(AutoRank::order({{"a", 1900}, {"b", 20}, {"c", 10, 100}}, failing, kNow),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SlowMoves, TwoMovesInHalfAnHourTurnRecoveryOff) {
  SlowMoves m;
  double t = 1e9;
  m.observe(kNet, t);
  // At time t the moves are 1200 and 600 s old, both inside the 1800 s window, and two are enough
  // to turn recovery off.
  m.moved(t - 1200);
  m.moved(t - 600);
  m.observe(kNet, t);
  EXPECT_FALSE(m.allowsRecovery());
  m.observe(kNet, t + 600);  // the first is now exactly 1800 s old
  EXPECT_TRUE(m.allowsRecovery());
  EXPECT_EQ(m.moves, (std::vector<double>{t - 600}));
  // Losing the network forgets its moves, but it still counts as an observation.
  m.observe(std::nullopt, t + 601);
  EXPECT_TRUE(m.moves.empty());
  EXPECT_TRUE(m.observed);
}

}  // namespace
}  // namespace tivane::kit

/*
 * Exercises the reliability records from the smallest parts up: token filtering, clock text,
 * counters and buckets, JSON forms, then the recorder and the batches it hands out. The recorder
 * tests go through Rig, which holds an in-memory store, a settable clock and an app version. Calls
 * on the recorder append events, add to the counts and move the link state, and the tests read
 * these back through stored(), link() and todayTotals(). Time moves only when a test changes now,
 * so durations are exact. Building a new recorder over the same store stands for a relaunch.
 */
#include "TivaneKit/reliability.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "TivaneKit/tests/testutil/python.h"

namespace tivane::kit {
namespace {

using Kind = ReliabilityEvent::Kind;
using State = ReliabilityRecorder::Link::State;
using O = ReliabilityOrigin;

// Rejection has several independent grounds: length above 60, characters such as spaces, dots or
// non-ASCII bytes, a long token that contains a digit, and identifier shapes. The lower-case
// aa-bb-cc-dd-ee-ff row isolates the shape of six hex pairs, since it has only 17 characters and
// no digit; five pairs are kept.
TEST(ReliabilityToken, CleanKeepsOnlyShortIdFreeTokens) {
  struct Case {
    std::optional<std::string> in;
    bool kept;
  };
  const std::string letters60(60, 'a');
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"HELPER_MISSING", true},
      {"other_vpn", true},
      {"sg-1", true},
      {letters60, true},
      {letters60 + "a", false},
      {"two words", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {"x123E4567-E89B-12D3-A456-426614174000y", false},
      {"aa-bb-cc-dd-ee-ff", false},
      {"id-AA-BB-CC-DD-EE-0F", false},
      {"aa-bb-cc-dd-ee", true},
      {"abcdefghijklmnopqr1", true},    // 19 characters with a digit
      {"abcdefghijklmnopqrs1", false},  // 20 with a digit
      {"abcdefghijklmnopqrst", true},   // 20 letters
  };
  for (const auto& c : cases) {
    auto out = ReliabilityToken::clean(c.in);
    EXPECT_EQ(out.has_value(), c.kept) << c.in.value_or("(none)");
    if (c.kept) {
      // A kept token must come back exactly as given, with no trimming or change of case.
      EXPECT_EQ(out, c.in);
    }
  }
}

TEST(ReliabilityClock, VersionAndTimeForms) {
  const std::pair<std::string, std::string> versions[] = {
      {"1.2.3", "1.2.3"}, {"01.002", "01.002"}, {"7", "7"},    {"123456.1", "123456.1"},
      {"1.2.3.4", "0"},   {"1..2", "0"},        {"", "0"},     {"1.2a", "0"},
      {"1.-2", "0"},      {"1234567", "0"},     {"1.2.", "0"}, {".1", "0"},
  };
  for (const auto& [in, want] : versions) EXPECT_EQ(ReliabilityClock::version(in), want) << in;

  EXPECT_EQ(ReliabilityClock::time(0), "1970-01-01T00:00:00Z");
  // One second before the new year, so an error of a second or a time zone would change the date
  // as well as the time.
  EXPECT_EQ(ReliabilityClock::time(1767225599), "2025-12-31T23:59:59Z");
  EXPECT_EQ(ReliabilityClock::day(1767225599), "2025-12-31");
  EXPECT_EQ(ReliabilityClock::parseTime("2025-12-31T23:59:59Z"), 1767225599);
  // Fractions of a second are refused, not rounded, and a date without a time is refused too.
  EXPECT_EQ(ReliabilityClock::parseTime("2025-12-31T23:59:59.5Z"), std::nullopt);
  EXPECT_EQ(ReliabilityClock::parseTime("2025-12-31"), std::nullopt);
}

TEST(ReliabilityCounts, BucketsMinutesAndSaturation) {
  // Edges are inclusive upper bounds: 1000 ms falls in connect bucket 0 and 1001 ms in bucket 1.
  // Values above the last edge get one more bucket, so 30001 ms is in bucket 9 and a recovery of
  // 1800001 ms in bucket 5. Negative values land in bucket 0.
  const auto& ce = ReliabilityCounts::connectEdges();
  const auto& re = ReliabilityCounts::recoveryEdges();
  const std::tuple<int64_t, const std::vector<int64_t>*, int64_t> buckets[] = {
      {1000, &ce, 0}, {1001, &ce, 1},    {30000, &ce, 8},   {30001, &ce, 9},
      {-5, &ce, 0},   {1800000, &re, 4}, {1800001, &re, 5}, {0, &re, 0},
  };
  for (const auto& [v, edges, want] : buckets)
    EXPECT_EQ(ReliabilityCounts::bucket(v, *edges), want) << v;
  // With no edges there is a single bucket, so the index is 0 for a value of 5.
  EXPECT_EQ(ReliabilityCounts::bucket(5, {}), 0);

  ReliabilityCounts c("2026-01-01", "1.0");
  // Minutes are rounded down and capped at one day: 59 s gives 0, and 200000 s, which would be
  // 3333 minutes, gives 1440.
  for (auto [s, m] : {std::pair<int64_t, int64_t>{59, 0}, {60, 1}, {86400, 1440}, {200000, 1440}}) {
    c.connectedSeconds = s;
    EXPECT_EQ(c.connectedMinutes(), m) << s;
  }

  // The attempts start at the limit and the successes one below it. Two successful attempts leave
  // attempts at 10000, and take successes to 10000 on the first and no further on the second. The
  // histogram is counted on its own, so both 1500 ms connects show in bucket 1.
  c.attempts.user = ReliabilityCounts::kMaxCount;
  c.successes.user = ReliabilityCounts::kMaxCount - 1;
  c.attempt(O::user, 1500);
  c.attempt(O::user, 1500);
  EXPECT_EQ(c.attempts.user, 10000);
  EXPECT_EQ(c.successes.user, 10000);
  EXPECT_EQ(c.connectMs[1], 2);
  // An attempt without a duration did not connect: it adds to the attempts but not to the
  // successes.
  c.attempt(O::auto_, std::nullopt);
  EXPECT_EQ(c.attempts.auto_, 1);
  EXPECT_EQ(c.successes.auto_, 0);
}

// The failure map holds at most ten keys, and room for "other:other" is reserved among them. The
// three maps below sit on either side of that limit.
TEST(ReliabilityCounts, FailureKeysFoldIntoOtherOnceFull) {
  auto withKeys = [](int n, bool other) {
    ReliabilityCounts c("2026-01-01", "1.0");
    for (int i = 0; i < n; ++i) c.failures["lease:code" + std::string(1, char('a' + i))] = 1;
    if (other) c.failures["other:other"] = 1;
    return c;
  };
  // Nine real keys leave one free slot, which is kept for "other:other". The new failure is
  // therefore folded into it and "tunnel:NEW" does not appear.
  auto nine = withKeys(9, false);
  nine.failure(ReliabilityStage::tunnel, "NEW");
  EXPECT_EQ(nine.failures.size(), 10u);
  EXPECT_EQ(nine.failures.at("other:other"), 1);

  // Eight real keys plus "other:other" also make nine, but the reserved slot is already taken by
  // its owner, so the tenth place can go to the new key.
  auto nineWithOther = withKeys(8, true);
  nineWithOther.failure(ReliabilityStage::tunnel, "NEW");
  EXPECT_EQ(nineWithOther.failures.size(), 10u);
  EXPECT_EQ(nineWithOther.failures.at("tunnel:NEW"), 1);

  // At ten keys a new failure raises "other:other" from 1 to 2, while one whose key already exists
  // still counts under that key, so "lease:codea" goes to 2 as well.
  auto ten = withKeys(9, true);
  ten.failure(ReliabilityStage::tunnel, "NEW");
  ten.failure(ReliabilityStage::lease, "codea");
  EXPECT_EQ(ten.failures.size(), 10u);
  EXPECT_EQ(ten.failures.at("other:other"), 2);
  EXPECT_EQ(ten.failures.at("lease:codea"), 2);

  ReliabilityCounts c("2026-01-01", "1.0");
  // A code that fails the token filter loses only the code. The stage stays, so the key is
  // "verify:other" and not "other:other".
  c.failure(ReliabilityStage::verify, "has space");
  EXPECT_EQ(c.failures.at("verify:other"), 1);
}

// Values of the right type but out of bounds are repaired while decoding: ms is clamped to 0
// through 100000000, an unclean code becomes "other", and an unclean location is dropped
// altogether. Malformed or unknown values, in the second half, fail the whole event.
TEST(ReliabilityRecords, EventReadingNormalises) {
  auto ev = decodeJson<ReliabilityEvent>(
      R"({"at":"2026-01-02T03:04:05Z","event":"drop","ms":-5,"code":"a b","location":"123e4567-e89b-12d3-a456-426614174000","server":"sg-1","reason":"location_down"})");
  EXPECT_EQ(ev.at, 1767323045);
  EXPECT_EQ(ev.ms, 0);
  EXPECT_EQ(ev.code, "other");
  EXPECT_EQ(ev.location, std::nullopt);
  EXPECT_EQ(ev.server, "sg-1");
  EXPECT_EQ(ev.reason, DropReason::location_down);
  EXPECT_EQ(
      decodeJson<ReliabilityEvent>(R"({"at":"2026-01-02T03:04:05Z","event":"wake","ms":200000000})")
          .ms,
      100000000);

  struct Bad {
    const char* json;
    const char* path;
    std::string reason;
  };
  // Each row must raise a DecodeError that names the offending key and the reason. A number
  // written as a string is not converted, and an unknown event or reason is not mapped to a
  // default.
  const Bad bad[] = {
      {R"({"at":"yesterday","event":"wake"})", "at", std::string(kExpectedUTCTime)},
      {R"({"at":"2026-01-02T03:04:05.250Z","event":"wake"})", "at", std::string(kExpectedUTCTime)},
      {R"({"at":"2026-01-02T03:04:05Z","event":"nap"})", "event", "unknown value \"nap\""},
      {R"({"at":"2026-01-02T03:04:05Z"})", "event", "missing key"},
      {R"({"at":"2026-01-02T03:04:05Z","event":"drop","reason":"boredom"})", "reason",
       "unknown value \"boredom\""},
      {R"({"at":"2026-01-02T03:04:05Z","event":"drop","ms":"5"})", "ms", "expected an integer"},
  };
  for (const auto& b : bad) {
    try {
      decodeJson<ReliabilityEvent>(b.json);
      // Reached only if decoding accepted the text, since a DecodeError leaves the try block
      // before this line.
      ADD_FAILURE() << b.json;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.path(), b.path) << b.json;
      EXPECT_EQ(e.reason(), b.reason) << b.json;
    }
  }
}

// The wire and stored forms, key for key.
TEST(ReliabilityRecords, GoldenJson) {
  // Only the time and the kind are set. The golden text shows that unset fields are left out of
  // the JSON, not written as null.
  ReliabilityEvent bare{};
  bare.at = 1767323045;
  bare.event = Kind::sleep;
  ReliabilityEvent full = bare;
  full.event = Kind::connectFail;
  full.origin = O::auto_;
  full.stage = ReliabilityStage::lease;
  full.code = "NO_INTERNET";
  full.ms = 1500;
  full.location = "sg";
  full.server = "sg-1";
  full.net = NetworkKind::wifi;

  ReliabilityCounts counts("2026-01-02", "1.4.0");
  // These calls fix the numbers in the golden text: 1200 ms goes to connect bucket 1, a recovery
  // of 4000 ms to recovery bucket 0, and 150 connected seconds to 2 whole minutes on the wire.
  counts.attempt(O::user, 1200);
  counts.failure(ReliabilityStage::helper, "outdated");
  counts.drop(DropReason::health);
  counts.recovery(4000);
  counts.connectedSeconds = 150;
  ReliabilityBatch batch{"0f8fad5b-d9cb-469f-a165-70867728950e",
                         "macos",
                         {ReliabilityEntry(counts, true), ReliabilityEntry(counts, std::nullopt)}};

  // The comparison is on exact text, so key order (alphabetical) and the lack of spaces matter
  // too. The stored counts carry connectedSeconds, while a batch entry carries connectedMinutes.
  // The two entries differ only in first, whose key is absent when it has no value.
  const std::pair<std::string, std::string> golden[] = {
      {encodeJson(bare), R"({"at":"2026-01-02T03:04:05Z","event":"sleep"})"},
      {encodeJson(full),
       R"({"at":"2026-01-02T03:04:05Z","code":"NO_INTERNET","event":"connect_fail","location":"sg","ms":1500,"net":"wifi","origin":"auto","server":"sg-1","stage":"lease"})"},
      {encodeJson(ReliabilityCounts("2026-01-02", "1.4.0")),
       R"({"attempts":{"auto":0,"user":0},"connectMs":[0,0,0,0,0,0,0,0,0,0],"connectedSeconds":0,"day":"2026-01-02","drops":{},"failures":{},"gaveUp":0,"recoveries":[0,0,0,0,0,0],"successes":{"auto":0,"user":0},"userDisconnects":0,"version":"1.4.0"})"},
      {encodeJson(batch),
       R"({"batch":"0f8fad5b-d9cb-469f-a165-70867728950e","entries":[{"attempts":{"auto":0,"user":1},"connectMs":[0,1,0,0,0,0,0,0,0,0],"connectedMinutes":2,"day":"2026-01-02","drops":{"health":1},"failures":{"helper:outdated":1},"first":true,"gaveUp":0,"recoveries":[1,0,0,0,0,0],"successes":{"auto":0,"user":1},"userDisconnects":0,"version":"1.4.0"},{"attempts":{"auto":0,"user":1},"connectMs":[0,1,0,0,0,0,0,0,0,0],"connectedMinutes":2,"day":"2026-01-02","drops":{"health":1},"failures":{"helper:outdated":1},"gaveUp":0,"recoveries":[1,0,0,0,0,0],"successes":{"auto":0,"user":1},"userDisconnects":0,"version":"1.4.0"}],"platform":"macos"})"},
  };
  for (const auto& [got, want] : golden) EXPECT_EQ(got, want);
  // Both forms must also survive a round trip, which catches a key that is written but not read.
  EXPECT_EQ(decodeJson<ReliabilityEvent>(encodeJson(full)), full);
  EXPECT_EQ(decodeJson<ReliabilityBatch>(encodeJson(batch)), batch);

  // Python's json reads the batch as the service would.
  std::string py = testing::runPython(
      "import json,sys\n"
      "b=json.load(sys.stdin)\n"
      "e=b['entries']\n"
      "print(b['platform'], len(e), e[0]['first'], 'first' in e[1], e[0]['connectedMinutes'], "
      "sum(e[0]['connectMs']), e[0]['failures']['helper:outdated'])\n",
      encodeJson(batch));
  EXPECT_EQ(py, "macos 2 True False 2 1 1\n");
}

// --- the recorder on a fake clock ---------------------------------------------

constexpr double kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// The recorder's callbacks hold this Rig's address, so a Rig has to stay where it was built. They
// read now and version when called, which lets a test move the clock or change the version while
// the recorder lives on.
struct Rig {
  MemoryDefaults store;
  double now = kT0 + 3600;
  std::string version = "1.4.0";
  int ids = 0;
  std::unique_ptr<ReliabilityRecorder> rec;
  Rig() { relaunch(); }
  // A new recorder over the same store, as at the next launch.
  void relaunch() {
    rec = std::make_unique<ReliabilityRecorder>(
        store, [this] { return Date{now}; }, [this] { return version; });
    // The generator belongs to the recorder and has to be set again on each relaunch. The counter
    // lives in the Rig, so numbering continues across relaunches instead of starting over at
    // batch-1.
    rec->newBatchId = [this] { return "batch-" + std::to_string(++ids); };
  }
  // Passes the document through its stored JSON form and then relaunches, so the recorder gets it
  // the way it gets a saved one. The relaunch also replaces a newBatchId that a test set earlier.
  void seed(const ReliabilityRecorder::Stored& doc) {
    store.set(ReliabilityRecorder::kDefaultsKey, encodeJson(doc));
    relaunch();
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> k;
    for (const auto& e : rec->stored().events) k.push_back(e.event);
    return k;
  }
  // Newest event. As with counts() below, the list must not be empty, because back() on an empty
  // vector is undefined.
  const ReliabilityEvent& last() const { return rec->stored().events.back(); }
  const ReliabilityCounts& counts() const { return rec->stored().counts.back(); }
};

// Follows one series through connect, drop, recovery and user disconnect, checking the state, the
// newest event and the running counts at each stage.
TEST(ReliabilityRecorder, TransitionsOfAConnectionSeries) {
  Rig r;
  r.rec->attemptStarted(O::user);
  // The clock runs in seconds and events store milliseconds, so this shows up as 2500.
  r.now += 2.5;
  r.rec->connected("sg", "sg-1");
  EXPECT_EQ(r.rec->link().state, State::connected);
  EXPECT_EQ(r.last().event, Kind::connectOk);
  EXPECT_EQ(r.last().ms, 2500);
  EXPECT_EQ(r.last().origin, O::user);

  size_t writes = r.store.writes();
  r.rec->connected("sg", "sg-1");  // already up: nothing, not even a write
  EXPECT_EQ(r.store.writes(), writes);

  r.now += 100;
  // The last argument says whether the drop is final. With false the link stays dropped and waits
  // for a recovery. The connected time so far, 100 s, is added to the counts at this moment.
  r.rec->dropped(DropReason::health, "TUNNEL_UNREACHABLE", "sg", "sg-1", false);
  EXPECT_EQ(r.rec->link().state, State::dropped);
  EXPECT_EQ(r.counts().connectedSeconds, 100);

  // Automatic attempts while reconnecting keep the drop open; failures only note the last one.
  r.rec->attemptStarted(O::auto_);
  r.rec->failed(ReliabilityStage::lease, "NO_INTERNET", "sg", std::nullopt);
  EXPECT_EQ(r.rec->link().state, State::dropped);
  // Stops the test here if no failure was noted, since the next line reads through the optional.
  ASSERT_TRUE(r.rec->link().last);
  EXPECT_EQ(r.rec->link().last->code, "NO_INTERNET");
  r.now += 20;
  r.rec->connected("sg", "sg-2");
  EXPECT_EQ(r.last().event, Kind::recovered);
  EXPECT_EQ(r.last().ms, 20000);
  EXPECT_EQ(r.counts().recoveries[2], 1);  // 20 s: above 15 s, within a minute

  r.now += 30;
  r.rec->userDisconnected();
  EXPECT_EQ(r.rec->link().state, State::idle);
  EXPECT_EQ(r.kinds(),
            (std::vector<Kind>{Kind::connectOk, Kind::drop, Kind::recovered, Kind::disconnect}));
  // 100 s before the drop plus 30 s after the recovery. The 20 s outage in between is not
  // connected time.
  EXPECT_EQ(r.counts().connectedSeconds, 130);
  EXPECT_EQ(r.counts().userDisconnects, 1);
  EXPECT_EQ(r.counts().drops.at("health"), 1);
  EXPECT_EQ(r.counts().attempts.user, 1);
}

// Each case drives a new recorder through a few calls and then compares the events left behind,
// the stage and code of the newest one, and the final link state.
TEST(ReliabilityRecorder, AttemptsFailuresAndGivingUp) {
  struct Case {
    const char* name;
    std::function<void(ReliabilityRecorder&, double&)> steps;
    std::vector<Kind> kinds;
    std::optional<ReliabilityStage> stage;  // of the last event
    std::optional<std::string> code;
    // Defaults to idle because nearly all of the cases end there; the one that starts a new
    // attempt overrides it.
    State end = State::idle;
  };
  const Case cases[] = {
      {"user failure ends the attempt",
       [](auto& r, auto&) {
         r.attemptStarted(O::user);
         // A failure of a user attempt is recorded straight away and returns the link to idle,
         // unlike failures of automatic attempts.
         r.failed(ReliabilityStage::helper, "helperMissing", "sg", std::nullopt);
       },
       {Kind::connectFail},
       ReliabilityStage::helper,
       "helperMissing"},
      {"auto failures show only at give-up, with the matching stage",
       [](auto& r, auto& now) {
         r.attemptStarted(O::auto_);
         now += 5;
         r.attemptStarted(O::auto_);  // keeps the first start
         r.failed(ReliabilityStage::tunnel, "ENGINE_FAILED", std::nullopt, std::nullopt);
         // No stage is passed, so it comes from the last noted failure, which has the same code:
         // ENGINE_FAILED was noted at the tunnel stage.
         r.gaveUp(std::nullopt, "ENGINE_FAILED", "sg");
       },
       {Kind::connectFail},
       ReliabilityStage::tunnel,
       "ENGINE_FAILED"},
      {"give-up without a stage or matching failure is account",
       [](auto& r, auto&) {
         r.attemptStarted(O::auto_);
         r.failed(ReliabilityStage::tunnel, "ENGINE_FAILED", std::nullopt, std::nullopt);
         // The noted failure has a different code, so its stage is not borrowed and the event
         // falls back to account.
         r.gaveUp(std::nullopt, "NO_INTERNET", std::nullopt);
       },
       {Kind::connectFail},
       ReliabilityStage::account,
       "NO_INTERNET"},
      {"a user attempt while reconnecting gives the drop up",
       [](auto& r, auto&) {
         r.connected(std::nullopt, std::nullopt);
         r.dropped(DropReason::engine, "tunnelStopped", std::nullopt, std::nullopt, false);
         r.failed(ReliabilityStage::lease, "LEASE_X", std::nullopt, std::nullopt);
         // Closes the open drop with a gave-up event before the new attempt begins. That event
         // takes the code of the last failed retry, LEASE_X, in preference to the code of the drop
         // itself.
         r.attemptStarted(O::user);
       },
       {Kind::drop, Kind::gaveUp},
       std::nullopt,
       "LEASE_X",
       State::attempt},
      {"final drop ends in gave_up with the same code",
       [](auto& r, auto&) {
         r.connected(std::nullopt, std::nullopt);
         // With the final flag set, one call writes both the drop and the give-up, and no retry is
         // awaited.
         r.dropped(DropReason::refused, "NOT_ALLOWED", std::nullopt, std::nullopt, true);
       },
       {Kind::drop, Kind::gaveUp},
       std::nullopt,
       "NOT_ALLOWED"},
      {"revoked while connected",
       [](auto& r, auto&) {
         r.connected(std::nullopt, std::nullopt);
         // No code is passed here; the recorder supplies DEVICE_REVOKED itself.
         r.revoked();
       },
       {Kind::drop, Kind::gaveUp},
       std::nullopt,
       "DEVICE_REVOKED"},
      {"user disconnect while reconnecting counts no give-up",
       [](auto& r, auto&) {
         r.connected(std::nullopt, std::nullopt);
         r.dropped(DropReason::network, "x", std::nullopt, std::nullopt, false);
         r.userDisconnected();
       },
       {Kind::drop, Kind::disconnect},
       std::nullopt,
       std::nullopt},
      {"sleep abandons an attempt quietly; wake after it",
       [](auto& r, auto&) {
         r.attemptStarted(O::user);
         r.sleep();
         r.wake();
         // The first wake has used up the sleep, so this second one adds no event.
         r.wake();
       },
       {Kind::sleep, Kind::wake},
       std::nullopt,
       std::nullopt},
      {"wake without sleep records nothing",
       [](auto& r, auto&) { r.wake(); },
       {},
       std::nullopt,
       std::nullopt},
      {"an unclean code is recorded as other",
       [](auto& r, auto&) {
         r.attemptStarted(O::user);
         r.failed(ReliabilityStage::lease, "123e4567-e89b-12d3-a456-426614174000", std::nullopt,
                  std::nullopt);
       },
       {Kind::connectFail},
       ReliabilityStage::lease,
       "other"},
  };
  for (const auto& c : cases) {
    Rig r;
    // The Rig is new for each case, so no state or clock change carries over from the case before.
    c.steps(*r.rec, r.now);
    EXPECT_EQ(r.kinds(), c.kinds) << c.name;
    // last() needs at least one event, so a case that expects none stops here; its stage, code and
    // end state are not compared.
    if (c.kinds.empty()) continue;
    EXPECT_EQ(r.last().stage, c.stage) << c.name;
    EXPECT_EQ(r.last().code, c.code) << c.name;
    EXPECT_EQ(r.rec->link().state, c.end) << c.name;
  }

  Rig series;
  series.rec->attemptStarted(O::auto_);
  series.now += 5;
  series.rec->attemptStarted(O::auto_);
  series.now += 5;
  series.rec->connected("sg", std::nullopt);
  // Two steps of 5 s: the second automatic attempt does not restart the measurement, so the result
  // is 10000 ms and not 5000.
  EXPECT_EQ(series.last().ms, 10000) << "measured from the first automatic attempt";
  EXPECT_EQ(series.last().origin, O::auto_);
  EXPECT_EQ(series.counts().successes.auto_, 1);
}

// Connected time is split at UTC midnight and filed by day and version. The parts below cover a
// midnight, a version change, a span of several days and a clock that goes back.
TEST(ReliabilityRecorder, ConnectedTimeAcrossMidnightAndAfterUpdate) {
  Rig r;
  r.now = kT0 + 86400 - 30;  // 23:59:30
  r.rec->connected(std::nullopt, std::nullopt);
  r.now += 60;
  // Going to sleep settles the running connection. The 60 s began 30 s before midnight, so each
  // day gets 30 s.
  r.rec->sleep();
  ASSERT_EQ(r.rec->stored().counts.size(), 2u);
  EXPECT_EQ(r.rec->stored().counts[0].day, "2026-01-01");
  EXPECT_EQ(r.rec->stored().counts[0].connectedSeconds, 30);
  EXPECT_EQ(r.rec->stored().counts[1].day, "2026-01-02");
  EXPECT_EQ(r.rec->stored().counts[1].connectedSeconds, 30);
  EXPECT_EQ(r.rec->todayTotals().connectedMinutes, 0);
  EXPECT_EQ(r.rec->todayTotals().day, "2026-01-02");

  // Nothing more is counted asleep; a new version starts a new record.
  r.now += 500;
  r.version = "1.5";
  r.rec->connected(std::nullopt, std::nullopt);
  // The 30 s counted earlier today belong to version 1.4.0, and the totals cover just the current
  // version, which has no connected time yet.
  EXPECT_EQ(r.rec->todayTotals().connectedMinutes, 0);
  r.now += 120;
  auto t = r.rec->todayTotals();
  EXPECT_EQ(t.version, "1.5");
  EXPECT_EQ(t.connectedMinutes, 2);
  // The totals leave first unset; it is given a value when a batch is put together.
  EXPECT_EQ(t.first, std::nullopt);

  // A whole day and more caps at 86,400 seconds in one record.
  Rig day;
  day.now = kT0;
  day.rec->connected(std::nullopt, std::nullopt);
  // Starts at midnight and runs two days and 10 s, so the span touches three days and needs three
  // records.
  day.now += 86400 * 2 + 10;
  day.rec->shutdown();
  for (const auto& c : day.rec->stored().counts) EXPECT_LE(c.connectedSeconds, 86400);
  EXPECT_EQ(day.rec->stored().counts.size(), 3u);

  // The clock going back counts nothing.
  Rig back;
  back.rec->connected(std::nullopt, std::nullopt);
  back.now -= 1000;
  back.rec->shutdown();
  // Not even an empty record is created, because connecting without an attempt before it adds no
  // count of its own.
  EXPECT_TRUE(back.rec->stored().counts.empty());
}

TEST(ReliabilityRecorder, NetworkOtherVpnAndPruning) {
  Rig r;
  EXPECT_EQ(r.rec->otherVpn(), std::nullopt);
  r.rec->network(NetworkKind::wifi, true);
  size_t writes = r.store.writes();
  // The network kind is unchanged, so no event is written, yet ipv6() follows the new second
  // argument. That value is updated without a write to the store.
  r.rec->network(NetworkKind::wifi, false);
  EXPECT_EQ(r.store.writes(), writes);
  EXPECT_EQ(r.rec->ipv6(), false);
  EXPECT_EQ(r.last().net, NetworkKind::wifi);

  r.rec->attemptStarted(O::user);
  r.rec->failed(ReliabilityStage::tunnel, "other_vpn", std::nullopt, std::nullopt);
  // otherVpn() has three answers: true after a failure with the code "other_vpn", false after a
  // successful connect, and no value at the start or after a failure for another reason.
  EXPECT_EQ(r.rec->otherVpn(), true);
  r.rec->attemptStarted(O::user);
  r.rec->connected(std::nullopt, std::nullopt);
  EXPECT_EQ(r.rec->otherVpn(), false);
  r.rec->attemptStarted(O::user);
  r.rec->failed(ReliabilityStage::tunnel, "NO_INTERNET", std::nullopt, std::nullopt);
  EXPECT_EQ(r.rec->otherVpn(), std::nullopt);

  // 120 rounds of sleep and wake make 240 events, more than the log keeps, so its size must stop
  // at the limit.
  for (int i = 0; i < 120; ++i) {
    r.rec->sleep();
    r.rec->wake();
  }
  EXPECT_EQ(r.rec->stored().events.size(), ReliabilityRecorder::kMaxEvents);
  EXPECT_EQ(r.rec->recentEvents(60).size(), 60u);
  // Two days and one second. recentEvents() leaves out the aged events, and once the next event is
  // recorded it is the only one still stored.
  r.now += 172801;
  EXPECT_TRUE(r.rec->recentEvents(60).empty());
  r.rec->network(NetworkKind::none, std::nullopt);
  EXPECT_EQ(r.rec->stored().events.size(), 1u);
}

// What has been stored must come back unchanged after a relaunch, and input that cannot be read
// must give an empty document instead of an error.
TEST(ReliabilityRecorder, StoredDocumentSurvivesRelaunchAndRandomBytesReadAsEmpty) {
  Rig r;
  r.rec->attemptStarted(O::user);
  r.rec->connected("sg", std::nullopt);
  r.now += 90;
  r.rec->shutdown();
  auto before = r.rec->stored();
  r.relaunch();
  EXPECT_EQ(r.rec->stored(), before);
  // A relaunch brings back the history but no live connection.
  EXPECT_EQ(r.rec->link().state, State::idle);

  // The fixed seed makes a failing run repeatable. Lengths run from 0 to 299, so empty input is
  // within the range.
  std::mt19937 rng(28);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(rng() % 300, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    EXPECT_EQ(ReliabilityRecorder::load(bytes), ReliabilityRecorder::Stored{});
  }
  // Half a document is broken JSON. It is discarded as a whole, and no attempt is made to keep the
  // events that came before the cut.
  std::string doc = *r.store.data(ReliabilityRecorder::kDefaultsKey);
  EXPECT_EQ(ReliabilityRecorder::load(doc.substr(0, doc.size() / 2)),
            ReliabilityRecorder::Stored{});

  // Records written under other bucket edges are dropped on loading.
  auto stored = r.rec->stored();
  // Leaves nine connect buckets where the current edges give ten. Only the counts record is lost
  // by this; the events in the same document are kept.
  stored.counts[0].connectMs.pop_back();
  auto loaded = ReliabilityRecorder::load(encodeJson(stored));
  EXPECT_TRUE(loaded.counts.empty());
  EXPECT_EQ(loaded.events, stored.events);
}

// --- batches ----------------------------------------------------------------

TEST(ReliabilityBatches, EightOldestGoFirstAndPartMinutesCarryOver) {
  Rig r;
  r.now = kT0 + 600;
  // Nine days of one user disconnect each, then 150 connected seconds today.
  ReliabilityRecorder::Stored doc;
  // Makes records for 2026-01-01 to 2026-01-09, each with one disconnect, so that every day has
  // something to send.
  for (int d = 0; d < 9; ++d) {
    ReliabilityCounts c(ReliabilityClock::day(static_cast<int64_t>(kT0) + d * 86400), "1.4.0");
    c.userDisconnects = 1;
    doc.counts.push_back(c);
  }
  // Seeded while the clock is still on the first day. The jump of eight days afterwards is what
  // ages that day out before the batch is built.
  r.seed(doc);
  r.now = kT0 + 8 * 86400 + 3600;
  r.rec->connected(std::nullopt, std::nullopt);
  r.now += 150;
  auto b = r.rec->batchDue("macos");
  ASSERT_TRUE(b);
  // 2026-01-01 has aged out by now (more than seven days back).
  ASSERT_EQ(b->entries.size(), 8u);
  EXPECT_EQ(b->batch, "batch-1");
  EXPECT_EQ(b->platform, "macos");
  EXPECT_EQ(b->entries.front().day, "2026-01-02");
  EXPECT_EQ(b->entries.back().day, "2026-01-09");
  // 150 s give 2 whole minutes, and the remaining 30 s stay behind in today's record for a later
  // batch.
  EXPECT_EQ(b->entries.back().connectedMinutes, 2);
  for (const auto& e : b->entries) EXPECT_EQ(e.first, true);
  // What went into the batch has left the counts and now waits as pending, so it cannot be sent a
  // second time in a new batch.
  ASSERT_EQ(r.rec->stored().counts.size(), 1u);
  EXPECT_EQ(r.rec->stored().counts[0].connectedSeconds, 30);

  EXPECT_FALSE(r.rec->batchDue("macos")) << "within the hour";
  // Answers are matched by batch id, so one for a batch that is not pending changes nothing.
  r.rec->answered("batch-0", ReliabilityAnswer::accepted);
  EXPECT_TRUE(r.rec->stored().pending) << "another id is ignored";
  r.rec->answered("batch-1", ReliabilityAnswer::failed);
  r.now += 3600;
  auto again = r.rec->batchDue("macos");
  ASSERT_TRUE(again);
  // The same id and entries come back although an hour of connected time has passed since. That
  // hour is left for the next batch.
  EXPECT_EQ(*again, *b) << "a failed batch is handed out again unchanged";
  r.rec->answered("batch-1", ReliabilityAnswer::accepted);
  EXPECT_FALSE(r.rec->stored().pending);
  // The accepted days are remembered, so that later entries for them can be marked as not the
  // first.
  EXPECT_EQ(r.rec->stored().sent.size(), 8u);

  // Later activity on an accepted day goes with first false; the 30 s carry is now 30 + 3600.
  r.now += 3600;
  r.rec->userDisconnected();
  auto next = r.rec->batchDue("macos");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->entries.size(), 1u);
  EXPECT_EQ(next->entries[0].first, false);
  // The connection has run for two hours since the first batch was built, which with the carried
  // 30 s makes 7230 s, or 120 whole minutes.
  EXPECT_EQ(next->entries[0].connectedMinutes, (30 + 3600 * 2) / 60);
  EXPECT_EQ(next->batch, "batch-2");
  // A refused batch is given up like an accepted one; only a failed one stays pending for another
  // try.
  r.rec->answered("batch-2", ReliabilityAnswer::refused);
  EXPECT_FALSE(r.rec->stored().pending);
}

TEST(ReliabilityBatches, WhatCountsAsActivity) {
  struct Case {
    int64_t seconds;
    bool sent;
    int64_t minutes;
    int64_t rest;
  };
  // Connected time alone counts as activity from one whole minute on. 59 s stay in the record
  // untouched, while 150 s send 2 minutes and leave 30 s.
  for (const auto& c : {Case{59, false, 0, 59}, Case{60, true, 1, 0}, Case{150, true, 2, 30},
                        Case{86400, true, 1440, 0}}) {
    Rig r;
    ReliabilityCounts counts(ReliabilityClock::day(static_cast<int64_t>(r.now)), "1.4.0");
    counts.connectedSeconds = c.seconds;
    ReliabilityRecorder::Stored doc;
    doc.counts.push_back(counts);
    r.seed(doc);
    auto b = r.rec->batchDue("macos");
    ASSERT_EQ(b.has_value(), c.sent) << c.seconds;
    // When there is nothing to send, no send time is noted, so the hourly limit does not start to
    // run.
    EXPECT_EQ(r.rec->stored().lastSend.has_value(), c.sent) << c.seconds;
    // A record with nothing left may be gone from the list, so an empty list reads as zero
    // seconds.
    int64_t left = r.rec->stored().counts.empty() ? 0 : r.rec->stored().counts[0].connectedSeconds;
    EXPECT_EQ(left, c.rest) << c.seconds;
    if (b) {
      EXPECT_EQ(b->entries[0].connectedMinutes, c.minutes);
    }
  }

  // Two versions on one day are two entries; a lastSend in the future does not hold a batch back.
  Rig r;
  r.rec->attemptStarted(O::user);
  r.rec->failed(ReliabilityStage::lease, "NO_INTERNET", std::nullopt, std::nullopt);
  r.version = "1.5";
  r.rec->attemptStarted(O::user);
  r.rec->failed(ReliabilityStage::lease, "NO_INTERNET", std::nullopt, std::nullopt);
  auto stored = r.rec->stored();
  stored.lastSend = Date{r.now + 5000};
  r.seed(stored);
  // Set after seeding, because the relaunch inside seed() installs the numbered ids again. A UUID
  // in text form has 36 characters, which is checked below.
  r.rec->newBatchId = randomUuid;
  auto b = r.rec->batchDue("macos");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->entries.size(), 2u);
  EXPECT_EQ(b->entries[0].day, b->entries[1].day);
  EXPECT_EQ(b->entries[0].version, "1.4.0");
  EXPECT_EQ(b->entries[1].version, "1.5");
  // The send time that lay ahead is replaced by the current one, so the hourly limit runs from now
  // again.
  EXPECT_EQ(r.rec->stored().lastSend, Date{r.now});
  EXPECT_EQ(b->batch.size(), 36u);
}

}  // namespace
}  // namespace tivane::kit

// The shell's decisions as tables: sections and router, sidebar widths, the
// live-account watcher, and the popover's cards against the model's states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TivaneMac/shell_model.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using CPhase = kit::ConnectionStatus::Phase;

// Makes a location with just the fields these tests need. The country is the same for all of them,
// Tokyo included. Passing false for the last argument leaves the probe unset, which the card test
// uses for a location whose latency can't be measured.
kit::Location place(std::string id, std::string name, bool available, bool probe = true) {
  kit::Location l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.country = "SG";
  l.available = available;
  if (probe) l.probe = kit::LatencyProbe{"192.0.2.1", 443, std::nullopt};
  return l;
}

TEST(SectionTest, RawValuesAreExactAndTheOrderIsTheSidebars) {
  std::vector<std::string> raws;
  // Walks the sections in their declared order, collecting the raw names and turning each back
  // into its section, so one loop checks both the order and the round trip.
  for (Section s : kAllSections) {
    raws.emplace_back(rawValue(s));
    EXPECT_EQ(sectionFromRaw(rawValue(s)), s);
  }
  EXPECT_EQ(raws, (std::vector<std::string>{"connection", "overview", "devices", "account"}));
  // The title and the raw value differ for this section: it is shown as "Usage" but stored as
  // "overview". That is why "usage" is among the names refused below.
  EXPECT_EQ(titleKey(Section::overview), "Usage");
  // Matching is exact: other capitals, a space on either side and the empty string all give no
  // section.
  for (const char* bad : {"Connection", "DEVICES", " account", "account ", "", "usage"}) {
    EXPECT_FALSE(sectionFromRaw(bad)) << "'" << bad << "'";
  }
}

TEST(RouterTest, SubscribersGetTheCurrentValueAndEveryLaterOne) {
  MainWindowRouter r;
  r.setRequest(MainWindowRouter::Request::section(Section::devices));
  std::vector<std::optional<MainWindowRouter::Request>> seen;
  // Subscribing calls the listener at once with the pending request, before any further change,
  // which is why one value has been seen on the next line.
  const uint64_t id = r.subscribe([&](const auto& v) { seen.push_back(v); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], MainWindowRouter::Request::section(Section::devices));
  // A newer request replaces the pending one.
  r.setRequest(MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::create));
  EXPECT_EQ(r.request(), MainWindowRouter::Request::signIn(kit::SignInFlow::Mode::create));
  // A consumer that clears from inside its listener leaves none pending,
  // and the other listeners hear the clearing too.
  std::vector<std::optional<MainWindowRouter::Request>> other;
  // The pending sign-in request is delivered during this call, so the clearing happens inside
  // subscribe itself. It makes the router notify again, with no request, while the first delivery
  // is still under way. The test for a value keeps the listener from clearing a second time and
  // recursing.
  const uint64_t clearer = r.subscribe([&](const auto& v) {
    if (v) r.setRequest(std::nullopt);
  });
  EXPECT_FALSE(r.request());
  r.unsubscribe(clearer);
  r.unsubscribe(id);
  r.setRequest(MainWindowRouter::Request::section(Section::account));
  // The last value seen is the empty one from the clearing. Had the account request still been
  // delivered, it would stand here instead.
  EXPECT_EQ(seen.back(), std::nullopt) << "no delivery after unsubscribing";
}

// The sidebar is the wider text, rounded up, plus 70, held between 210 and 340; the window's least
// width is 610 more. A name of 140.2 rounds to 141 and gives 211 and 821. A name of 269.5 rounds
// to 270 and reaches the upper bound of 340 exactly, and 900 is cut to the same.
TEST(SidebarWidthTest, ClampedTextPlusChrome) {
  struct Case {
    double name, email, sidebar, window;
  };
  const Case cases[] = {
      {0, 0, 210, 820},      // no user
      {140, 90, 210, 820},   // short texts
      {140.2, 0, 211, 821},  // fractions round up before the chrome is added
      {90, 200, 270, 880},   // the wider of the two counts
      {269.5, 0, 340, 950}, {270, 10, 340, 950}, {900, 900, 340, 950},
  };
  for (const auto& c : cases) {
    const double w = SidebarWidth::of(c.name, c.email);
    EXPECT_EQ(w, c.sidebar) << c.name << " " << c.email;
    EXPECT_EQ(SidebarWidth::windowLeast(w), c.window) << c.name;
  }
}

// Replays steps against a watcher and records its two callbacks as a string. The second case
// starts with the screen step and gets its "+" with no scene step before it, so a new watcher
// takes the scene as active.
TEST(LiveAccountUpdatesTest, CallsAlternateAndFollowTheSceneOnlyWhenAsked) {
  struct Step {
    enum { screen, scene } what;
    bool value;
  };
  struct Case {
    bool follows;
    std::vector<Step> steps;
    std::string calls;  // "+" appeared, "-" disappeared
  };
  const Case cases[] = {
      // Shown while the scene is inactive: nothing until it becomes active.
      {true, {{Step::scene, false}, {Step::screen, true}, {Step::scene, true}}, "+"},
      {true, {{Step::screen, true}, {Step::scene, false}, {Step::scene, true}}, "+-+"},
      // Leaving the screen while inactive lowers the count once, not twice.
      {true, {{Step::screen, true}, {Step::scene, false}, {Step::screen, false}}, "+-"},
      // The popover ignores the scene.
      {false,
       {{Step::screen, true}, {Step::scene, false}, {Step::scene, true}, {Step::screen, false}},
       "+-"},
      {false, {{Step::screen, true}, {Step::screen, true}}, "+"},
  };
  for (const auto& c : cases) {
    // Declared outside the inner block because the watcher may still call back from its
    // destructor, and the string has to be alive then.
    std::string calls;
    {
      LiveAccountUpdates live(
          c.follows, [&] { calls += "+"; }, [&] { calls += "-"; });
      for (const auto& s : c.steps) {
        if (s.what == Step::screen) {
          live.setOnScreen(s.value);
        } else {
          live.setSceneActive(s.value);
        }
      }
      EXPECT_EQ(calls, c.calls);
    }
    // A rebuilt view's old instance gives its count back as it goes.
    const bool watching = c.calls.size() % 2 == 1;
    // The calls alternate and start with "+", so an odd length means one appearance has not been
    // given back. "+-+" has to end as "+-+-", while "+-" gets nothing more on destruction.
    EXPECT_EQ(calls, watching ? c.calls + "-" : c.calls);
  }
}

// The phase decides first: while loading, neither an account nor a reason changes the result. Once
// signed in, an account gives the status area whatever the reason says, and without one a reason
// turns it to unavailable. The second field of the wanted layout is true just in the rows that are
// signed in with an account.
TEST(PopoverLayoutTest, StateAreaByPhaseAccountAndReason) {
  using A = PopoverArea;
  struct Case {
    kit::AppPhase phase;
    bool account;
    std::optional<std::string> reason;
    PopoverLayout want;
  };
  const Case cases[] = {
      {kit::AppPhase::loading, false, std::nullopt, {A::loading, false}},
      {kit::AppPhase::loading, true, "x", {A::loading, false}},
      {kit::AppPhase::signedOut, false, "x", {A::signedOut, false}},
      // Signed in, nothing loaded yet and no reason: the cards show their own loading.
      {kit::AppPhase::signedIn, false, std::nullopt, {A::status, false}},
      {kit::AppPhase::signedIn, false, "Can't reach", {A::unavailable, false}},
      // An account wins over a stale reason.
      {kit::AppPhase::signedIn, true, "Can't reach", {A::status, true}},
      {kit::AppPhase::signedIn, true, std::nullopt, {A::status, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popoverLayout(c.phase, c.account, c.reason), c.want)
        << static_cast<int>(c.phase) << " " << c.account << " " << c.reason.value_or("-");
  }
}

// The action is disabled when there is nothing usable to connect to, and while disconnecting. The
// note is the model's message if there is one, else the reason connecting is blocked. It turns red
// by the error flag, except while connecting, and disconnecting drops it altogether.
TEST(StatusCardTest, HeadlineNoteAndActionAgainstTheConnection) {
  const auto sg = place("sg", "Singapore", true);
  const auto down = place("jp", "Tokyo", false);
  struct Case {
    const char* name;
    CPhase phase;
    std::optional<std::string> message;
    bool isError;
    std::optional<kit::Location> shown;
    bool locationsEmpty;
    std::string text, action;
    bool enabled, spinner, glow;
    std::optional<StatusCard::Note> note;
  };
  // The text names the location, so it has to match the name given to the unavailable place above.
  const std::string unavailable = "Tokyo is unavailable right now. Choose another location.";
  const Case cases[] = {
      {"no locations at all",
       CPhase::disconnected,
       {},
       false,
       {},
       true,
       "Not connected",
       "Connect",
       false,
       false,
       false,
       StatusCard::Note{"No locations are available yet. Try again later or contact us.", false}},
      {"locations but none shown",
       CPhase::disconnected,
       {},
       false,
       {},
       false,
       "Not connected",
       "Connect",
       false,
       false,
       false,
       StatusCard::Note{"Choose a location to connect.", false}},
      {"shown location unavailable",
       CPhase::disconnected,
       {},
       false,
       down,
       false,
       "Not connected",
       "Connect",
       false,
       false,
       false,
       StatusCard::Note{unavailable, false}},
      {"a model message takes the blocked note's place", CPhase::disconnected, "Server busy", false,
       down, false, "Not connected", "Connect", false, false, false,
       StatusCard::Note{"Server busy", false}},
      {"error: try again, red note", CPhase::disconnected, "Timed out", true, sg, false,
       "Not connected", "Try again", true, false, false, StatusCard::Note{"Timed out", true}},
      {"connecting ignores the error flag", CPhase::connecting, "Still trying", true, sg, false,
       "Connecting…", "Cancel", true, true, false, StatusCard::Note{"Still trying", false}},
      {"connected",
       CPhase::connected,
       {},
       false,
       sg,
       false,
       "Connected",
       "Disconnect",
       true,
       false,
       true,
       {}},
      {"connected with a warning", CPhase::connected, "Slow", true, sg, false, "Connected",
       "Disconnect", true, false, true, StatusCard::Note{"Slow", true}},
      {"disconnecting has no note",
       CPhase::disconnecting,
       "Bye",
       true,
       sg,
       false,
       "Disconnecting…",
       "Disconnecting…",
       false,
       true,
       false,
       {}},
  };
  for (const auto& c : cases) {
    StatusFacts f;
    f.connection.phase = c.phase;
    f.connection.setMessage(c.message);
    f.connection.isError = c.isError;
    // The connected location is left unset, so even the connected rows show the selection. The
    // order between the two is checked in the next test.
    f.selectedLocation = c.shown;
    f.locationsEmpty = c.locationsEmpty;
    const auto card = StatusCard::of(f);
    EXPECT_EQ(card.text, c.text) << c.name;
    EXPECT_EQ(card.actionLabel, c.action) << c.name;
    EXPECT_EQ(card.actionEnabled, c.enabled) << c.name;
    EXPECT_EQ(card.spinner, c.spinner) << c.name;
    EXPECT_EQ(card.glow, c.glow) << c.name;
    EXPECT_EQ(card.note, c.note) << c.name;
    // The caption depends on a location being shown, not on the phase.
    EXPECT_EQ(card.captionVisible, c.shown.has_value()) << c.name;
    if (!c.shown) {
      EXPECT_EQ(card.locationName, "No location selected") << c.name;
    }
  }
}

TEST(StatusCardTest, LatencyAndRoutingOnlyWhileConnected) {
  // One set of facts is changed step by step, so each check also rests on what was set before it.
  // The latency and the routing mode are in place from the start, which leaves the phase as the
  // reason they are missing at first.
  StatusFacts f;
  f.selectedLocation = place("sg", "Singapore", true);
  f.connection.routingMode = kit::RoutingMode::smart;
  f.serverLatency = kit::Latency{true, 42};
  f.connection.phase = CPhase::connecting;
  auto c = StatusCard::of(f);
  EXPECT_FALSE(c.latencyShown);
  EXPECT_FALSE(c.routingLine);
  f.connection.phase = CPhase::connected;
  c = StatusCard::of(f);
  EXPECT_TRUE(c.latencyShown);
  EXPECT_EQ(c.routingLine, "Smart Route on");
  // Still connected, but a measurement that failed is not shown. Clearing the routing mode on the
  // next line likewise removes its line without a change of phase.
  f.serverLatency = kit::Latency{false, 0};  // unreachable
  f.connection.routingMode.reset();
  c = StatusCard::of(f);
  EXPECT_FALSE(c.latencyShown);
  EXPECT_FALSE(c.routingLine);
  // The connected location is shown before the selection.
  f.connectedLocation = place("jp", "Tokyo", true);
  // The selection is still Singapore, yet the card names Tokyo. This flag is what the caption is
  // checked with.
  f.locationChosen = true;
  c = StatusCard::of(f);
  EXPECT_EQ(c.locationName, "Tokyo");
  EXPECT_EQ(c.caption, "Selected location");
}

// The fraction is used over quota, capped at 1: 25 of 100 gives 0.25 and 300 of 100 gives 1. A
// quota of zero or less gives 0, so there is no division by it. A trial's line begins with "Ends"
// and can rest on either date; other accounts get "Resets" from the cycle end and no line from an
// expiry alone.
TEST(AllowanceTest, FractionColourAndDateLine) {
  struct Case {
    const char* name;
    std::string status;
    int64_t used, quota;
    bool expires, cycle;
    double fraction;
    std::optional<std::string> linePrefix;
  };
  const Case cases[] = {
      {"no quota", "active", 500, 0, false, true, 0, "Resets "},
      {"negative quota", "active", 500, -5, false, false, 0, {}},
      {"over quota caps at 1", "active", 300, 100, false, false, 1, {}},
      {"trial ends at its expiry", "trial", 25, 100, true, true, 0.25, "Ends "},
      {"trial without expiry uses the cycle end", "trial", 0, 100, false, true, 0, "Ends "},
      {"trial with neither has no line", "trial", 0, 100, false, false, 0, {}},
      {"another capitalisation is not a trial", "Trial", 0, 100, true, false, 0, {}},
  };
  for (const auto& c : cases) {
    kit::Account a;
    a.subscription.status = c.status;
    a.subscription.quotaBytes = c.quota;
    a.usage.usedBytes = c.used;
    if (c.expires) a.subscription.expiresAt = kit::Date::fromUnix(1.8e9);
    if (c.cycle) a.subscription.cycleEnd = kit::Date::fromUnix(1.9e9);
    const auto al = Allowance::of(a);
    // The status is compared as written, so "Trial" counts as an ordinary account.
    EXPECT_EQ(al.trial, c.status == "trial") << c.name;
    EXPECT_DOUBLE_EQ(al.usedFraction, c.fraction) << c.name;
    if (c.linePrefix) {
      ASSERT_TRUE(al.dateLine) << c.name;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. The date after it is not compared.
      EXPECT_EQ(al.dateLine->rfind(*c.linePrefix, 0), 0u) << c.name << ": " << *al.dateLine;
    } else {
      EXPECT_FALSE(al.dateLine) << c.name;
    }
  }
}

// Any use above zero gets a bar of at least 4: 0.001 of 300 would be 0.3 wide. Zero itself has no
// bar. The colour changes at the boundary and not after it, amber from 0.75 and red from 0.9.
// Fractions outside 0 to 1 are held to the ends of the meter.
TEST(AllowanceTest, MeterBoundaries) {
  // Comparisons with NaN are false, so a clamp built on plain comparisons could let it through.
  // The meter has to treat it as nothing used.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const QColor blue = Palette::tivaneBlue().q();
  struct Case {
    double fraction, width;
    double bar;
    QColor colour;
  };
  const Case cases[] = {
      {0, 300, 0, blue},
      {0.001, 300, 4, blue},
      {0.7499, 300, 224.97, blue},
      {0.75, 300, 225, PopoverColor::amber()},
      {0.9, 300, 270, PopoverColor::red()},
      {1.5, 300, 300, PopoverColor::red()},
      {-0.2, 300, 0, blue},
      {nan, 300, 0, blue},
  };
  for (const auto& c : cases) {
    // A tolerance is needed because products such as 0.7499 times 300 are not exact in floating
    // point. The colour below is compared exactly.
    EXPECT_NEAR(ThinMeter::barWidth(c.fraction, c.width), c.bar, 1e-9) << c.fraction;
    EXPECT_EQ(ThinMeter::color(c.fraction), c.colour) << c.fraction;
  }
}

TEST(LocationCardTest, SelectionUsabilityAndTooltip) {
  const auto sg = place("sg", "Singapore", true);
  // Unavailable and without a probe, so its card can't be measured either.
  const auto jp = place("jp", "Tokyo", false, false);
  // While connecting or connected, the selected card is the one named by current; while
  // disconnected it is the saved choice, and none if the location is picked automatically. The
  // opacity tells two states apart: 0.55 for an unavailable card that can still be clicked, 0.45
  // for a disabled one.
  struct Case {
    const char* name;
    kit::Location loc;
    CPhase phase;
    std::optional<std::string> current;
    bool chosen;
    bool selected, connected, enabled;
    double opacity;
    bool tooltip;
    bool measurable;
    const char* status;
  };
  const Case cases[] = {
      {"auto chosen: no card selected",
       sg,
       CPhase::disconnected,
       {},
       false,
       false,
       false,
       true,
       1,
       false,
       true,
       "Available"},
      {"chosen and disconnected",
       sg,
       CPhase::disconnected,
       {},
       true,
       true,
       false,
       true,
       1,
       false,
       true,
       "Available"},
      {"unavailable stays clickable while disconnected",
       jp,
       CPhase::disconnected,
       {},
       false,
       false,
       false,
       true,
       0.55,
       false,
       false,
       "Unavailable"},
      {"connected card", sg, CPhase::connected, "sg", true, true, true, true, 1, false, true,
       "Connected"},
      {"another available card while connected", sg, CPhase::connected, "jp", true, false, false,
       true, 1, true, true, "Available"},
      {"unavailable while connected", jp, CPhase::connected, "sg", true, false, false, false, 0.45,
       false, false, "Unavailable"},
      {"connecting disables all but the selection", sg, CPhase::connecting, "jp", true, false,
       false, false, 0.45, false, true, "Available"},
      {"the selection stays enabled while connecting", sg, CPhase::connecting, "sg", true, true,
       false, true, 1, false, true, "Available"},
  };
  for (const auto& c : cases) {
    LocationFacts f;
    f.phase = c.phase;
    f.current = c.current;
    f.locationChosen = c.chosen;
    // The saved selection is the same in every row. In the rows where current is "jp" it differs
    // from the card in use, and the Singapore card must then not appear selected.
    f.selectedId = "sg";
    const auto card = LocationCard::of(c.loc, f);
    EXPECT_EQ(card.selected, c.selected) << c.name;
    EXPECT_EQ(card.connected, c.connected) << c.name;
    EXPECT_EQ(card.enabled, c.enabled) << c.name;
    EXPECT_DOUBLE_EQ(card.opacity, c.opacity) << c.name;
    // Checks just whether there is a tooltip. It appears for an available card other than the
    // connected one, where a click would switch; its wording is checked after the loop.
    EXPECT_EQ(!card.tooltip.empty(), c.tooltip) << c.name;
    EXPECT_EQ(card.measurable, c.measurable) << c.name;
    EXPECT_EQ(card.status, c.status) << c.name;
  }
  LocationFacts f;
  f.phase = CPhase::connected;
  f.current = "jp";
  EXPECT_EQ(LocationCard::of(sg, f).tooltip, "Connect to Singapore");
  // The status dot: green when connected, a little fainter when available, grey otherwise.
  QColor fainter = PopoverColor::green();
  // QColor stores alpha as an integer, so the expected colour is made through the same kind of
  // call to get the same rounding.
  fainter.setAlphaF(0.85f);
  EXPECT_EQ(LocationCard::of(sg, f).dot, fainter);
  // Changing current alone moves Singapore from available to connected, so the change of dot comes
  // from that field. Tokyo stays grey because it is unavailable.
  f.current = "sg";
  EXPECT_EQ(LocationCard::of(sg, f).dot, PopoverColor::green());
  EXPECT_EQ(LocationCard::of(jp, f).dot, PopoverColor::white(0.35));
}

TEST(LocationsTest, BodyColumnsAndEmptyText) {
  // With the first flag false and no locations, the second flag decides between loading and empty.
  // The third call keeps that flag set and still gives the grid.
  EXPECT_EQ(locationsBody(false, true, 0), LocationsBody::loading);
  EXPECT_EQ(locationsBody(false, false, 0), LocationsBody::empty);
  EXPECT_EQ(locationsBody(true, true, 3), LocationsBody::grid);
  // The results fit one column more than the count, up to three: 1 gives 2, 2 gives 3 and 9 stays
  // at 3.
  EXPECT_EQ(locationColumns(1), 2);
  EXPECT_EQ(locationColumns(2), 3);
  EXPECT_EQ(locationColumns(9), 3);
  EXPECT_TRUE(autoCardEnabled(CPhase::connected));
  EXPECT_FALSE(autoCardEnabled(CPhase::disconnecting));
  EXPECT_EQ(emptyLocationsText(std::nullopt),
            "No locations are available yet. Try again later or contact us.");
}

TEST(SignedOutCardTest, ReasonVerbatimElseTheOffer) {
  EXPECT_EQ(signedOutLine(std::nullopt), "New accounts get 1 GB free for 7 days.");
  // An empty reason is still a reason and is shown as it is. The offer appears only when there is
  // none at all, so the two must not be treated alike.
  EXPECT_EQ(signedOutLine(std::string()), "");
  EXPECT_EQ(signedOutLine("This device was removed."), "This device was removed.");
}

TEST(TrayContentTest, SpeedOnlyWhileConnected) {
  for (CPhase p : {CPhase::disconnected, CPhase::connecting, CPhase::disconnecting}) {
    // The speeds passed in are not zero, so the bare tooltip shows that the phase suppresses them.
    const auto t = TrayContent::of(p, 5000, 10);
    EXPECT_FALSE(t.connected);
    EXPECT_EQ(t.tooltip, "Tivane VPN");
  }
  const auto t = TrayContent::of(CPhase::connected, 1500000, 200);
  EXPECT_TRUE(t.connected);
  EXPECT_EQ(t.tooltip.rfind("Tivane VPN, ", 0), 0u) << t.tooltip;
  // More text has to follow the prefix, but its wording and units are left open here.
  EXPECT_GT(t.tooltip.size(), std::string("Tivane VPN, ").size());
}

}  // namespace
}  // namespace tivane::ui

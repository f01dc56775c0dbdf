// What an assistive tool reads of the painted widgets, asked through Qt's
// accessibility interface as a screen reader's bridge asks it.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/l10n.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/figures_strip.h"
#include "TivaneUI/location_list.h"
#include "TivaneUI/protection_chart.h"
#include "TivaneUI/status_column.h"
#include "TivaneUI/usage_view.h"
#include "testutil/fake_model.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using testing::accountWith;
using testing::FakeModel;
using testing::location;

// One element as a tool sees it. Name, role and state are copies from the moment of reading, while
// iface is a borrowed pointer to the live element. After a refresh() the copies are old and
// children() has to be called again.
struct Seen {
  std::string name;
  QAccessible::Role role;
  QAccessible::State state;
  QAccessibleInterface* iface;
  QStringList actions() const {
    // An element without actions may have no action interface at all. Giving an empty list for
    // that lets a test ask isEmpty() in both cases.
    auto* a = iface->actionInterface();
    return a ? a->actionNames() : QStringList{};
  }
};

// Reads the direct children in order and checks the links both ways, since a screen reader walks
// from child to parent and back as well as down.
std::vector<Seen> children(QWidget* w) {
  QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
  std::vector<Seen> out;
  for (int k = 0; k < i->childCount(); ++k) {
    QAccessibleInterface* c = i->child(k);
    EXPECT_TRUE(c && c->isValid());
    // A null child has already been reported as a failure and is left out, so the entries after it
    // move up by one in the result.
    if (!c) continue;
    EXPECT_EQ(c->parent(), i);
    EXPECT_EQ(i->indexOfChild(c), k);
    out.push_back({c->text(QAccessible::Name).toStdString(), c->role(), c->state(), c});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Seen>& s) {
  std::vector<std::string> out;
  for (const auto& e : s) out.push_back(e.name);
  return out;
}

// Returns a reference into s, so the list must outlive its use. Called on a temporary, the result
// holds only to the end of that statement. With equal names the first one wins.
const Seen& named(const std::vector<Seen>& s, const std::string& name) {
  for (const auto& e : s)
    if (e.name == name) return e;
  ADD_FAILURE() << "no element named " << name;
  // Static, so the reference returned after a miss stays valid. Its iface is null.
  static const Seen none{};
  return none;
}

// Fixes the language to English because the expected texts are English ones, and clears the choice
// afterwards so that other tests in the process do not inherit it.
class PaintedAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::L10n::setChosenLanguage(std::string("en")); }
  void TearDown() override { kit::L10n::setChosenLanguage(std::nullopt); }
};

TEST_F(PaintedAccessibilityTest, LocationRowsAreButtonsThatReadTheirLines) {
  FakeModel m;
  m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true),
                             location("jp", "<b>Tokyo</b>", "JP", false, true),
                             location("sg", "Singapore", "SG", true, false)});
  // Three cases in one list: Frankfurt has a measured time, Singapore was tried without an answer,
  // and Tokyo has no entry.
  m.s.latencies["de"] = kit::Latency::ms(42);
  m.s.latencies["sg"] = kit::Latency::unreachable();
  m.s.locationChosen = true;
  m.s.selectedLocationId = "de";
  m.autoText = "Fastest now: Frankfurt";
  LocationList list(m);
  list.resize(320, 900);
  list.show();

  // The order matters below: 0 is the heading, 1 the test button, 2 the Auto row, and 3 to 5 are
  // the locations as the account lists them.
  const auto seen = children(&list);
  EXPECT_EQ(names(seen),
            (std::vector<std::string>{"Locations", "Test latency", "Auto, Fastest now: Frankfurt",
                                      "Frankfurt, Available, Response time: 42 ms (Good)",
                                      // Outside text is read as it stands, never as markup.
                                      "<b>Tokyo</b>, Unavailable",
                                      // Unreachable: nothing after the availability word.
                                      "Singapore, Available"}));
  const Seen& autoRow = seen[2];
  const Seen& de = seen[3];
  EXPECT_EQ(autoRow.role, QAccessible::Button);
  // Auto's own line names Frankfurt as well, but a location has been chosen, so the selection
  // belongs to the Frankfurt row alone.
  EXPECT_FALSE(autoRow.state.selected);
  EXPECT_EQ(de.role, QAccessible::Button);
  EXPECT_TRUE(de.state.selectable);
  EXPECT_TRUE(de.state.selected);
  EXPECT_FALSE(seen[4].state.selected);

  // A tool's press does what a click does.
  seen[4].iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  autoRow.iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Tokyo was pressed although it reads as unavailable, and the choice still reaches the model.
  // Auto goes through a call of its own and adds nothing to this list.
  EXPECT_EQ(m.chosen, (std::vector<std::string>{"jp"}));
  EXPECT_EQ(m.calls["chooseAuto"], 1);

  // The element's rectangle is the row's, on screen.
  const QRectF row = list.rowRects()[1];
  EXPECT_EQ(de.iface->rect(),
            QRect(list.mapToGlobal(row.toAlignedRect().topLeft()), row.toAlignedRect().size()));

  // The test button is read as disabled while it cannot run.
  m.canTest = false;
  list.refresh();
  // Read afresh: the states in seen were copied before canTest changed.
  const auto after = children(&list);
  const Seen& test = named(after, "Test latency");
  EXPECT_TRUE(test.state.disabled);
  EXPECT_TRUE(test.actions().isEmpty());
}

TEST_F(PaintedAccessibilityTest, WithoutAnAccountTheAutoRowIsBare) {
  FakeModel m;
  LocationList list(m);
  list.resize(320, 400);
  const auto seen = children(&list);
  const Seen& autoRow = named(seen, "Auto");
  // With no account there is nothing to choose, so the row is plain text without a press action,
  // not a disabled button.
  EXPECT_EQ(autoRow.role, QAccessible::StaticText);
  EXPECT_FALSE(autoRow.state.selectable);
  EXPECT_TRUE(autoRow.actions().isEmpty());

  // A list that shrinks leaves no element behind that still answers.
  m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true)});
  list.refresh();
  // Child 3 is the first location, after the heading, the test button and Auto. The pointer is
  // kept on purpose while the list shrinks below.
  QAccessibleInterface* row = QAccessible::queryAccessibleInterface(&list)->child(3);
  ASSERT_TRUE(row);
  m.s.account = accountWith({});
  list.refresh();
  // A tool may go on holding an element after its row has gone. The object has to remain callable
  // then, reporting itself invalid and giving an empty name instead of the old "Frankfurt".
  EXPECT_FALSE(row->isValid());
  EXPECT_EQ(row->text(QAccessible::Name), QString());
}

TEST_F(PaintedAccessibilityTest, FiguresReadTheirLabelAndFinalValue) {
  FakeModel m;
  FiguresStrip strip(m);
  strip.resize(600, strip.heightForWidth(600));
  // With no latency known the value is an en dash, while the counters start from a real 0.
  EXPECT_EQ(names(children(&strip)),
            (std::vector<std::string>{"Latency, \u2013", "Ads blocked, 0", "Trackers stopped, 0",
                                      "Malicious sites, 0"}));

  m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true)});
  m.s.latencies["de"] = kit::Latency::ms(310);
  strip.refresh();
  // Read straight after refresh() with no waiting, so the name must carry 310 at once. The word
  // follows the time: 42 ms was "Good" in the location list, 310 ms is "Slow".
  EXPECT_EQ(children(&strip)[0].name, "Latency, Response time: 310 ms (Slow)");
}

TEST_F(PaintedAccessibilityTest, SpeedIsSpokenOnlyWhileARateIsShown) {
  FakeModel m;
  testing::FakeSampler sampler;
  m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true)});
  m.s.connection.phase = ConnectionPhase::connected;
  m.s.connection.locationId = "de";
  StatusColumn column(m, sampler, nullptr);
  column.resize(320, column.heightForWidth(320));
  // The column has other elements too, so only names that start with "Download speed" are
  // collected; an empty result means that the readout is not exposed.
  const auto spoken = [&] {
    std::vector<std::string> out;
    for (const auto& e : children(&column))
      if (e.name.rfind("Download speed", 0) == 0) out.push_back(e.name);
    return out;
  };
  EXPECT_TRUE(spoken().empty()) << "no rate yet: the readout is not read";
  // Units are decimal: 1,500,000 bytes a second read as 1.5 MB/s, and 200 stay plain bytes. The
  // new sample has to be picked up without a refresh() call.
  sampler.h.append({1500000, 200});
  EXPECT_EQ(spoken(), (std::vector<std::string>{"Download speed 1.5 MB/s, upload speed 200 B/s"}));
  m.s.connection.phase = ConnectionPhase::disconnected;
  column.refresh();
  EXPECT_TRUE(spoken().empty()) << "the rate stays in the history but is no longer shown";
}

// Builds one entry per pair of date and downloaded bytes. The upload is 500 MB for every day, so a
// total is the download plus 0.5 GB.
kit::Usage usageOf(std::vector<std::pair<std::string, int64_t>> days) {
  kit::Usage u;
  for (auto& [date, down] : days) {
    kit::DailyUsage d;
    d.date = date;
    d.downloadBytes = down;
    d.uploadBytes = 500'000'000;
    u.daily.push_back(d);
  }
  return u;
}

TEST_F(PaintedAccessibilityTest, ChartsCarryTheirNamesAndTheTipReadsTheDay) {
  UsageChartView usage;
  // Pins today, so the days the chart covers do not depend on when the test runs.
  usage.now = [] { return *kit::parseDay("2026-03-10"); };
  usage.resize(700, 2 * 18 + 24 + 14 + 234);
  EXPECT_EQ(
      names(children(&usage)),
      (std::vector<std::string>{"Daily usage", "Usage appears here after your first connection."}));
  usage.setUsage(usageOf({{"2026-03-09", 1'000'000'000}, {"2026-03-10", 2'000'000'000}}));
  auto seen = children(&usage);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "Daily usage");
  EXPECT_EQ(seen[1].role, QAccessible::Chart);
  // Pinning a day opens its tip without a mouse, and the tip appears as a third element after the
  // chart.
  usage.pinned().set(std::string("2026-03-10"));
  seen = children(&usage);
  ASSERT_EQ(seen.size(), 3u);
  // The total is worked out from the day's two figures: 2,000,000,000 + 500,000,000 bytes make 2.5
  // GB.
  EXPECT_EQ(seen[2].name, "Mar 10, 2026, Download, 2 GB, Upload, 500 MB, Total, 2.5 GB");

  ProtectionChartView protection;
  protection.resize(700, protection.heightForWidth(700));
  const auto p = children(&protection);
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[1].name, "Protection");
  EXPECT_EQ(p[1].role, QAccessible::Chart);
}

// Counts removals and leaves the account as it is, so a removed device stays listed. An empty
// account stands for one that has not loaded yet.
class Devices : public DevicesModel {
 public:
  std::optional<kit::Account> a;
  std::optional<std::string> thisId;
  int removals = 0;
  const std::optional<kit::Account>& account() const override { return a; }
  const std::optional<std::string>& thisDeviceId() const override { return thisId; }
  void removeDevice(const kit::Device&) override { ++removals; }
};

TEST_F(PaintedAccessibilityTest, DeviceRowsReadAsOneAndOfferRemove) {
  Devices m;
  DevicesView page(m);
  page.resize(700, 600);
  EXPECT_EQ(names(children(&page)).back(), "Loading");

  kit::Device me, other;
  me.id = "me";
  me.name = "Work laptop";
  me.platform = "linux";
  other.id = "tv";
  other.name = "<b>Living room</b>";
  other.platform = "linux";
  m.a = kit::Account{};
  m.a->subscription.deviceLimit = 5;
  // This device is put last on purpose; the page must move it to the top, as rows[0] shows below.
  m.a->devices = {other, me};
  m.thisId = "me";
  page.refresh();
  page.show();

  std::vector<Seen> rows;
  // The page also exposes buttons and other elements, so the rows are picked by their role.
  for (const auto& e : children(&page))
    if (e.role == QAccessible::ListItem) rows.push_back(e);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Work laptop, Linux, Idle, This device");
  EXPECT_EQ(rows[1].name, "<b>Living room</b>, Linux, Idle");
  EXPECT_EQ(rows[1].actions(), QStringList{"Remove"});
  // The remove buttons stay elements of their own.
  EXPECT_EQ(named(children(&page), "Remove <b>Living room</b>").role, QAccessible::Button);

  // The row's Remove asks first, and the question shows the name as typed.
  rows[1].iface->actionInterface()->doAction("Remove");
  ASSERT_TRUE(page.confirmation()->isVisible());
  EXPECT_EQ(m.removals, 0);
  // QMessageBox gives its text label this object name, which is the way to reach it from outside.
  auto* label = page.confirmation()->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text().toStdString(), "Remove <b>Living room</b>?");
  // Plain text has to be set explicitly: under Qt's automatic format the tags in the device name
  // would be drawn as bold type.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  EXPECT_EQ(m.removals, 1);
}

}  // namespace
}  // namespace tivane::ui

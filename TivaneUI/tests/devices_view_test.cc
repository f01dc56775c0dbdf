#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

kit::Device device(const std::string& id, std::optional<std::string> kind = {},
                   bool revoked = false) {
  kit::Device d;
  d.id = id;
  d.name = "Device " + id;
  d.platform = "linux";
  d.kind = std::move(kind);
  if (revoked) d.revokedAt = kit::Date{1};
  return d;
}

// An account with these devices and slots.
kit::Account accountWith(std::vector<kit::Device> devices, int64_t limit) {
  kit::Account a;
  a.subscription.deviceLimit = limit;
  a.devices = std::move(devices);
  return a;
}

class FakeDevicesModel : public DevicesModel {
 public:
  std::optional<kit::Account> a;
  std::optional<std::string> thisId;
  std::vector<std::string> removals;  // the ids asked for, in order
  const std::optional<kit::Account>& account() const override { return a; }
  const std::optional<std::string>& thisDeviceId() const override { return thisId; }
  void removeDevice(const kit::Device& d) override { removals.push_back(d.id); }
  const std::optional<std::string>& accountUnavailable() const override { return unavailable; }
  bool isRefreshing() const override { return refreshing; }
  void refresh() override { ++refreshes; }
  void publish() { changed(); }
  std::optional<std::string> unavailable;
  bool refreshing = false;
  int refreshes = 0;
};

TEST(DeviceListTest, ThisDeviceFirstAndRevokedLeftOut) {
  kit::Account a;
  a.devices = {device("a"), device("me"), device("b", "link"), device("gone", {}, true)};
  struct Case {
    std::optional<std::string> thisId;
    std::vector<std::string> order;
    std::vector<bool> mine;
  } cases[] = {
      {"me", {"me", "a", "b"}, {true, false, false}},
      {std::nullopt, {"a", "me", "b"}, {false, false, false}},
      {"gone",
       {"a", "me", "b"},
       {false, false, false}},  // revoked: not listed, so nobody is this device
  };
  for (const auto& c : cases) {
    const auto list = DeviceList::of(a, c.thisId);
    std::vector<std::string> ids;
    std::vector<bool> mine;
    for (const auto& e : list) {
      ids.push_back(e.device.id);
      mine.push_back(e.isThisDevice);
    }
    EXPECT_EQ(ids, c.order) << c.thisId.value_or("-");
    EXPECT_EQ(mine, c.mine) << c.thisId.value_or("-");
  }
  EXPECT_EQ(DeviceList::confirmationTitle(device("x")), "Remove Device x?");
  EXPECT_NE(DeviceList::confirmationMessage(device("x", "link")).find("Its link stops working"),
            std::string::npos);
  EXPECT_NE(DeviceList::confirmationMessage(device("x", "app")).find("loses VPN access"),
            std::string::npos);
  EXPECT_NE(DeviceList::confirmationMessage(device("x")).find("loses VPN access"),
            std::string::npos);
}

// The page keeps nothing of a removal it asked for: until the reloaded
// account drops the row, the row looks as it did and asks again.
TEST(DevicesViewTest, ARemovalInProgressLeavesTheRowAsItWas) {
  FakeDevicesModel m;
  m.a = kit::Account{};
  m.a->devices = {device("me"), device("tv")};
  m.thisId = "me";
  DevicesView page(m);
  page.resize(700, 500);
  page.show();
  // The row's icon and texts, left of its Remove (whose tint follows the pointer).
  const auto rowOf = [&](const std::string& id) {
    const QPushButton* b = page.removeButton(id);
    return testing::grab(page).copy(QRect(0, b->y() - 20, b->x() - 4, b->height() + 40));
  };
  const QImage before = rowOf("tv");

  // Cancel and Escape: nothing held, nothing asked of the model.
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  ASSERT_TRUE(page.removing().value());
  EXPECT_TRUE(page.confirmation()->isVisible());
  EXPECT_EQ(page.confirmation()->text().toStdString(), "Remove Device tv?");
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("cancelRemove"), Qt::LeftButton);
  EXPECT_FALSE(page.removing().value());
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  QTest::keyClick(page.confirmation(), Qt::Key_Escape);
  EXPECT_FALSE(page.removing().value()) << "Escape closes without a request";
  EXPECT_TRUE(m.removals.empty());

  // Confirmed: one request; the row and its Remove stay as they were.
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  ASSERT_EQ(m.removals.size(), 1u);
  EXPECT_EQ(m.removals[0], "tv");
  EXPECT_FALSE(page.removing().value());
  m.publish();  // an unrelated change while the request runs
  ASSERT_TRUE(page.removeButton("tv")->isEnabled());
  EXPECT_EQ(rowOf("tv"), before) << "the row is drawn as before, not dimmed";

  // A second confirmation is a second, independent request.
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  ASSERT_TRUE(page.confirmation()->isVisible());
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  ASSERT_EQ(m.removals.size(), 2u);
  EXPECT_EQ(m.removals[1], "tv");
}

// The header as drawn: the count, the marks that are filled, the words a
// screen reader hears, and the count stepping when a device goes.
TEST(DevicesViewTest, HeaderCountsMarksAndSpeaksTheSlots) {
  FakeDevicesModel m;
  m.a = kit::Account{};
  m.a->subscription.deviceLimit = 5;
  m.a->devices = {device("me"), device("tv"), device("pc"), device("tab")};
  m.thisId = "me";
  Appearance::overrideReduceMotion(false);
  DevicesView page(m);
  page.resize(700, 600);
  page.show();
  ASSERT_NE(page.header(), nullptr);
  EXPECT_EQ(page.header()->accessibleName().toStdString(),
            "4 of 5 device slots used. 1 slot available.");
  EXPECT_DOUBLE_EQ(page.shownUsed(), 4) << "the first count shows at once";

  // Marks: filled ones take the gradient, a free one only its outline over
  // the card, so its middle stays the card's own colour.
  const auto middleOf = [&](int i) {
    const QRectF r = page.slotsRect();
    const double w = (r.width() - 8 * 4) / 5;
    const QImage shot = testing::grab(page);
    return shot.pixelColor(QPointF(r.left() + i * (w + 8) + w / 2, r.center().y()).toPoint());
  };
  ASSERT_FALSE(page.slotsRect().isEmpty());
  const QColor filled = middleOf(0), free = middleOf(4);
  // The card's sky shades a little from mark to mark.
  EXPECT_LT(testing::distance(middleOf(3), filled), 12);
  EXPECT_GT(testing::distance(filled, free), 60);
  const QColor start = Palette::gradientStart().q(), end = Palette::gradientEnd().q();
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <
           90;
  };
  EXPECT_TRUE(near(filled, start) || near(filled, end)) << filled.name().toStdString();

  // A device goes: the number counts down, the fourth mark empties.
  m.a->devices.pop_back();
  m.publish();
  EXPECT_GT(page.shownUsed(), 3.5) << "a change counts rather than jumps";
  EXPECT_EQ(page.header()->accessibleName().toStdString(),
            "3 of 5 device slots used. 2 slots available.")
      << "the label carries the final count at once";
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return page.shownUsed() == 3 && page.shownSlots() == 3; }, 3000));
  EXPECT_LT(testing::distance(middleOf(3), free), 12);

  // Reduced motion: the change shows at once.
  Appearance::overrideReduceMotion(true);
  m.a->devices.pop_back();
  m.publish();
  EXPECT_DOUBLE_EQ(page.shownUsed(), 2);
  EXPECT_DOUBLE_EQ(page.shownSlots(), 2);

  // No limit: no marks, and the label is the sentence alone.
  m.a->subscription.deviceLimit = 0;
  m.publish();
  EXPECT_TRUE(page.slotsRect().isEmpty());
  EXPECT_EQ(page.header()->accessibleName().toStdString(), "2 of 0 device slots used");
}

// Before the account: the placeholder, then the card that says why it
// cannot load, with a Try again that waits while a reload runs; the rows
// once it arrives.
TEST(DevicesViewTest, WithoutAnAccountThePlaceholderOrTheCannotLoadCard) {
  FakeDevicesModel m;
  DevicesView page(m);
  page.resize(700, 600);
  page.show();
  QApplication::processEvents();
  EXPECT_TRUE(page.pending().isHidden()) << "still loading: the placeholder cards";
  const QImage loading = testing::grab(page);
  EXPECT_NE(loading.pixelColor(60, 60), loading.pixelColor(60, 560)) << "no placeholder drawn";

  m.unavailable = "The account could not be loaded.";
  m.publish();
  QApplication::processEvents();
  ASSERT_FALSE(page.pending().isHidden());
  EXPECT_TRUE(page.pending().showsError());
  page.pending().retryButton().click();
  EXPECT_EQ(m.refreshes, 1);
  m.refreshing = true;
  m.publish();
  EXPECT_FALSE(page.pending().retryButton().isEnabled()) << "greyed out while the reload runs";

  m.unavailable.reset();
  m.refreshing = false;
  m.a = kit::Account{};
  m.a->subscription.deviceLimit = 3;
  m.a->devices = {device("a"), device("b")};
  m.publish();
  QApplication::processEvents();
  EXPECT_TRUE(page.pending().isHidden());
  EXPECT_EQ(page.entries().size(), 2u);
  EXPECT_NE(page.removeButton("a"), nullptr);
}

// A removed device's row fades out where it was while the rows below
// slide up, an added one fades in, along the row motion; the first list
// and a list under reduce motion change at once.
TEST(DevicesViewTest, RowsFadeInAndOutAndSlideAlongTheRowMotion) {
  Appearance::overrideReduceMotion(false);
  {
    FakeDevicesModel m;
    m.a = kit::Account{};
    m.a->subscription.deviceLimit = 5;
    m.a->devices = {device("a"), device("b"), device("c")};
    DevicesView page(m);
    page.resize(700, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page)) << "the list changes on a page in view";
    const double t0 = FrameClock::shared().now();
    EXPECT_DOUBLE_EQ(page.entering("a", t0), 1) << "the first list shows at once";
    const int cWas = page.removeButton("c")->y();
    const int rowHeight = (cWas - page.removeButton("a")->y()) / 2;
    // How far a Remove stands out from the card: its label's strongest pixel
    // against its empty corner.
    const auto inkIn = [](const QImage& img, const QRect& r) {
      const QColor ground(img.pixel(r.topLeft()));
      int ink = 0;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
          const QColor c(img.pixel(x, y));
          ink = std::max(ink, std::abs(c.red() - ground.red()) +
                                  std::abs(c.green() - ground.green()) +
                                  std::abs(c.blue() - ground.blue()));
        }
      return ink;
    };
    const QRect bAt = page.removeButton("b")->geometry();
    const int bShown = inkIn(testing::grab(page), bAt);
    ASSERT_GT(bShown, 100);

    // The first frames of each change are seen at the moment it was
    // published: on a loaded machine a grab takes a good part of the fade.
    // Steady time again for the waits that let it settle.
    FrameClock& clock = FrameClock::shared();
    double frozen = 0;
    struct SteadyAgain {
      FrameClock& c;
      ~SteadyAgain() { c.setNow({}); }
    } steadyAgain{clock};
    const auto freeze = [&] {
      frozen = clock.now();
      clock.setNow([&frozen] { return frozen; });
    };
    freeze();
    m.a->devices = {device("a"), device("c"), device("d")};
    m.publish();
    // The buttons given up are gone before anything is drawn again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_GT(inkIn(testing::grab(page), bAt), bShown * 0.6)
        << "b's Remove goes with its row's fade, not at once";
    for (const auto* b : page.findChildren<QPushButton*>()) {
      if (b->accessibleName() == "Remove Device b") {
        EXPECT_FALSE(b->isEnabled()) << "a Remove on its way out asks for nothing";
      }
    }
    const double t = FrameClock::shared().now();
    const double end = t + Motion::row().duration + 0.01;
    EXPECT_EQ(page.leaving(t), 1u) << "b fades out where it was";
    EXPECT_EQ(page.leaving(end), 0u);
    EXPECT_LT(page.entering("d", t), 0.5);
    EXPECT_DOUBLE_EQ(page.entering("d", end), 1);
    EXPECT_DOUBLE_EQ(page.entering("a", t), 1) << "a row that stays does not fade";
    EXPECT_GT(page.slot("c", t), 1.5) << "c starts from its old slot";
    EXPECT_DOUBLE_EQ(page.slot("c", end), 1);
    EXPECT_DOUBLE_EQ(page.slot("a", t), 0);
    // Its Remove travels with it.
    EXPECT_GT(page.removeButton("c")->y(), cWas - 20);
    (void)testing::grab(page);  // paints the leaving row and the moving ones
    clock.setNow({});
    QTest::qWait(static_cast<int>(Motion::row().duration * 1000) + 150);
    EXPECT_EQ(page.removeButton("c")->y(), cWas - rowHeight) << "settled one row higher";
    int shownButtons = 0;
    for (const auto* b : page.findChildren<QPushButton*>())
      shownButtons += dynamic_cast<const RemoveButton*>(b) && b->isVisible();
    EXPECT_EQ(shownButtons, 3) << "a, c and d; b's went with its row";

    // A row added last: its Remove comes in with it.
    freeze();
    m.a->devices = {device("a"), device("c"), device("d"), device("e")};
    m.publish();
    const auto removeInk = [&](const QImage& img) {
      return inkIn(img, page.removeButton("e")->geometry());
    };
    ASSERT_LT(page.entering("e", FrameClock::shared().now()), 0.5);
    const int fadingInk = removeInk(testing::grab(page));
    clock.setNow({});
    QTest::qWait(static_cast<int>(Motion::row().duration * 1000) + 150);
    const int settledInk = removeInk(testing::grab(page));
    EXPECT_GT(settledInk, 100);
    EXPECT_LT(fadingInk, settledInk * 0.6) << "the new row's Remove shows before its row";

    Appearance::overrideReduceMotion(true);
    m.a->devices = {device("a")};
    m.publish();
    const double u = FrameClock::shared().now();
    EXPECT_EQ(page.leaving(u), 0u) << "reduce motion: rows go at once";
    EXPECT_DOUBLE_EQ(page.entering("a", u), 1);
  }
  Appearance::overrideReduceMotion(true);
}

// The card holding the list is as high as its rows, with no floor of its own.
TEST(DevicesViewTest, TheListCardIsAsHighAsItsRows) {
  FakeDevicesModel m;
  m.a = accountWith({device("tv")}, 3);
  DevicesView page(m);
  page.resize(700, 600);
  page.show();
  const QImage img = testing::grab(page);
  const QPushButton* b = page.removeButton("tv");
  const int rowCentre = b->y() + b->height() / 2;
  // Down the middle from the row: where the card gives way to the ground
  // that the page's margin shows.
  const int x = page.width() / 2;
  int end = rowCentre;
  while (end < img.height() && img.pixel(x, end) != img.pixel(4, end)) ++end;
  // Half the row, then the card's 6-point padding.
  const auto rows = page.accessibleElements();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(end, rowCentre + rows[0].rect.height() / 2 + 6, 3);
}

// A name too long for one line wraps and its row grows, the rows below
// moving down with it; the Remove stays centred on its own row.
TEST(DevicesViewTest, ALongNameWrapsAndGrowsItsRow) {
  FakeDevicesModel m;
  m.a = accountWith({device("short"), device("long"), device("after")}, 5);
  m.a->devices[1].name =
      "The shared family computer in the upstairs study next to the bookshelf, by the window";
  DevicesView page(m);
  page.resize(420, 900);
  page.show();
  const auto rows = page.accessibleElements();
  ASSERT_EQ(rows.size(), 3u);
  const QFontMetricsF name(systemFont(14, Weight::semibold));
  EXPECT_GT(rows[1].rect.height(), rows[0].rect.height() + name.height() - 1)
      << "the long name has a line of its own";
  EXPECT_DOUBLE_EQ(rows[2].rect.height(), rows[0].rect.height());
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_DOUBLE_EQ(rows[i].rect.top(), rows[i - 1].rect.bottom()) << "row " << i;
  for (size_t i = 0; i < rows.size(); ++i) {
    const QPushButton* b = page.removeButton(m.a->devices[i].id);
    EXPECT_NEAR(b->geometry().center().y(), rows[i].rect.center().y(), 1) << "row " << i;
  }
  // Drawn in full: ink on each of the name's lines, none cut by "…".
  const QImage img = testing::grab(page);
  const QRectF r = rows[1].rect;
  const QColor ground(img.pixel(static_cast<int>(r.right()) - 2, static_cast<int>(r.top()) + 2));
  const auto inkRows = [&](double top, double bottom) {
    int n = 0;
    for (int y = static_cast<int>(top); y < static_cast<int>(bottom); ++y)
      for (int x = static_cast<int>(r.left()) + 64; x < static_cast<int>(r.right()); ++x)
        if (testing::distance(QColor(img.pixel(x, y)), ground) > 80) {
          ++n;
          break;
        }
    return n;
  };
  EXPECT_GT(inkRows(r.top(), r.bottom()), inkRows(rows[0].rect.top(), rows[0].rect.bottom()) + 8)
      << "more lines of text in the long row";
  EXPECT_GE(page.contentHeight(), static_cast<int>(rows[2].rect.bottom()));
}

// The last row removed fades out where it was, its Remove with it, while
// the empty state comes in; then only the empty state is left.
TEST(DevicesViewTest, TheLastRowFadesOutIntoTheEmptyState) {
  Appearance::overrideReduceMotion(false);
  {
    FakeDevicesModel m;
    m.a = accountWith({device("only")}, 3);
    DevicesView page(m);
    page.resize(600, 500);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const QRect row = page.accessibleElements().at(0).rect.toAlignedRect();
    const QImage before = testing::grab(page).copy(row);
    const auto differ = [](const QImage& a, const QImage& b) {
      long n = 0;
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
          n += testing::distance(QColor(a.pixel(x, y)), QColor(b.pixel(x, y))) > 40;
      return n;
    };

    // The frames are seen at moments of the test's choosing: on a slow
    // machine the grab would otherwise come well into a 0.15-s fade.
    FrameClock& clock = FrameClock::shared();
    double t = clock.now();
    clock.setNow([&t] { return t; });
    struct SteadyAgain {
      FrameClock& c;
      ~SteadyAgain() { c.setNow({}); }
    } steadyAgain{clock};
    m.a->devices.clear();
    m.publish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page.leaving(t), 1u);
    const QImage fading = testing::grab(page).copy(row);
    const auto remove = [&] {
      for (auto* b : page.findChildren<RemoveButton*>())
        if (b->isVisible()) return b;
      return static_cast<RemoveButton*>(nullptr);
    };
    ASSERT_NE(remove(), nullptr) << "the Remove goes with its row's fade";
    EXPECT_FALSE(remove()->isEnabled());
    t += Motion::row().duration + 0.05;
    // Frames until one has seen the fade over (a few, on a loaded machine more).
    for (int i = 0; i < 100 && remove() != nullptr; ++i) QTest::qWait(FrameClock::kFrameIntervalMs);
    QTest::qWait(2 * FrameClock::kFrameIntervalMs);
    const QImage after = testing::grab(page).copy(row);
    EXPECT_EQ(remove(), nullptr) << "a Remove left over the empty state";
    ASSERT_EQ(page.accessibleElements().size(), 1u);
    EXPECT_EQ(page.accessibleElements()[0].name.rfind("No devices yet", 0), 0u);
    EXPECT_LT(differ(before, fading) * 2, differ(before, after))
        << "the row went at once instead of fading";
  }
  Appearance::overrideReduceMotion(true);
}

// The Remove's ring shows where the keys act: the focus a window gives its
// first button when it opens, or a click, draws none; Tab does.
TEST(DevicesViewTest, TheRemoveRingShowsOnlyForTheKeyboard) {
  FakeDevicesModel m;
  m.a = accountWith({device("a"), device("b")}, 0);
  DevicesView page(m);
  page.resize(600, 500);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  QPushButton* a = page.removeButton("a");
  QPushButton* b = page.removeButton("b");
  // Pixels near the brand colour along the button's edge.
  const auto ring = [&](QPushButton* w) {
    const QImage img = testing::grab(page).copy(w->geometry());
    const QColor brand = Palette::brand().q();
    int n = 0;
    for (int x = 8; x < img.width() - 8; ++x)
      n += testing::distance(QColor(img.pixel(x, 1)), brand) < 60;
    return n;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    QPushButton* focused;
    bool ringed;
  } steps[] = {
      {"the window's first focus", [&] { a->setFocus(Qt::ActiveWindowFocusReason); }, a, false},
      {"Tab", [&] { QTest::keyClick(&page, Qt::Key_Tab); }, b, true},
      {"the window again", [&] { b->setFocus(Qt::ActiveWindowFocusReason); }, b, true},
      {"a click", [&] { QTest::mouseClick(a, Qt::LeftButton); }, a, false},
  };
  for (const auto& s : steps) {
    s.act();
    page.confirmation()->hide();
    ASSERT_TRUE(s.focused->hasFocus()) << s.what;
    EXPECT_EQ(ring(s.focused) > 10, s.ringed) << s.what;
  }
}

TEST(DevicesViewTest, EmptyAndPendingAccountsPaint) {
  FakeDevicesModel m;
  DevicesView page(m);
  page.resize(600, 400);
  (void)testing::grab(page);
  m.a = kit::Account{};
  m.publish();
  EXPECT_TRUE(page.entries().empty());
  (void)testing::grab(page);
  page.resize(0, 0);
  (void)testing::grab(page);
}

// The account is read again every few seconds: the keyboard stays on the
// Remove it was on, and a renamed device's Remove says the new name.
TEST(DevicesViewTest, AnAnnouncementKeepsTheRemoveButtonsAndTheKeyboard) {
  FakeDevicesModel m;
  m.a = accountWith({device("a"), device("b"), device("c")}, 0);
  DevicesView page(m);
  page.resize(600, 500);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  QPushButton* b = page.removeButton("b");
  b->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(b->hasFocus());
  m.a->devices[1].name = "Kitchen <b>tablet</b>";
  m.publish();
  EXPECT_EQ(page.removeButton("b"), b) << "the row's Remove was made anew";
  EXPECT_TRUE(b->hasFocus());
  EXPECT_EQ(b->accessibleName(), "Remove Kitchen <b>tablet</b>");
  // Another device goes: the rest keep theirs, and a click asks about the
  // device under the button now.
  QPushButton* c = page.removeButton("c");
  m.a->devices.erase(m.a->devices.begin());
  m.publish();
  EXPECT_EQ(page.removeButton("b"), b);
  EXPECT_EQ(page.removeButton("c"), c);
  EXPECT_TRUE(b->hasFocus());
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(page.confirmation()->text().toStdString(),
            DeviceList::confirmationTitle(m.a->devices[0]));
  // The user's own name for the device, never read as markup.
  for (auto* l : page.confirmation()->findChildren<QLabel*>()) {
    if (l->text().contains("<b>")) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
  }
  page.confirmation()->hide();
}

}  // namespace
}  // namespace tivane::ui

namespace tivane::ui {
namespace {

TEST(DeviceRowTest, StatusAndSubtitlePerKind) {
  const kit::Date now{1'800'000'000};
  auto with = [](std::optional<std::string> kind, std::optional<double> seenAgo,
                 std::optional<double> leaseIn, kit::Date at) {
    kit::Device d;
    d.name = "TV";
    d.platform = "linux";
    d.kind = std::move(kind);
    if (seenAgo) d.lastSeenAt = at + -*seenAgo;
    if (leaseIn) d.leaseExpiresAt = at + *leaseIn;
    return d;
  };
  struct Case {
    const char* name;
    kit::Device d;
    DeviceStatus status;
  } cases[] = {
      {"link seen 119 s ago", with("link", 119, std::nullopt, now), DeviceStatus::connected},
      {"link seen 120 s ago", with("link", 120, std::nullopt, now), DeviceStatus::linkReady},
      {"link never seen", with("link", std::nullopt, 3600, now), DeviceStatus::linkReady},
      {"app, lease 1 s ahead", with(std::nullopt, std::nullopt, 1, now), DeviceStatus::connected},
      {"app, lease ends now", with(std::nullopt, 5, 0, now), DeviceStatus::idle},
      {"app, no lease", with(std::nullopt, 5, std::nullopt, now), DeviceStatus::idle},
      {"capital Link is no link", with("Link", 5, std::nullopt, now), DeviceStatus::idle},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceRow::status(c.d, now), c.status) << c.name;
  EXPECT_EQ(DeviceRow::subtitle(with("link", std::nullopt, std::nullopt, now), now),
            "VPN app link");
  const auto yesterday = with(std::nullopt, 86400, std::nullopt, now);
  EXPECT_EQ(DeviceRow::subtitle(yesterday, now),
            kit::Formatting::platformName("linux") + " \u00B7 Last active " +
                *kit::Formatting::lastActive(yesterday.lastSeenAt, now, kit::Calendar{}));
  EXPECT_EQ(DeviceRow::subtitle(with("Link", std::nullopt, std::nullopt, now), now),
            kit::Formatting::platformName("linux"));
  const std::string label =
      DeviceRow::accessibilityLabel(with(std::nullopt, std::nullopt, std::nullopt, now), true, now);
  EXPECT_EQ(label.substr(label.size() - 13), ", This device");
}

TEST(DevicesHeaderTest, SentenceFreeLineAndSlots) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(),
                    kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t used, limit;
    const char* sentence;
    std::optional<std::string> free;
    DevicesHeader::Slots kind;
  } cases[] = {
      {3, 5, "3 of 5 device slots used", "2 slots available.", DevicesHeader::Slots::marks},
      {4, 5, "4 of 5 device slots used", "1 slot available.", DevicesHeader::Slots::marks},
      {5, 5, "5 of 5 device slots used", "All slots are in use. Remove a device to add another.",
       DevicesHeader::Slots::marks},
      {7, 5, "7 of 5 device slots used", "All slots are in use. Remove a device to add another.",
       DevicesHeader::Slots::marks},
      {2, 0, "2 of 0 device slots used", std::nullopt, DevicesHeader::Slots::none},
      {1, 12, "1 of 12 device slots used", "11 slots available.", DevicesHeader::Slots::marks},
      {1, 13, "1 of 13 device slots used", "12 slots available.", DevicesHeader::Slots::bar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevicesHeader::sentence(static_cast<double>(c.used), c.limit), c.sentence);
    EXPECT_EQ(DevicesHeader::freeLine(c.used, c.limit), c.free) << c.used << "/" << c.limit;
    EXPECT_EQ(DevicesHeader::slotKind(c.limit), c.kind) << c.limit;
  }
  EXPECT_EQ(DevicesHeader::sentence(3.5, 5), "4 of 5 device slots used") << "halves away from zero";
  // limit − used past the range: saturated, not wrapped round to "all in use".
  EXPECT_EQ(DevicesHeader::freeLine(kMin, kMax),
            kit::Formatting::number(static_cast<double>(kMax), 0, kit::L10n::locale()) +
                " slots available.");
  EXPECT_EQ(DevicesHeader::freeLine(kMax, 1),
            "All slots are in use. Remove a device to add another.");
  // The count's run stands where the translation puts the first argument.
  EXPECT_EQ(DevicesHeader::runs(7, 5), (DevicesHeader::Runs{"", "7", " of 5 device slots used"}));
  kit::L10n::setChosenLanguage("id");
  EXPECT_EQ(DevicesHeader::runs(3, 5),
            (DevicesHeader::Runs{"", "3", " dari 5 slot perangkat terpakai"}));
  kit::L10n::setChosenLanguage(std::nullopt);
  EXPECT_EQ(DevicesHeader::barFill(1, 20, 100), 10) << "at least 10 points";
  EXPECT_EQ(DevicesHeader::barFill(0, 20, 100), 0);
  EXPECT_EQ(DevicesHeader::barFill(30, 20, 100), 100);
}

TEST(RemoveButtonTest, TintFollowsHoverAndPressAndTheRoundedRectTakesClicks) {
  Appearance::overrideReduceMotion(false);
  {
    QWidget host;
    host.resize(200, 60);
    auto* b = new RemoveButton("Work laptop", &host);
    b->resize(b->sizeHint());
    EXPECT_GE(b->height(), 32);
    EXPECT_EQ(b->accessibleName().toStdString(), "Remove Work laptop");
    host.show();
    int clicks = 0;
    QObject::connect(b, &QPushButton::clicked, [&] { ++clicks; });
    const auto later = [] { return FrameClock::shared().now() + 1; };
    const auto probe = [&] {
      const QImage img = b->grab().toImage();
      return img.pixelColor(4, img.height() / 2);  // left of the word, on the tint
    };
    const QColor bare = probe();
    EXPECT_DOUBLE_EQ(b->tintAt(later()), 0);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), b->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(b, &enter);
    EXPECT_TRUE(b->hovered());
    EXPECT_DOUBLE_EQ(b->tintAt(later()), 0.7);
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
    EXPECT_DOUBLE_EQ(b->tintAt(later()), 1) << "pressed: the full tint";
    QTest::qWait(200);
    EXPECT_NE(probe(), bare);
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
    EXPECT_EQ(clicks, 1) << "the transparent edge of the label counts";

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    const double t = FrameClock::shared().now();
    EXPECT_GT(b->tintAt(t), 0.5) << "the tint eases out, not at once";
    EXPECT_DOUBLE_EQ(b->tintAt(t + 0.13), 0);

    // The corner outside the rounded rectangle is not the button.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks, 1);
  }
  Appearance::overrideReduceMotion(true);
}

}  // namespace
}  // namespace tivane::ui

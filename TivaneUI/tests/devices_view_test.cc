#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneUI/devices_view.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

kit::Device device(const std::string& id, std::optional<std::string> kind = {}, bool revoked = false) {
  kit::Device d;
  d.id = id;
  d.name = "Device " + id;
  d.platform = "linux";
  d.kind = std::move(kind);
  if (revoked) d.revokedAt = kit::Date{1};
  return d;
}

class FakeDevicesModel : public DevicesModel {
 public:
  std::optional<kit::Account> a;
  std::optional<std::string> thisId;
  std::vector<std::pair<std::string, std::function<void()>>> removals;
  const std::optional<kit::Account>& account() const override { return a; }
  const std::optional<std::string>& thisDeviceId() const override { return thisId; }
  void removeDevice(const kit::Device& d, std::function<void()> finished) override {
    removals.emplace_back(d.id, std::move(finished));
  }
  void publish() { changed(); }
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
      {"gone", {"a", "me", "b"}, {false, false, false}},  // revoked: not listed, so nobody is this device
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
  EXPECT_NE(DeviceList::confirmationMessage(device("x", "link")).find("Its link stops working"), std::string::npos);
  EXPECT_NE(DeviceList::confirmationMessage(device("x", "app")).find("loses VPN access"), std::string::npos);
  EXPECT_NE(DeviceList::confirmationMessage(device("x")).find("loses VPN access"), std::string::npos);
}

TEST(DevicesViewTest, RowIsDisabledWhileItsRemovalRuns) {
  FakeDevicesModel m;
  m.a = kit::Account{};
  m.a->devices = {device("me"), device("tv")};
  m.thisId = "me";
  DevicesView page(m);
  page.resize(700, 500);
  page.show();

  // Cancel: nothing held, nothing asked of the model.
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  ASSERT_TRUE(page.removing().value());
  EXPECT_TRUE(page.confirmation()->isVisible());
  EXPECT_EQ(page.confirmation()->text().toStdString(), "Remove Device tv?");
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("cancelRemove"), Qt::LeftButton);
  EXPECT_FALSE(page.removing().value());
  EXPECT_TRUE(m.removals.empty());

  // Confirmed: one request, and the row cannot ask for a second one.
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  ASSERT_EQ(m.removals.size(), 1u);
  EXPECT_EQ(m.removals[0].first, "tv");
  EXPECT_FALSE(page.removing().value());
  EXPECT_TRUE(page.removalRuns("tv"));
  EXPECT_FALSE(page.removeButton("tv")->isEnabled());
  EXPECT_TRUE(page.removeButton("me")->isEnabled()) << "other rows stay usable";
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  EXPECT_FALSE(page.removing().value());
  m.publish();  // an unrelated change keeps the row disabled
  EXPECT_FALSE(page.removeButton("tv")->isEnabled());
  EXPECT_EQ(m.removals.size(), 1u);

  // The request failed (the row is still listed): the row works again.
  m.removals[0].second();
  EXPECT_TRUE(page.removeButton("tv")->isEnabled());
  QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
  QTest::keyClick(page.confirmation(), Qt::Key_Escape);
  EXPECT_FALSE(page.removing().value()) << "Escape closes without a request";
  EXPECT_EQ(m.removals.size(), 1u);
  (void)testing::grab(page);
}

TEST(DevicesViewTest, FinishAfterThePageIsGoneIsHarmless) {
  FakeDevicesModel m;
  m.a = kit::Account{};
  m.a->devices = {device("tv")};
  {
    DevicesView page(m);
    page.show();
    QTest::mouseClick(page.removeButton("tv"), Qt::LeftButton);
    QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  }
  ASSERT_EQ(m.removals.size(), 1u);
  m.removals[0].second();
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

}  // namespace
}  // namespace tivane::ui

// Each page in a real window under the window manager, in light and dark:
// screenshots saved for review (TIVANE_SCREENSHOTS, else ./ui-screenshots)
// and probed where the page's own colours must show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>

#include "TivaneUI/account_view.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/sign_in_view.h"
#include "TivaneUI/usage_view.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

// Keeps the event loop turning for at least `ms` milliseconds. A plain sleep would stop the timers
// and paints that the shots wait for.
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The main window's page background behind a page.
class Host : public QWidget {
 public:
  // The page is built by the callback with this host as its parent, so the host owns it and
  // deletes it. Pointers that a callback stores are valid only while the host lives.
  explicit Host(std::function<QWidget*(QWidget*)> make) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(make(this));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Palette::page().q());
  }
};

// One object stands behind all three kinds of page, so they show the same account. The data is
// fixed at construction and nothing here calls `changed()`, so pages draw what they read at the
// start. Removals and sign-outs are only recorded, for the tests to check.
class Models : public UsageModel, public DevicesModel, public AccountModel {
 public:
  Models() {
    kit::Account a;
    a.user.name = "Ana Lestari";
    a.user.email = "ana@example.com";
    a.subscription.planId = "monthly";
    a.subscription.status = "active";
    a.subscription.quotaBytes = 50'000'000'000;
    a.subscription.deviceLimit = 5;
    // With the quota above this is 38 of 50 GB: a fraction of 0.76, with 12 GB left.
    a.usage.usedBytes = 38'000'000'000;
    // Rounds down to the start of a day by dropping the remainder of 86400 seconds: 200000 becomes
    // 172800.
    const kit::Date today{std::floor(wallSeconds() / 86400) * 86400};
    // Counts down so that the oldest day comes first and today last; the 14 entries match the
    // chart's default range.
    for (int i = 13; i >= 0; --i) {
      kit::DailyUsage d;
      d.date = kit::formatDay(today + -86400.0 * i);
      // The remainders vary the bars: downloads run from 0.4 to 2 GB and uploads from 90 to 270
      // MB. For i = 13 that is 1.6 GB down and 180 MB up.
      d.downloadBytes = (i % 5 + 1) * 400'000'000LL;
      d.uploadBytes = (i % 3 + 1) * 90'000'000LL;
      a.usage.daily.push_back(d);
    }
    for (int i = 0; i < 3; ++i) {
      kit::Device d;
      d.id = "d-" + std::to_string(i);
      d.name = i == 0 ? "This laptop" : i == 1 ? "Living room TV" : "Phone";
      d.platform = i == 2 ? "ios" : "linux";
      if (i == 1) d.kind = "link";
      // `a` collects the devices and `acc` is a copy refreshed on each pass, so after the third
      // pass both hold all three. This loop is also what first gives `acc` a value, which `user()`
      // relies on.
      acc = a;
      acc->devices.push_back(d);
      a = *acc;
    }
    // Newest day first, the reverse of the daily usage above. The last entry, i = 6, gets 94, 18
    // and 0.
    for (int i = 0; i < 7; ++i)
      blocked.push_back({kit::formatDay(today + -86400.0 * i), 40 + 9 * i, 12 + i, i % 3});
  }
  std::optional<kit::Account> acc;
  // `none` stays empty, so no account is reported unavailable. `thisId` has to equal the id of the
  // first device made in the constructor.
  std::optional<std::string> none, thisId = std::string("d-0");
  std::vector<kit::BlockedDay> blocked;
  const std::optional<kit::Account>& account() const override { return acc; }
  const std::optional<std::string>& accountUnavailable() const override { return none; }
  const std::vector<kit::BlockedDay>& protection() const override { return blocked; }
  void refreshProtection() override {}
  void refresh() override {}
  const std::optional<std::string>& thisDeviceId() const override { return thisId; }
  // Only notes the id; the device stays in `acc`, so the page's list does not shrink.
  void removeDevice(const kit::Device& d) override { removals.push_back(d.id); }
  std::optional<kit::User> user() const override { return acc->user; }
  std::optional<std::string> developmentBase() const override { return std::nullopt; }
  void changeName(const std::string&, std::function<void(std::optional<std::string>)> d) override {
    // Calls back before returning, so the caller gets its answer while still inside its own call.
    d(std::nullopt);
  }
  void signOut() override { ++signOuts; }
  std::vector<std::string> removals;
  int signOuts = 0;
};

// The sign-in screen on its welcome step with a reason, as after a removal.
class WelcomeScreen : public SignInScreen {
 public:
  Step step() const override { return Step::welcome; }
  Mode mode() const override { return Mode::signIn; }
  bool newAccount() const override { return false; }
  bool reset() const override { return false; }
  bool busy() const override { return false; }
  bool sendingReset() const override { return false; }
  bool resending() const override { return false; }
  std::optional<Message> message() const override { return std::nullopt; }
  std::optional<std::string> signedOutReason() const override {
    return "This device was removed from your account. Sign in again to use it.";
  }
  std::optional<std::string> developmentBase() const override { return std::nullopt; }
  std::string chosenEmail() const override { return {}; }
  bool showPassword() const override { return false; }
  std::optional<std::string> browserCode() const override { return std::nullopt; }
  bool browserFailed() const override { return false; }
  int64_t secondsUntilResend() const override { return 0; }
  bool canVerify() const override { return false; }
  // Every field reads as empty and `setText` drops its input, so nothing typed is kept.
  std::string text(int) const override { return {}; }
  void setText(int, const std::string&) override {}
  void choose(Mode) override {}
  void stepBack() override {}
  void continueWithEmail() override {}
  void signInWithPassword() override {}
  void forgotPassword() override {}
  void verifyCode() override {}
  void resendCode() override {}
  void signInWithBrowser() override {}
  void openBrowserAgain() override {}
  void cancelBrowserSignIn() override {}
  void toggleShowPassword() override {}
};

TEST(PagesX11Test, EachPageInLightAndDark) {
  const char* env = std::getenv("TIVANE_SCREENSHOTS");
  const fs::path out = env && *env ? fs::path(env) : fs::current_path() / "ui-screenshots";
  fs::create_directories(out);
  Models m;
  WelcomeScreen welcome;
  // The callbacks hold `m` and `welcome` by reference; both are declared earlier and so outlive
  // each host.
  const std::pair<const char*, std::function<QWidget*(QWidget*)>> pages[] = {
      {"usage", [&](QWidget* p) { return new UsageView(m, p); }},
      {"devices", [&](QWidget* p) { return new DevicesView(m, p); }},
      {"account", [&](QWidget* p) { return new AccountView(m, p); }},
      {"sign-in", [&](QWidget* p) { return new SignInView(welcome, p); }},
  };
  for (const auto& [name, make] : pages) {
    for (auto choice : {AppearanceChoice::light, AppearanceChoice::dark}) {
      // Applied before the host is built, so each page is constructed under the scheme it is shot
      // in, with a new page for each scheme.
      Appearance::apply(choice);
      const Scheme scheme = Appearance::scheme();
      Host host(make);
      host.setGeometry(80, 60, 1000, 820);
      host.show();
      host.raise();
      host.activateWindow();
      settle(900);  // counting texts run 0.6 s
      // Reads the screen itself, not a fresh rendering of the widgets, so the result includes
      // whatever the window manager put there.
      const QImage shot = host.screen()->grabWindow(host.winId()).toImage();
      ASSERT_FALSE(shot.isNull()) << name;
      const std::string file =
          std::string(name) + (scheme == Scheme::dark ? "-dark.png" : "-light.png");
      EXPECT_TRUE(shot.save(QString::fromStdString((out / file).string()))) << file;
      // The page background shows in the margin; the window manager drew no
      // frame over the client area.
      const QColor corner = shot.pixelColor(4, shot.height() - 4);
      const QColor page = Palette::page().q(scheme);
      if (std::string(name) != "sign-in") {
        // The differences of the three channels are added up: 2 off in each makes 6 and passes, 7
        // in one channel fails. The sign-in page skips this comparison but not the count below.
        EXPECT_LE(std::abs(corner.red() - page.red()) + std::abs(corner.green() - page.green()) +
                      std::abs(corner.blue() - page.blue()),
                  6)
            << file << " corner " << corner.name().toStdString() << " page "
            << page.name().toStdString();
      }
      // Something besides the background was drawn: the page's cards.
      int other = 0;
      // Samples a grid of every 16th pixel, 3276 points for a 1000 by 820 shot, and counts those
      // unlike the corner.
      for (int y = 0; y < shot.height(); y += 16)
        for (int x = 0; x < shot.width(); x += 16)
          if (shot.pixelColor(x, y) != corner) ++other;
      EXPECT_GT(other, 100) << file;
    }
  }
  Appearance::apply(AppearanceChoice::system);
  std::printf("screenshots in %s\n", out.string().c_str());
}

// A confirmation as a person meets it: a window of its own, active, a
// button focused. Return takes the safe way out.
TEST(PagesX11Test, ReturnOnAConfirmationTakesTheSafeButton) {
  Models m;
  // Filled in by the `make` callbacks, so `ask` and `dialog` may run only once the host of their
  // case exists.
  AccountView* account = nullptr;
  DevicesView* devices = nullptr;
  const struct {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    std::function<void()> ask;
    std::function<QWidget*()> dialog;
  } cases[] = {
      {"sign out", [&](QWidget* p) { return account = new AccountView(m, p); },
       [&] { account->button("Sign out")->click(); },
       [&] { return account->signOutConfirmation(); }},
      {"remove a device", [&](QWidget* p) { return devices = new DevicesView(m, p); },
       [&] { devices->removeButton("d-1")->click(); }, [&] { return devices->confirmation(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.make);
    host.setGeometry(80, 60, 1000, 820);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    c.ask();
    QWidget* dialog = c.dialog();
    // Waits for activation because the focused button and the key press matter only once the
    // dialog is the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    // Where the keyboard goes in it: the button Qt focused on showing it.
    QWidget* focus = dialog->focusWidget();
    // Falls back to the dialog itself when no child of it has the focus.
    QTest::keyClick(focus ? focus : dialog, Qt::Key_Return);
    settle(100);
    EXPECT_FALSE(dialog->isVisible());
  }
  // A dialog closes on either answer, so its disappearance proves little; these counts show that
  // neither action was carried out. `m` is shared by both cases, so one check after the loop
  // covers them.
  EXPECT_EQ(m.signOuts, 0);
  EXPECT_TRUE(m.removals.empty());
}

// The Usage header is a card of its own: rounded at all four corners, its
// shadow falling below it onto the page, in either scheme.
TEST(PagesX11Test, TheUsageHeaderIsRoundedBelowAndCastsItsShadow) {
  Models m;
  // Sum of the channel differences, from 0 for equal colours to 765 for black against white; (250,
  // 250, 250) and (245, 248, 250) are 7 apart.
  const auto distance = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  };
  for (auto choice : {AppearanceChoice::light, AppearanceChoice::dark}) {
    Appearance::apply(choice);
    const Scheme scheme = Appearance::scheme();
    const char* name = scheme == Scheme::dark ? "dark" : "light";
    UsageView* page = nullptr;
    Host host([&](QWidget* p) { return page = new UsageView(m, p); });
    host.setGeometry(80, 60, 1000, 820);
    host.show();
    host.raise();
    settle(900);
    const QImage shot = host.screen()->grabWindow(host.winId()).toImage();
    ASSERT_FALSE(shot.isNull());
    // The header's rectangle in host coordinates is used directly for pixels of the shot, which
    // holds at a device pixel ratio of 1.
    const QRect card(page->header().mapTo(&host, QPoint()), page->header().size());
    const QColor pageTone = Palette::page().q(scheme);
    const auto at = [&](int x, int y) { return shot.pixelColor(x, y); };
    // Outside the rounding of each corner: no face of the card.
    const QColor face = at(card.center().x(), card.bottom() - 3);
    // Points one pixel inside the rectangle at each corner, where a square card would show its
    // face and a rounded one leaves the ground visible.
    for (const QPoint corner :
         {QPoint(card.left() + 1, card.top() + 1), QPoint(card.right() - 1, card.top() + 1),
          QPoint(card.left() + 1, card.bottom() - 1),
          QPoint(card.right() - 1, card.bottom() - 1)}) {
      // The page, or the shadow on it just outside the card.
      const QPoint out(corner.x(),
                       corner.y() < card.center().y() ? card.top() - 2 : card.bottom() + 3);
      // The two checks work together: the corner must differ clearly from the face and nearly
      // equal the ground in the same column, 2 pixels above the card or 3 below it. The ground is
      // sampled nearby, not taken from the palette, because the shadow tints it.
      EXPECT_GT(distance(at(corner.x(), corner.y()), face), 30) << name << ": square corner";
      EXPECT_LE(distance(at(corner.x(), corner.y()), at(out.x(), out.y())), 8)
          << name << ": the corner at " << corner.x() << "," << corner.y()
          << " is not the ground around the card";
    }
    // Compared with the plain page colour, since a neighbouring pixel could carry the shadow too.
    EXPECT_GE(distance(at(card.center().x(), card.bottom() + 4), pageTone), 8)
        << name << ": no shadow below the card";
  }
  // The appearance is shared by the whole process, so the forced scheme is undone for whatever
  // runs next.
  Appearance::apply(AppearanceChoice::system);
}

}  // namespace
}  // namespace tivane::ui

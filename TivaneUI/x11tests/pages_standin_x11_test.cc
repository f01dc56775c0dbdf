// The pages in real windows against the service stand-in: a code sign-in
// typed in (the forgotten-password road), a name change and a device
// removal that reach the service, each page then shot in light and dark
// (TIVANE_SCREENSHOTS, else ./ui-screenshots).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScreen>
#include <QVBoxLayout>

#include "TivaneUI/devices_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/usage_view.h"
#include "testutil/standin_pages.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using testing::until;

// Runs the event loop for at least `ms` milliseconds instead of sleeping, so timers, animations
// and repaints go on meanwhile. Each pass handles events for about 20 ms at most, so the wait can
// overrun slightly.
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Takes ownership of the page by parenting it, so the page dies with the window at the end of each
// block. A page pointer must not be used after that, even one declared outside the block, as
// `signIn` is.
class Window : public QWidget {
 public:
  explicit Window(QWidget* page) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    page->setParent(this);
    l->addWidget(page);
    setGeometry(80, 60, 1000, 820);
    show();
    raise();
    activateWindow();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Palette::page().q());
  }
};

class StandInX11Test : public testing::StandInPagesTest {
 protected:
  // Both schemes of the window, saved; false when a shot is blank.
  void shoot(QWidget& w, const std::string& name) {
    const char* env = std::getenv("TIVANE_SCREENSHOTS");
    // A variable that is set but empty counts as unset.
    const fs::path out = env && *env ? fs::path(env) : fs::current_path() / "ui-screenshots";
    fs::create_directories(out);
    for (auto choice : {AppearanceChoice::light, AppearanceChoice::dark}) {
      Appearance::apply(choice);
      w.update();
      // The same window stays open for both schemes, so every descendant, found recursively, is
      // asked to repaint in the new colours before the shot.
      for (auto* c : w.findChildren<QWidget*>()) c->update();
      settle(700);
      // Takes the pixels from the screen, so a window lying on top would show in the shot; the
      // constructor raises the window for that reason.
      const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
      ASSERT_FALSE(shot.isNull()) << name;
      const std::string file =
          "standin-" + name + (Appearance::scheme() == Scheme::dark ? "-dark.png" : "-light.png");
      EXPECT_TRUE(shot.save(QString::fromStdString((out / file).string()))) << file;
      int other = 0;
      const QColor corner = shot.pixelColor(4, shot.height() - 4);
      // One pixel in 16 each way: a 1000 by 820 shot gives 63 × 52 = 3276 samples, of which more
      // than 100 must differ from the corner.
      for (int y = 0; y < shot.height(); y += 16)
        for (int x = 0; x < shot.width(); x += 16)
          if (shot.pixelColor(x, y) != corner) ++other;
      EXPECT_GT(other, 100) << file << ": something besides the background";
    }
    Appearance::apply(AppearanceChoice::system);
  }
};

// The blocks build on each other: the sign-in fills the account that the later pages show.
TEST_F(StandInX11Test, CodeSignInRenameAndRemovalReachTheService) {
  const std::string other = enrolOtherDevice();
  // `rfind` with position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(other.rfind("d-", 0), 0u) << other;

  // Sign-in: e-mail, "Forgot password?", then the e-mailed code typed in.
  auto* signIn = new SignInView(*screen);
  {
    Window w(signIn);
    QTest::mouseClick(signIn->button("Sign in"), Qt::LeftButton);
    QTest::keyClicks(signIn->field(SignInView::email), "ana@example.com");
    QTest::keyClick(signIn->field(SignInView::email), Qt::Key_Return);
    ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::password; }));
    QTest::mouseClick(signIn->button("Forgot password?"), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::code; }));
    QTest::keyClicks(signIn->field(SignInView::code), "123456");
    QTest::keyClicks(signIn->field(SignInView::newPassword), "a fresh horse battery");
    settle(300);
    shoot(w, "sign-in-code");
    QTest::keyClick(signIn->field(SignInView::newPassword), Qt::Key_Return);
    ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }))
        << (screen->message() ? screen->message()->text : "-");
    // Waited for separately from the phase, because the next block dereferences the account.
    ASSERT_TRUE(until([&] { return model->account().has_value(); }));
  }

  // Account: the name typed into its sheet reaches the service.
  {
    auto* page = new AccountView(*account);
    page->setPreferences(new PreferencesCard(*preferences, *passwords, nowhere()));
    Window w(page);
    QTest::mouseClick(page->button("Change name"), Qt::LeftButton);
    NameEditor* e = page->nameEditor();
    ASSERT_NE(e, nullptr);
    // Selects the old name so that typing replaces it instead of adding to it.
    e->field()->selectAll();
    QTest::keyClicks(e->field(), "Ana Lestari");
    QTest::keyClick(e->field(), Qt::Key_Return);
    // `e` is still read after the sheet closes, so closing must hide the editor, not delete it.
    ASSERT_TRUE(until([&] { return !e->isVisible(); })) << e->problem().value_or("-");
    EXPECT_EQ(model->account()->user.name, "Ana Lestari");
    // Matches the raw text received, including the single space after the colon.
    EXPECT_NE(received().find(R"("name": "Ana Lestari")"), std::string::npos) << received();
    shoot(w, "account");
  }

  // Devices: the other device removed after its confirmation.
  {
    auto* page = new DevicesView(*devices);
    Window w(page);
    ASSERT_NE(page->removeButton(other), nullptr);
    QTest::mouseClick(page->removeButton(other), Qt::LeftButton);
    QTest::mouseClick(page->confirmation()->findChild<QPushButton*>("confirmRemove"),
                      Qt::LeftButton);
    // The list is polled until no entry carries the removed id.
    ASSERT_TRUE(until([&] {
      for (const auto& d : page->entries())
        if (d.device.id == other) return false;
      return true;
    }));
    shoot(w, "devices");
  }

  {
    // Declared before the window: locals are destroyed in reverse order, so the page, which keeps
    // a reference to this model, goes first.
    AppUsageModel usage(model->accountPart(), *model, executor);
    auto* page = new UsageView(usage);
    Window w(page);
    shoot(w, "usage");
  }
}

}  // namespace
}  // namespace tivane::ui

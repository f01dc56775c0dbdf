/*
 * Drives the preferences card, and the password and feedback editors it opens, against fakes that
 * record what they are told. A click ends as a string in FakePreferences::calls and changes none
 * of its fields; a test edits those fields itself and calls publish() to make the card read them
 * again. The password and feedback fakes keep the completion callbacks, so the test decides when
 * an answer arrives. The models are declared before the card in each test and so outlive it. The
 * last test switches the process-wide Appearance and sets it back to system.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QtTest/QTest>

#include "TivaneUI/account_view.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/preferences_card.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;

// Setters only log. After a click on the ads switch, for example, calls ends with "block off"
// while block is still true, so whatever the card shows from the model changes only when a test
// changes it.
class FakePreferences : public PreferencesModel {
 public:
  std::string lang = "en";
  bool block = true, password = false, checking = false;
  kit::UpdateDownloadState download;
  std::optional<kit::AvailableUpdate> newer;
  std::vector<std::string> calls;
  std::string language() const override { return lang; }
  void setLanguage(const std::string& c) override { calls.push_back("language " + c); }
  AppearanceChoice look = AppearanceChoice::system;
  AppearanceChoice appearance() const override { return look; }
  void setAppearance(AppearanceChoice c) override {
    // Logs the choice by name, so a failed comparison reads "appearance dark" and not a number.
    calls.push_back(c == AppearanceChoice::dark    ? "appearance dark"
                    : c == AppearanceChoice::light ? "appearance light"
                                                   : "appearance system");
  }
  bool blockAds() const override { return block; }
  void setBlockAds(bool on) override { calls.push_back(on ? "block on" : "block off"); }
  bool hasPassword() const override { return password; }
  const kit::UpdateDownloadState& updateDownload() const override { return download; }
  bool checkingForUpdate() const override { return checking; }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override { return newer; }
  void checkForUpdateNow() override { calls.push_back("check"); }
  void showUpdateDownload() override { calls.push_back("show download"); }
  void installUpdate() override { calls.push_back("install"); }
  std::string version() const override { return "2.0.1"; }
  // Call this after editing fields by hand; the assignments themselves notify nobody.
  void publish() { changed(); }
};

// Holds each password change open until the test calls its callback, with nullopt for success. A
// request for an e-mailed code is dropped unanswered, so these tests can use only the editor's
// password fields.
class NoPasswords : public PasswordModel {
 public:
  std::vector<std::function<void(std::optional<Failure>)>> changes;
  std::string email() const override { return "ana@example.com"; }
  void changePassword(const kit::PasswordProof&, const std::string&, const std::string&,
                      std::function<void(std::optional<Failure>)> done) override {
    changes.push_back(std::move(done));
  }
  void requestPasswordCode(std::function<void(std::optional<std::string>)>) override {}
};

// Fixes the order in which states win: a running download, then a running check, then an offer,
// then the plain check button. The later cases set several states at once, since only an overlap
// shows which one wins.
TEST(UpdateControlTest, DownloadThenCheckThenOfferThenCheckButton) {
  kit::AvailableUpdate u;
  u.latest = "2.1";
  struct Case {
    const char* name;
    std::function<void(FakePreferences&)> set;
    UpdateControl::Kind kind;
    std::string text;
  } cases[] = {
      {"idle", [](auto&) {}, UpdateControl::Kind::check, "Check for updates"},
      {"offered", [&](auto& m) { m.newer = u; }, UpdateControl::Kind::offer, "Update to 2.1"},
      {"checking beats an offer",
       [&](auto& m) {
         m.newer = u;
         m.checking = true;
       },
       UpdateControl::Kind::checking, "Checking\u2026"},
      {"a download beats both",
       [&](auto& m) {
         m.newer = u;
         m.checking = true;
         // The label comes from the fraction: 0.424 is 42.4 percent and reads as 42%.
         m.download.value = kit::UpdateDownloadState::Downloading{0.424, 1, 2};
       },
       UpdateControl::Kind::downloading, "Downloading\u2026 42%"},
      {"a fraction that is not a number",
       [](auto& m) {
         // Converting NaN to an integer is undefined in C++, so the percentage has to be caught
         // before the conversion; it then reads 0%.
         m.download.value = kit::UpdateDownloadState::Downloading{std::nan(""), 1, 2};
       },
       UpdateControl::Kind::downloading, "Downloading\u2026 0%"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, so no state carries over from the one before.
    FakePreferences m;
    c.set(m);
    const auto got = UpdateControl::of(m);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(PreferencesCardTest, SwitchesPickerAndThePasswordSavedAlert) {
  FakePreferences m;
  NoPasswords pw;
  // The process id keeps parallel runs apart. Ids are reused, so anything left under the same name
  // by an earlier run is removed before the test starts.
  const fs::path root = fs::temp_directory_path() / ("tivane-prefs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Points the login item at a private autostart folder, so the person's real one is not touched.
  // The program path is not created: having one is enough to enable the switch.
  LoginItem::Place installed{root / "bin" / "tivane-vpn", root / "autostart", {}};
  PreferencesCard card(m, pw, installed);
  card.resize(500, 400);
  card.show();
  EXPECT_TRUE(card.blockAdsSwitch()->isChecked());
  QTest::mouseClick(card.blockAdsSwitch(), Qt::LeftButton);
  EXPECT_EQ(m.calls.back(), "block off");
  // Qt sends activated for a person's pick and not for setCurrentIndex(), so the signal is raised
  // by hand. Entry 0 is the language "id".
  card.languagePicker()->activated(0);
  EXPECT_EQ(m.calls.back(), "language id");
  // The Appearance row, under Language: a pick reaches the model once, and the
  // picker shows what the model then holds.
  QLabel* appearanceTitle = nullptr;
  for (auto* l : card.findChildren<QLabel*>())
    if (l->text() == "Appearance") appearanceTitle = l;
  ASSERT_NE(appearanceTitle, nullptr) << "no Appearance row";
  // Gives a widget's top in the card's coordinates whatever its parent is, so the controls can be
  // compared with the row's title.
  const auto top = [&](QWidget* w) { return w->mapTo(&card, QPoint()).y(); };
  EXPECT_GT(appearanceTitle->y(), top(card.languagePicker()));
  EXPECT_LT(appearanceTitle->y(), top(card.blockAdsSwitch()));
  const size_t before = m.calls.size();
  // A real pick both moves the index and raises activated, so both are done here. Exactly one new
  // call shows that the index change alone is not reported as well.
  card.appearancePicker()->setCurrentIndex(2);
  card.appearancePicker()->activated(2);
  ASSERT_EQ(m.calls.size(), before + 1);
  EXPECT_EQ(m.calls.back(), "appearance dark");
  // The fake ignored the pick and still held system, so light can only come from this line and the
  // publish() after it. The picker is compared by its data, which does not depend on the order of
  // its entries.
  m.look = AppearanceChoice::light;
  m.publish();
  EXPECT_EQ(card.appearancePicker()->currentData().toInt(),
            static_cast<int>(AppearanceChoice::light));

  ASSERT_TRUE(card.loginSwitch()->isEnabled());
  QTest::mouseClick(card.loginSwitch(), Qt::LeftButton);
  EXPECT_TRUE(card.loginSwitch()->isChecked());
  // Neither the folder nor the file existed before the click, so the switch has to create both.
  EXPECT_TRUE(fs::exists(root / "autostart" / LoginItem::kEntryName));
  // No program path, but the same autostart folder, where the entry written above still lies. The
  // switch must be off and disabled all the same.
  LoginItem::Place bare{std::nullopt, root / "autostart", {}};
  PreferencesCard outside(m, pw, bare);
  EXPECT_FALSE(outside.loginSwitch()->isEnabled());
  EXPECT_FALSE(outside.loginSwitch()->isChecked());

  EXPECT_EQ(card.passwordButton()->text().toStdString(), "Create password");
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  ASSERT_NE(card.passwordEditor(), nullptr);
  card.passwordEditor()->reject();  // closed without a save: no alert
  // The alert is shown from the event loop, so the queue is emptied before its absence means
  // anything.
  QApplication::processEvents();
  EXPECT_FALSE(card.passwordSaved()->isVisible());
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  // The model says there is no password yet, so there is no current one to prove and only the two
  // new fields are filled.
  card.passwordEditor()->field(PasswordEditor::fresh)->setText("correct horse battery");
  card.passwordEditor()->field(PasswordEditor::confirm)->setText("correct horse battery");
  QTest::mouseClick(card.passwordEditor()->saveButton(), Qt::LeftButton);
  ASSERT_EQ(pw.changes.size(), 1u);
  // Reports success. The alert must wait for the next turn of the event loop, so it is checked
  // once before and once after processEvents().
  pw.changes[0](std::nullopt);
  EXPECT_FALSE(card.passwordSaved()->isVisible()) << "only once the sheet has gone";
  QApplication::processEvents();
  EXPECT_TRUE(card.passwordSaved()->isVisible());

  // On the Account page the card sits between the profile and the contacts.
  {
    // Holds a default account, so the page has something to show; its requests do nothing, because
    // only the layout matters here.
    class OneAccount : public AccountModel {
     public:
      std::optional<kit::Account> a = kit::Account{};
      const std::optional<kit::Account>& account() const override { return a; }
      std::optional<kit::User> user() const override { return a->user; }
      std::optional<std::string> developmentBase() const override { return std::nullopt; }
      void changeName(const std::string&,
                      std::function<void(std::optional<std::string>)>) override {}
      void signOut() override {}
    } accounts;
    AccountView page(accounts);
    page.resize(800, 900);
    auto* prefs = new PreferencesCard(m, pw, bare);
    page.setPreferences(prefs);
    page.show();
    EXPECT_TRUE(prefs->isVisible());
    EXPECT_GT(page.button("Copy WeChat ID")->y(), prefs->geometry().bottom())
        << "the contacts come after it";
  }
  // During a download the same button leads to its progress and must not start another check.
  m.download.value = kit::UpdateDownloadState::Downloading{0.5, 1, 2};
  m.publish();
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  EXPECT_EQ(m.calls.back(), "show download");
  fs::remove_all(root);
}

// Keeps each sending open until the test answers it; nullopt means that it was sent. The draft
// lives here and not in the editor, so it is kept between openings.
class HeldFeedback : public FeedbackModel {
 public:
  std::string draft;
  std::vector<std::function<void(std::optional<std::string>)>> sends;
  std::string feedbackDraft() const override { return draft; }
  void setFeedbackDraft(const std::string& t) override { draft = t; }
  void sendFeedback(const std::string&,
                    std::function<void(std::optional<std::string>)> done) override {
    sends.push_back(std::move(done));
  }
};

// Two sendings 2 seconds apart: the indication stays until 3 seconds after
// the second, so the first one's timer must not end it.
TEST(PreferencesCardTest, FeedbackSentStaysThreeSecondsAfterTheLatestSending) {
  FakePreferences m;
  NoPasswords pw;
  HeldFeedback fb;
  LoginItem::Place bare{std::nullopt, fs::temp_directory_path() / "none", {}};
  PreferencesCard card(m, pw, bare);
  card.setFeedback(&fb);
  card.show();
  // Opens the editor, sends and answers at once. An ASSERT in here leaves only the lambda, so the
  // test itself carries on after such a failure.
  const auto sendOnce = [&] {
    QTest::mouseClick(card.feedbackButton(), Qt::LeftButton);
    FeedbackEditor* e = card.feedbackEditor();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->isVisible());
    e->box()->setPlainText("The map is slow.");
    QTest::mouseClick(e->sendButton(), Qt::LeftButton);
    ASSERT_FALSE(fb.sends.empty());
    fb.sends.back()(std::nullopt);
    EXPECT_FALSE(e->isVisible()) << "the editor closes itself once sent";
  };
  EXPECT_EQ(card.feedbackButton()->text().toStdString(), "Send feedback");
  // Taken before the first click, so every sending lies after it and the lower bound at the end
  // cannot come out too short.
  const auto start = std::chrono::steady_clock::now();
  sendOnce();
  EXPECT_TRUE(card.feedbackSentShown());
  EXPECT_EQ(card.feedbackButton()->text().toStdString(), "Feedback sent");
  EXPECT_FALSE(card.feedbackButton()->icon().isNull()) << "with its check mark";
  QTest::qWait(2000);
  sendOnce();
  // This puts the check at about 3.5 s. The first sending's three seconds ended at 3 s, while the
  // second's run until 5 s, so the indication is still there only if the first timer left it
  // alone.
  QTest::qWait(1500);
  const auto since = std::chrono::steady_clock::now() - start;
  // On a slow machine the waits may overrun 5 s, and then the indication may rightly have gone, so
  // the check is skipped.
  if (since < std::chrono::milliseconds(5000)) {
    EXPECT_TRUE(card.feedbackSentShown()) << "the first sending's timer left the newer one";
  }
  // A limit, so an indication that does not end fails the next check instead of hanging the run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (card.feedbackSentShown() && std::chrono::steady_clock::now() < end) QTest::qWait(50);
  EXPECT_FALSE(card.feedbackSentShown());
  // The second sending comes at least 2 s after start and is shown for 3 s, which makes 5 s the
  // earliest possible end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_EQ(card.feedbackButton()->text().toStdString(), "Send feedback");
  EXPECT_TRUE(card.feedbackButton()->icon().isNull());
}

TEST(PreferencesCardTest, AnOfferedVersionCarriesItsDot) {
  FakePreferences m;
  NoPasswords pw;
  LoginItem::Place bare{std::nullopt, fs::temp_directory_path() / "none", {}};
  PreferencesCard card(m, pw, bare);
  EXPECT_TRUE(card.updateButton()->icon().isNull());
  m.newer = kit::AvailableUpdate{};
  m.newer->latest = "2.1";
  m.publish();
  EXPECT_EQ(card.updateButton()->text().toStdString(), "Update to 2.1");
  ASSERT_FALSE(card.updateButton()->icon().isNull());
  // The centre is worked out from the image's own size, since a high-density screen may return
  // more than 7 by 7 pixels.
  const QImage dot = card.updateButton()->icon().pixmap(7, 7).toImage();
  EXPECT_EQ(dot.pixelColor(dot.width() / 2, dot.height() / 2).red(), 0xFF);
  // Once a version is offered, the button installs it and no longer checks.
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  EXPECT_EQ(m.calls.back(), "install");
}

}  // namespace
}  // namespace tivane::ui

namespace tivane::ui {
namespace {

// The row titles are drawn in the scheme's secondary text colour, the links
// in its brand text: in dark, black titles would vanish into the card.
// Each row: its title at the leading inset, a spacer, its control at the
// trailing one, however wide the card.
TEST(PreferencesCardTest, EachRowsControlStandsAtTheTrailingEnd) {
  FakePreferences m;
  NoPasswords pw;
  LoginItem::Place bare{std::nullopt, fs::temp_directory_path() / "none", {}};
  PreferencesCard card(m, pw, bare);
  // Two widths, so a control placed at a fixed position cannot pass both.
  for (int width : {480, 720}) {
    card.resize(width, 400);
    card.show();
    // Lets the layout settle at the new width before positions are read.
    QApplication::processEvents();
    for (QWidget* w : std::initializer_list<QWidget*>{
             card.languagePicker(), card.appearancePicker(), card.blockAdsSwitch(),
             card.loginSwitch(), card.passwordButton(), card.feedbackButton(),
             card.updateButton()}) {
      // The widget's right edge in the card's coordinates. With an inset of 18 it is expected at
      // 462 for a width of 480 and at 702 for 720, give or take a pixel.
      const int right = w->mapTo(&card, QPoint(w->width(), 0)).x();
      EXPECT_NEAR(right, width - 18, 1) << w->metaObject()->className() << " at " << width;
    }
    for (auto* l : card.findChildren<QLabel*>()) {
      if (l->text() == "Language") {
        EXPECT_EQ(l->x(), 18) << "the title at " << width;
      }
    }
  }
}

TEST(PreferencesCardTest, TextsFollowTheSchemeInForce) {
  FakePreferences m;
  NoPasswords pw;
  // Installed, not registered: the login switch is off and can be used.
  LoginItem::Place installed{
      fs::path("/usr/bin/tivane-vpn"), fs::temp_directory_path() / "no-autostart-here", {}};
  PreferencesCard card(m, pw, installed);
  card.resize(500, 400);
  card.show();
  // Dark comes twice so that the way back from light is tested too: a colour set once and not
  // renewed would fail in one of the rounds.
  for (auto choice : {AppearanceChoice::dark, AppearanceChoice::light, AppearanceChoice::dark}) {
    Appearance::apply(choice);
    const Scheme sc = Appearance::scheme();
    const QImage img = testing::grab(card);
    // The picker's face takes the scheme's colours: a light face on the dark
    // card stood out as the one light patch. Read as the median lightness
    // inside it, its frame left out.
    const auto tone = [&](QWidget* w, QRect r) {
      std::vector<int> ls;
      // Drops three pixels on each side, so the frame does not count.
      r = r.adjusted(3, 3, -3, -3);
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
          ls.push_back(QColor(img.pixel(w->mapTo(&card, QPoint(x, y)))).lightness());
      // Puts the median in the middle without sorting the rest. Text and arrow cover less than
      // half of the face, so they do not shift it as they would an average.
      std::nth_element(ls.begin(), ls.begin() + ls.size() / 2, ls.end());
      return ls[ls.size() / 2];
    };
    const int picker = tone(card.languagePicker(), card.languagePicker()->rect());
    if (sc == Scheme::dark)
      EXPECT_LT(picker, 90) << "dark: the picker is dark";
    else
      EXPECT_GT(picker, 180) << "light: the picker is light";
    // The switches: a track that stands out from the card when off, the
    // brand's colour when on, the white knob at the side it stands for.
    const auto at = [&](QWidget* w, int x) {
      // Reads the pixel at half the widget's height. x may lie outside it: -30 is 30 pixels to its
      // left, on the bare card, which gives the face colour to compare with.
      return QColor(img.pixel(w->mapTo(&card, QPoint(x, w->height() / 2))));
    };
    QCheckBox* off = card.loginSwitch();
    QCheckBox* on = card.blockAdsSwitch();
    // The sample points below hold only for one switch off and one on, so both states are made
    // sure of first.
    ASSERT_FALSE(off->isChecked());
    ASSERT_TRUE(off->isEnabled());
    ASSERT_TRUE(on->isChecked());
    const QColor face = at(off, -30);
    // With the knob at the left, a point 5 pixels from the right end lies on the bare track. For
    // the switch that is on, the bare end is the left one, hence x = 5 there.
    EXPECT_GT(testing::distance(at(off, off->width() - 5), face), 25) << "the off track is lost";
    EXPECT_LT(testing::distance(at(on, 5), Palette::brand().q(sc)), 12) << "the on track";
    // Nine pixels in from an end falls on the knob when it rests at that end.
    EXPECT_GT(at(off, 9).lightness(), 240) << "off: the knob at the leading end";
    EXPECT_GT(at(on, on->width() - 9).lightness(), 240) << "on: the knob at the trailing end";
    QLabel* title = nullptr;
    for (auto* l : card.findChildren<QLabel*>())
      if (l->text() == "Language") title = l;
    ASSERT_NE(title, nullptr);
    // The text colours are asked of the palette, because drawn letters are blended with the
    // background at their edges.
    EXPECT_EQ(title->palette().color(QPalette::WindowText), Palette::text2().q(sc));
    EXPECT_EQ(card.feedbackButton()->palette().color(QPalette::ButtonText),
              Palette::brandText().q(sc));
  }
  Appearance::apply(AppearanceChoice::system);
}

}  // namespace
}  // namespace tivane::ui

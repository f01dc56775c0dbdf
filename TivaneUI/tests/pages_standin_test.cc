// The pages on the app's own model and flow, against the service
// stand-in: what a person types reaches the service, and its answers move
// the screen on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QMessageBox>
#include <QPlainTextEdit>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/update_banner.h"
#include "testutil/qt_env.h"
#include "testutil/standin.h"
#include "testutil/standin_pages.h"

namespace tivane::ui {
namespace {

using testing::StandInPagesTest;
using testing::until;

// Takes a new account from the first page to signedIn through the widgets alone: e-mail, code
// step, one refused code, then the accepted one. Both ways of submitting are used, the Return key
// and the button.
TEST_F(StandInPagesTest, ACodeSignInTypedIn) {
  SignInView v(*screen);
  v.resize(800, 900);
  v.show();
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_EQ(screen->step(), SignInScreen::Step::email);
  QTest::keyClicks(v.field(SignInView::email), "new@example.com");
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  // The answer may arrive after the key press has returned, so the step is waited for. The e-mail
  // has no account yet, which is why the code step opens with a message and asks for a new
  // password too.
  ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::code; }));
  ASSERT_TRUE(screen->message());
  EXPECT_EQ(screen->message()->text,
            "There's no account with this email yet. We're creating one for you.");
  // Two labels are accepted because the countdown may have ticked once since the step changed.
  EXPECT_TRUE(v.button("Send a new code in 60 s") || v.button("Send a new code in 59 s"));

  // A wrong code comes back as the service's message and empties the field.
  QTest::keyClicks(v.field(SignInView::newPassword), "correct horse battery");
  QTest::keyClicks(v.field(SignInView::code), "654321");
  // Kept so that the wait below can tell the new message from this one. Waiting for !busy() alone
  // could end while the code step's opening message is still in place.
  const auto first = screen->message();
  // A new account: the code step's button reads "Create account".
  ASSERT_TRUE(v.button("Create account")->isEnabled());
  QTest::mouseClick(v.button("Create account"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !screen->busy() && screen->message() != first; }))
      << (screen->message() ? screen->message()->text : "-") << " busy " << screen->busy();
  EXPECT_EQ(screen->message()->text, "That code is not correct. Check the code in the email.");
  EXPECT_EQ(v.field(SignInView::code)->text().toStdString(), "");

  // The space is typed on purpose: a code copied as two groups of three must work like "123456".
  // The password field is not filled again, so what was typed there has to survive the refusal.
  QTest::keyClicks(v.field(SignInView::code), "123 456");
  QTest::keyClick(v.field(SignInView::code), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
}

// The other device is enrolled before signIn(), so the account that the page is built on already
// lists it and no reload is needed before the first checks.
TEST_F(StandInPagesTest, ADeviceRemovalReachesTheServiceOnce) {
  const std::string id = enrolOtherDevice();
  // With a start position of 0, rfind() can match only at the very beginning, so this is a prefix
  // test: "d-7" gives 0, while "x-d-7" gives npos.
  ASSERT_EQ(id.rfind("d-", 0), 0u) << id;
  signIn();
  DevicesView page(*devices);
  page.resize(800, 600);
  page.show();
  ASSERT_NE(page.removeButton(id), nullptr);
  ASSERT_EQ(page.entries().size(), 1u);
  EXPECT_EQ(page.entries()[0].device.name, "Living room TV") << "listed as it was enrolled";
  EXPECT_EQ(page.entries()[0].device.platform, "linux");
  // The service saw it enrol just now, and says so in the row.
  const kit::Date now{wallSeconds()};
  ASSERT_TRUE(page.entries()[0].device.lastSeenAt);
  // A minute of slack covers the time that enrolling, signing in and building the page take before
  // now is read.
  EXPECT_NEAR(page.entries()[0].device.lastSeenAt->seconds, now.seconds, 60);
  // subtitle() is handed now instead of reading a clock, so the wording is judged against the same
  // moment as the check above.
  EXPECT_EQ(DeviceRow::subtitle(page.entries()[0].device, now), "Linux · Last active today");
  QTest::mouseClick(page.removeButton(id), Qt::LeftButton);
  // The first click only opens the question; the removal starts here. The button is looked up by
  // object name, which keeps the test independent of its label.
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  EXPECT_TRUE(page.removeButton(id)->isEnabled()) << "the row stays as it was meanwhile";
  ASSERT_TRUE(until([&] { return page.entries().empty(); }))
      << "the reloaded account no longer lists it";
  EXPECT_EQ(model->notice(), "Device removed. Its connection closes at the next server update.");
}

// Saves three times through the same page: an unchanged name, a refused one and an accepted one.
// The editor closes on the first and the last, and stays open with its problem on the second.
TEST_F(StandInPagesTest, NameEditorShowsWhatTheServiceSays) {
  signIn();
  AccountView page(*account);
  page.resize(800, 700);
  page.show();
  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  NameEditor* e = page.nameEditor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field()->text().toStdString(), "Ana");
  // The same name: closed without a request.
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); }));
  EXPECT_FALSE(e->problem());

  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  // Asked for again after reopening, so the test does not lean on the editor of the first opening
  // still being the one in use.
  e = page.nameEditor();
  // setText() is needed here, since a typed Tab key would move the focus instead of entering a
  // character. The name is five characters long, well inside 1 to 80, so it is the tab that gets
  // it refused, although the message speaks of length.
  e->field()->setText("Ana\tB");
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  // A refusal leaves the editor open, so the end of the request shows in saving() and not in the
  // visibility that the other two saves wait for.
  ASSERT_TRUE(until([&] { return !e->saving(); }));
  EXPECT_EQ(e->problem(), "Use 1 to 80 characters for your name.");
  EXPECT_TRUE(e->isVisible());

  // A real change reaches the service, trimmed, and its answer shows.
  e->field()->setText("  Ana Maria ");
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); })) << e->problem().value_or("-");
  EXPECT_EQ(model->account()->user.name, "Ana Maria");
  // Searches the record of requests for exact text, so key order and the spaces after the colons
  // count. "Ana Maria" without its outer spaces proves that the trimming came before the request.
  EXPECT_NE(received().find(R"({"userId": "u-ana", "name": "Ana Maria"})"), std::string::npos)
      << received();
  // Held in a local so that begin() and end() below belong to the same container.
  const auto t = page.texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "Ana Maria"), t.end());
}

// Makes four attempts in one session: a wrong and a right current password, then a wrong and a
// right e-mailed code. Each proof must be refused with its own message before it is accepted.
TEST_F(StandInPagesTest, PasswordChangesByCurrentPasswordAndByEmailedCode) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  card.show();
  ASSERT_EQ(card.passwordButton()->text().toStdString(), "Change password");
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  PasswordEditor* e = card.passwordEditor();
  ASSERT_NE(e, nullptr);
  // Captures e by reference, so once e is pointed at the reopened editor below, fill works on that
  // one. It refills all three fields each time and does not count on a refusal leaving them as
  // they were.
  const auto fill = [&](PasswordEditor::Field proof, const std::string& value) {
    e->field(proof)->setText(QString::fromStdString(value));
    e->field(PasswordEditor::fresh)->setText("a new horse battery");
    e->field(PasswordEditor::confirm)->setText("a new horse battery");
    QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  };
  fill(PasswordEditor::current, "not the password");
  // The editor stays open after a refusal, so the wait is for Save to become usable again.
  ASSERT_TRUE(until([&] { return e->canSave(); }));
  EXPECT_EQ(e->messageLine(), "The current password is incorrect.");
  EXPECT_TRUE(e->isVisible());
  fill(PasswordEditor::current, "correct horse battery");
  // Success shows in an alert that belongs to the card, since the editor itself has gone by then.
  // If it does not come, the editor's own message is printed as the reason.
  ASSERT_TRUE(until([&] { return card.passwordSaved()->isVisible(); }))
      << e->messageLine().value_or("-");
  EXPECT_FALSE(e->isVisible());
  // Dismissed here because the wait after the e-mailed code looks at the same alert; left open, it
  // would satisfy that wait before the second change had been answered.
  card.passwordSaved()->accept();
  // The whole object is matched up to its closing brace, so the recorded entry names the kind of
  // proof and carries no password.
  EXPECT_NE(received().find(R"({"userId": "u-ana", "proof": "currentPassword"})"),
            std::string::npos);
  EXPECT_EQ(model->phase(), kit::AppPhase::signedIn) << "this session stays";

  // Forgotten: a code is e-mailed, and a wrong one is refused by its text.
  QTest::mouseClick(card.passwordButton(), Qt::LeftButton);
  e = card.passwordEditor();
  QTest::mouseClick(e->proofLink(), Qt::LeftButton);
  // The link sends a request, and the editor turns to its code field once that is answered. The
  // message read next tells where the code went.
  ASSERT_TRUE(until([&] { return e->codeMode(); }));
  EXPECT_EQ(e->messageLine(),
            "We sent a 6-digit code to ana@example.com. It is valid for 10 minutes.");
  fill(PasswordEditor::code, "000000");
  ASSERT_TRUE(until([&] { return e->canSave(); }));
  EXPECT_EQ(e->messageLine(), "That code is not correct. Check the code in the email.");
  // Grouped as in the sign-in test: the space must not make the code a wrong one.
  fill(PasswordEditor::code, "123 456");
  ASSERT_TRUE(until([&] { return card.passwordSaved()->isVisible(); }))
      << e->messageLine().value_or("-");
  EXPECT_NE(received().find(R"({"userId": "u-ana", "proof": "code"})"), std::string::npos);
}

TEST_F(StandInPagesTest, FeedbackFromTheCardReachesTheService) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  // The card gets a plain pointer; the fixture's feedback object keeps ownership and has to
  // outlive the card.
  card.setFeedback(feedback.get());
  card.show();
  QTest::mouseClick(card.feedbackButton(), Qt::LeftButton);
  FeedbackEditor* e = card.feedbackEditor();
  ASSERT_NE(e, nullptr);
  // Typed key by key, so the draft checked next has been stored by the edits themselves, before
  // Send is pressed.
  QTest::keyClicks(e->box(), "The map is slow on this laptop.");
  EXPECT_EQ(model->accountPart().feedbackDraft(), "The map is slow on this laptop.")
      << "kept while typing";
  QTest::mouseClick(e->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); })) << e->problem().value_or("-");
  EXPECT_TRUE(card.feedbackSentShown());
  EXPECT_EQ(model->accountPart().feedbackDraft(), "") << "a sent draft is gone";
  // Only the message member is matched, which leaves the rest of the request free to change.
  EXPECT_NE(received().find(R"("message": "The map is slow on this laptop.")"), std::string::npos)
      << received();
}

// Update manifests name an image for macOS and Windows only.
class StandInUpdatePagesTest : public StandInPagesTest {
 protected:
  // Replaces the fixture's answer, so these tests get a manifest with an image on a Linux host
  // too.
  std::string platform() const override { return "macos"; }
};

// Card and banner know nothing of each other here. They share the updates object, so a check
// started in the card has to reach the banner through it, and postponing in the banner must leave
// the card's offer alone.
TEST_F(StandInUpdatePagesTest, AnUpdateFoundByTheCardIsOfferedByTheBanner) {
  signIn();
  PreferencesCard card(*preferences, *passwords, nowhere());
  UpdateBanner banner(*updates, false);
  card.show();
  banner.resize(420, 160);
  // shows() is static and answers from the model alone, so it can be asked although the banner has
  // not been shown as a window.
  EXPECT_FALSE(UpdateBanner::shows(*updates));
  ASSERT_EQ(card.updateButton()->text().toStdString(), "Check for updates");
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  // Either state ends the wait: a quick answer may carry the check past "checking" between two
  // looks. For the same reason the button's busy look is tested only if the check is still
  // running.
  ASSERT_TRUE(until([&] {
    return model->updatesPart().checkingForUpdate() || model->updatesPart().newerVersion();
  }));
  if (model->updatesPart().checkingForUpdate()) {
    EXPECT_EQ(card.updateButton()->text().toStdString(), "Checking\u2026");
    EXPECT_FALSE(card.updateButton()->isEnabled());
  }
  ASSERT_TRUE(until([&] { return !model->updatesPart().checkingForUpdate(); }));
  // An empty value means that the check ended without an offer; the model's notice then says why.
  ASSERT_TRUE(model->updatesPart().newerVersion()) << model->notice().value_or("-");
  EXPECT_EQ(card.updateButton()->text().toStdString(), "Update to 2.5.0");
  ASSERT_TRUE(UpdateBanner::shows(*updates));
  EXPECT_EQ(banner.content().lines.front(), "Tivane VPN 2.5.0 is ready to install.");
  EXPECT_EQ(banner.content().lines.back(), "Faster connects.");
  QTest::mouseClick(banner.button("Later"), Qt::LeftButton);
  EXPECT_FALSE(UpdateBanner::shows(*updates)) << "postponed";
  EXPECT_EQ(card.updateButton()->text().toStdString(), "Update to 2.5.0")
      << "the card still names the newer version";

  // The stand-in serves no image: the download fails and the banner, hidden
  // while postponed, comes back with the retry.
  QTest::mouseClick(card.updateButton(), Qt::LeftButton);
  // The download state is a variant, so failure is recognised by the alternative it holds. The
  // banner must then show although "Later" hid it a moment ago.
  ASSERT_TRUE(until([&] {
    return std::holds_alternative<kit::UpdateDownloadState::Failed>(
        model->updatesPart().updateDownload().value);
  }));
  ASSERT_TRUE(UpdateBanner::shows(*updates));
  EXPECT_EQ(banner.content().state, UpdateBannerContent::State::failed);
  // The whole list is compared: the version headline and the release note have to be gone, leaving
  // this single line.
  EXPECT_EQ(banner.content().lines,
            std::vector<std::string>{"The update could not be downloaded. Try again."});
  QTest::mouseClick(banner.button("Hide"), Qt::LeftButton);
  EXPECT_FALSE(UpdateBanner::shows(*updates));
}

}  // namespace
// The banner reads the model's own connection status, not a copy taken when
// it was made: an offer hides while a connection is being made and comes
// back once it is.
TEST_F(StandInUpdatePagesTest, AnOfferHidesOnlyWhileTheModelConnects) {
  model->proxyUpdates = false;
  model->networkUpdates = false;
  signIn();
  UpdateBanner banner(*updates, false);
  // Starts the check on the model directly, with no card involved. spawn() does not wait for the
  // result, hence the until() that follows.
  platform::async::spawn(executor, model->updatesPart().checkForUpdate());
  ASSERT_TRUE(until([&] { return UpdateBanner::shows(*updates); }))
      << model->notice().value_or("-");
  kit::ConnectionStatus connecting;
  connecting.phase = kit::ConnectionStatus::Phase::connecting;
  model->setConnection(connecting);
  EXPECT_TRUE(updates->connecting());
  // No wait stands between setConnection() and this check, so the banner's answer has to follow
  // the model at once.
  EXPECT_FALSE(UpdateBanner::shows(*updates));
  // Copied from the connecting status, so the phase is the only thing that differs between the
  // two.
  kit::ConnectionStatus connected = connecting;
  connected.phase = kit::ConnectionStatus::Phase::connected;
  model->setConnection(connected);
  EXPECT_FALSE(updates->connecting());
  EXPECT_TRUE(UpdateBanner::shows(*updates));
  // Puts the default status back, so the fixture is not torn down with a connected model.
  model->setConnection(kit::ConnectionStatus{});
}

}  // namespace tivane::ui

/*
 * Checks the status column in two layers. StatusContent::make turns a model into plain values,
 * which the table tests compare without any widget; the later tests build a StatusColumn on the
 * same fake model and look at its clicks, pixels, layout and animation. The tests write the
 * model's state directly, which announces nothing, so a column already built has to be told with
 * refresh() before its content is read again. Language, appearance and reduced motion are shared
 * by the whole process, so whoever changes one must put it back.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/status_column.h"
#include "testutil/fake_model.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using testing::accountWith;
using testing::FakeModel;
using testing::FakeSampler;
using testing::location;
using A = StatusContent::Action;
using M = StatusContent::MessageKind;

class StatusColumnTest : public ::testing::Test {
 protected:
  // The language is fixed because the tests compare exact English texts. Frankfurt is available
  // and Tokyo is not; tests that need a blocked Connect button select Tokyo.
  void SetUp() override {
    kit::L10n::setChosenLanguage(std::string("en"));
    m.s.account = accountWith({location("de-fra", "Frankfurt", "DE", true, true, 50.1, 8.7),
                               location("jp-tyo", "Tokyo", "JP", false, true, 35.7, 139.7)});
    m.s.selectedLocationId = "de-fra";
    m.s.locationChosen = true;
  }
  // The choice is process-wide, so a test that switches to Indonesian would otherwise leave it to
  // the next one.
  void TearDown() override { kit::L10n::setChosenLanguage(std::nullopt); }
  FakeModel m;
};

// The rows also fix what wins. A connection message hides the proxy note, and either of them hides
// the speed while connected. Connecting and disconnecting show no message line even when a message
// or a note is set. When disconnected, isError changes both the symbol and the label, from Connect
// to Try again.
TEST_F(StatusColumnTest, ActionButtonAndMessageLinePerPhase) {
  struct Case {
    const char* name;
    ConnectionPhase phase;
    std::optional<std::string> message;
    bool isError;
    std::optional<std::string> proxy;
    A action;
    const char* label;
    bool brand, dimmed, enabled, spinner;
    std::optional<M> kind;
    const char* symbol;
    bool speed;
  } cases[] = {
      // clang-format off
      {"idle", ConnectionPhase::disconnected, {}, false, {},
       A::connect, "Connect", true, false, true, false, {}, "", false},
      {"failed", ConnectionPhase::disconnected, "Connection lost.", true, {},
       A::connect, "Try again", true, false, true, false, M::status, "exclamationmark.triangle.fill", false},
      {"informed", ConnectionPhase::disconnected, "Disconnected while your computer sleeps.", false, {},
       A::connect, "Connect", true, false, true, false, M::status, "info.circle.fill", false},
      {"connecting", ConnectionPhase::connecting, "Setting up", false, "proxy!",
       A::cancel, "Cancel", true, true, true, true, {}, "", false},
      {"connected", ConnectionPhase::connected, {}, false, {},
       A::disconnect, "Disconnect", false, false, true, false, {}, "", true},
      {"connected with a note", ConnectionPhase::connected, {}, false, "A system proxy is routing your browser",
       A::disconnect, "Disconnect", false, false, true, false, M::proxy, "exclamationmark.triangle.fill", false},
      {"connected with a message", ConnectionPhase::connected, "Moved to a faster server.", false, "a note",
       A::disconnect, "Disconnect", false, false, true, false, M::status, "info.circle.fill", false},
      {"disconnecting", ConnectionPhase::disconnecting, "bye", true, {},
       A::disconnecting, "Disconnecting\u2026", false, false, false, true, {}, "", false},
      // clang-format on
  };
  for (const auto& c : cases) {
    m.s.connection.phase = c.phase;
    m.s.connection.message = c.message;
    m.s.connection.isError = c.isError;
    // A connection names a location only outside the disconnected phase, so the rows keep the
    // state consistent.
    m.s.connection.locationId = c.phase == ConnectionPhase::disconnected
                                    ? std::nullopt
                                    : std::optional<std::string>("de-fra");
    m.proxy = c.proxy;
    const StatusContent s = StatusContent::make(m);
    EXPECT_EQ(s.action, c.action) << c.name;
    EXPECT_EQ(s.actionLabel.text, c.label) << c.name;
    EXPECT_EQ(s.actionLabel.spinner, c.spinner) << c.name;
    EXPECT_EQ(std::holds_alternative<BrandButtonStyle>(s.actionStyle), c.brand) << c.name;
    // Only the brand style is checked for dimming; in the rows with the other style the dimmed
    // column has no effect.
    if (auto* b = std::get_if<BrandButtonStyle>(&s.actionStyle)) {
      EXPECT_EQ(b->dimmed, c.dimmed) << c.name;
    }
    EXPECT_EQ(s.actionEnabled, c.enabled) << c.name;
    EXPECT_EQ(s.message.has_value(), c.kind.has_value()) << c.name;
    // EXPECT does not stop the test, so without this guard a mismatch reported just above would go
    // on to read an empty optional.
    if (s.message && c.kind) {
      EXPECT_EQ(s.message->kind, *c.kind) << c.name;
      EXPECT_EQ(s.message->symbol.value_or(""), c.symbol) << c.name;
    }
    EXPECT_EQ(s.speedFlag, c.speed) << c.name;
  }
  // The last row left a disconnecting phase with an error message; start again from a default
  // connection.
  m.s.connection = {};
  m.s.connection.phase = ConnectionPhase::connected;
  m.s.connection.locationId = "de-fra";
  const auto d = StatusContent::make(m);
  // std::get throws if the button carries the brand style, so a wrong style fails the test too.
  EXPECT_EQ(std::get<HeaderButtonStyle>(d.actionStyle).tone, Palette::danger())
      << "Disconnect in the danger tone";
}

// A blocked reason does two things at once: it disables the button and becomes the text of the
// message line. An empty reason in the table stands for no block at all.
TEST_F(StatusColumnTest, BlockedReasonsDisableConnect) {
  struct Case {
    const char* name;
    std::optional<std::vector<kit::Location>> locations;
    std::optional<std::string> selected;
    const char* reason;
  } cases[] = {
      {"available", std::vector<kit::Location>{location("de-fra", "Frankfurt", "DE", true, true)},
       "de-fra", ""},
      {"down", std::vector<kit::Location>{location("jp-tyo", "Tokyo", "JP", false, true)}, "jp-tyo",
       "Tokyo is unavailable right now. Choose another location."},
      {"none offered", std::vector<kit::Location>{}, std::nullopt,
       "No locations are available yet. Try again later or contact us."},
  };
  for (const auto& c : cases) {
    // Each row must give a list, even an empty one, because the optional is dereferenced here.
    m.s.account = accountWith(*c.locations);
    m.s.selectedLocationId = c.selected;
    const StatusContent s = StatusContent::make(m);
    EXPECT_EQ(s.blocked.value_or(""), c.reason) << c.name;
    EXPECT_EQ(s.actionEnabled, !s.blocked) << c.name;
    if (s.blocked) {
      // ASSERT leaves the test here, before the lines below would read a missing message.
      ASSERT_TRUE(s.message) << c.name;
      EXPECT_EQ(s.message->kind, M::blocked);
      EXPECT_EQ(s.message->text, c.reason);
    }
  }
  // A model whose Auto has nothing to offer while locations exist.
  struct NoAuto : FakeModel {
    // The plain fake falls back to the first location whenever there is one, so only an override
    // can produce locations without a selection.
    std::optional<kit::Location> selectedLocation() const override { return std::nullopt; }
  } n;
  n.s.account = accountWith({location("de-fra", "Frankfurt", "DE", true, true)});
  EXPECT_EQ(StatusContent::blockedReason(n).value_or(""), "Choose a location to connect.");
  // Before the account arrives: Connect disabled, no location in the header, no reason shown.
  m.s.account.reset();
  const StatusContent loading = StatusContent::make(m);
  EXPECT_TRUE(loading.loading);
  EXPECT_FALSE(loading.actionEnabled);
  EXPECT_FALSE(loading.message);
  EXPECT_EQ(loading.header.eyebrow, kit::ConnectHeader::Eyebrow::notProtected);
}

TEST_F(StatusColumnTest, HeaderUsesTheConnectionsRoutingModeWhileConnected) {
  m.s.connection.phase = ConnectionPhase::connected;
  m.s.connection.locationId = "de-fra";
  m.exit = "203.0.113.9";
  // The setting and the connection differ on purpose: the header can then show which of the two it
  // used. Once the connection's own mode is cleared, the setting decides.
  m.s.routingMode = RoutingMode::all;
  m.s.connection.routingMode = RoutingMode::smart;
  auto h = StatusContent::make(m).header;
  EXPECT_EQ(h.eyebrowText, "Protected");
  EXPECT_NE(h.detail.find("Smart Route on"), std::string::npos) << h.detail;
  EXPECT_NE(h.detail.find("203.0.113.9"), std::string::npos);
  m.s.connection.routingMode.reset();
  h = StatusContent::make(m).header;
  EXPECT_EQ(h.detail.find("Smart Route on"), std::string::npos) << "falls back to the setting: all";
  EXPECT_EQ(StatusContent::eyebrow(h.eyebrow).symbol, "lock.fill");
}

// Two conditions must hold together, the connected phase and a window on screen. The test switches
// each off and checks that the sampler stops, and brings the window back to see it start again.
TEST_F(StatusColumnTest, SamplerRunsOnlyWhileConnectedAndOnScreen) {
  FakeSampler sampler;
  QWidget window;
  window.resize(400, 400);
  WindowPresence presence;
  presence.attach(&window);
  // A child of the window, which would delete it; deleting it by hand further down is fine,
  // because a widget leaves its parent when it is destroyed.
  auto* col = new StatusColumn(m, sampler, &presence, &window);
  col->setGeometry(0, 0, 320, 300);
  window.show();
  QApplication::processEvents();
  presence.update();
  EXPECT_FALSE(sampler.on) << "disconnected";
  m.s.connection.phase = ConnectionPhase::connected;
  m.s.connection.locationId = "de-fra";
  m.iface = "utun7";
  col->refresh();
  EXPECT_TRUE(sampler.on);
  // The column hands over a function rather than a name, so the interface is looked up when the
  // sampler asks. Calling an empty std::function would throw, hence the ASSERT.
  ASSERT_TRUE(sampler.iface);
  EXPECT_EQ(sampler.iface().value_or(""), "utun7");
  window.hide();
  QApplication::processEvents();
  EXPECT_FALSE(sampler.on) << "window hidden";
  window.show();
  QApplication::processEvents();
  presence.update();
  EXPECT_TRUE(sampler.on) << "shown again";
  m.s.connection.phase = ConnectionPhase::disconnecting;
  col->refresh();
  EXPECT_FALSE(sampler.on);
  // Copied out so that it can be called after the column is gone. The model is still alive and
  // still holds utun7, so an empty answer shows that the closure noticed the column's end.
  auto closure = sampler.iface;
  delete col;
  EXPECT_FALSE(closure().has_value())
      << "the interface closure outlives the column without reaching the model";
}

TEST_F(StatusColumnTest, EveryClickReachesTheModelWhichDecides) {
  FakeSampler sampler;
  StatusColumn col(m, sampler, nullptr);
  col.resize(320, 300);
  // The fake only counts connect() and leaves the phase alone, so the button still says Connect at
  // the second click.
  col.actionButton().click();
  col.actionButton().click();
  EXPECT_EQ(m.calls["connect"], 2) << "no debouncing in the view";
  m.s.connection.phase = ConnectionPhase::connecting;
  col.refresh();
  col.actionButton().click();
  EXPECT_EQ(m.calls["disconnect"], 1);
  m.s.connection.phase = ConnectionPhase::disconnecting;
  col.refresh();
  col.actionButton().click();
  EXPECT_EQ(m.calls["disconnect"], 1) << "Disconnecting… is disabled";
  m.switchOffer = true;
  col.refresh();
  // isHidden() rather than isVisible(): the column itself is never shown, so isVisible() would be
  // false for its children in any case.
  EXPECT_FALSE(col.switchButton().isHidden());
  col.switchButton().click();
  EXPECT_EQ(m.calls["switchToAuto"], 1);
}

// The Connect button's brand glow reaches below the button onto the page,
// where the button's own widget cannot paint; only an active, undimmed
// brand button has one.
TEST_F(StatusColumnTest, TheBrandGlowFallsBelowTheButtonOntoThePage) {
  // The three rows cover an active brand button, a dimmed one and a disabled one. The last is
  // disabled because Tokyo is unavailable, which blocks Connect.
  struct Case {
    const char* name;
    ConnectionPhase phase;
    const char* selected;
    bool glow;
  } cases[] = {
      {"Connect", ConnectionPhase::disconnected, "de-fra", true},
      {"Cancel, dimmed", ConnectionPhase::connecting, "de-fra", false},
      {"Connect, disabled", ConnectionPhase::disconnected, "jp-tyo", false},
  };
  FakeSampler sampler;
  for (Scheme sc : {Scheme::light, Scheme::dark}) {
    // Both schemes are tried, since the glow has to stand out from a light page and from a dark
    // one.
    Appearance::apply(sc == Scheme::dark ? AppearanceChoice::dark : AppearanceChoice::light);
    for (const auto& c : cases) {
      m.s.connection.phase = c.phase;
      m.s.connection.locationId = c.phase == ConnectionPhase::disconnected
                                      ? std::nullopt
                                      : std::optional<std::string>("de-fra");
      m.s.selectedLocationId = c.selected;
      QWidget page;
      // The page paints one flat colour, so a pixel that differs from it must have been painted by
      // the column.
      page.setAutoFillBackground(true);
      QPalette pal;
      pal.setColor(QPalette::Window, Palette::page().q(sc));
      page.setPalette(pal);
      StatusColumn col(m, sampler, nullptr);
      // The column is declared after the page and so destroyed first; the page never gets to
      // delete an object on the stack.
      col.setParent(&page);
      col.setGeometry(20, 20, 320, col.heightForWidth(320));
      // The column starts 20 down, so 40 rows stay free beneath it: room for the band measured
      // below, which ends 12 rows under the button.
      page.resize(360, col.height() + 60);
      col.refresh();
      const QImage img = page.grab().toImage();
      // The button's geometry is relative to the column, the pixels to the page.
      const QRect b(col.mapTo(&page, col.actionButton().geometry().topLeft()),
                    col.actionButton().size());
      // How far the band under the button strays from the page at most.
      int strays = 0;
      // bottom() is the button's last row, so the band starts on the second row beneath it and
      // skips the one that touches the edge. It is 11 rows high and 81 pixels wide, centred on the
      // button.
      for (int y = b.bottom() + 2; y <= b.bottom() + 12; ++y)
        for (int x = b.center().x() - 40; x <= b.center().x() + 40; ++x)
          strays = std::max(strays, testing::distance(img.pixelColor(x, y), Palette::page().q(sc)));
      const std::string name = std::string(c.name) + (sc == Scheme::dark ? ", dark" : ", light");
      // The two limits lie well apart: a glow must shift some channel by more than 12, while a
      // difference of up to 2 still counts as plain page colour.
      if (c.glow) {
        EXPECT_GT(strays, 12) << name << ": no glow under the button";
      } else {
        EXPECT_LE(strays, 2) << name << ": a glow where there should be none";
      }
    }
  }
  // Back to following the system, so that later tests do not inherit the dark choice.
  Appearance::apply(AppearanceChoice::system);
}

TEST_F(StatusColumnTest, LongCombiningAndEmojiTextsAndZeroWidthLayOut) {
  FakeSampler sampler;
  // The name joins 400 wide letters without a break, characters outside the 16-bit range and an e
  // with a combining mark, which strain line breaking, eliding and glyph lookup.
  m.s.account = accountWith(
      {location("x", std::string(400, 'W') + " \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA e\xCC\x81", "DE",
                false, true)});
  m.s.selectedLocationId = "x";
  m.s.connection.message = std::string(2000, 'm');
  StatusColumn col(m, sampler, nullptr);
  // At width 0 the grab is an empty image, and the height must still be at least 62. Taking the
  // grab forces a layout and a paint at each width.
  for (int w : {0, 1, 50, 320}) {
    col.resize(w, col.heightForWidth(w));
    EXPECT_GE(col.heightForWidth(w), 44 + 18) << w;
    const QImage img = col.grab().toImage();
    EXPECT_EQ(img.width(), w);
  }
}

TEST_F(StatusColumnTest, TextsFollowTheLanguageOnTheNextRefresh) {
  m.s.account = accountWith({location("jp", "Tokyo", "JP", false, true)});
  m.s.selectedLocationId = "jp";
  FakeSampler sampler;
  StatusColumn col(m, sampler, nullptr);
  EXPECT_EQ(col.content().actionLabel.text, "Connect");
  EXPECT_EQ(col.content().blocked.value_or(""),
            "Tokyo is unavailable right now. Choose another location.");
  // Changing the language does not rebuild the content by itself; the texts are made again in
  // refresh().
  kit::L10n::setChosenLanguage(std::string("id"));
  col.refresh();
  EXPECT_EQ(col.content().actionLabel.text, "Hubungkan");
  EXPECT_EQ(col.content().blocked.value_or(""), "Tokyo sedang tidak tersedia. Pilih lokasi lain.");
  EXPECT_EQ(col.content().header.eyebrowText, "Tidak terlindungi");
  // The offer is off in this test, so the label has to be updated even while the button is not
  // offered.
  EXPECT_EQ(col.switchButton().label().text, "Beralih ke Otomatis")
      << "the offer's label follows too";
}

TEST_F(StatusColumnTest, APhaseChangeSwapsTheActionOnASpringUnlessMotionIsReduced) {
  FakeSampler sampler;
  // The test environment turns reduced motion on for all tests, so animation has to be allowed
  // here, before the column exists.
  Appearance::overrideReduceMotion(false);
  StatusColumn col(m, sampler, nullptr);
  EXPECT_FALSE(col.swapping()) << "nothing to swap on first show";
  EXPECT_EQ(col.actionButton().entrance(), 1);
  m.s.connection.phase = ConnectionPhase::connecting;
  col.refresh();
  EXPECT_TRUE(col.swapping()) << "Connect fades out under Cancel";
  // No event loop runs between the refresh and this check, so the spring has had hardly any time
  // to move.
  EXPECT_LT(col.actionButton().entrance(), 0.5) << "Cancel fades and grows in";
  col.refresh();
  EXPECT_TRUE(col.swapping()) << "a refresh in the same phase does not restart or end it";
  // This ends the animation case and also restores the value the environment set, which later
  // tests rely on.
  Appearance::overrideReduceMotion(true);
  m.s.connection.phase = ConnectionPhase::connected;
  col.refresh();
  EXPECT_FALSE(col.swapping());
  EXPECT_EQ(col.actionButton().entrance(), 1) << "reduce motion: swapped at once";
}

}  // namespace
}  // namespace tivane::ui

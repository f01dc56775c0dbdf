/*
 * Checks where the map places its land dots, how the arc, the pins and the travelling dots look at
 * given times, and when the view starts, replaces and drops a camera glide. The layers are plain
 * values, filled in by hand and then queried or painted into an image without a window. Time is
 * supplied by the tests: layers hold it as a field, and the view reads it through a function that
 * returns the fixture's t. Dot positions are also compared with the external proj program where it
 * is installed.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "TivaneUI/connect_map_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/map_layers.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using kit::ConnectMapScene;
using kit::Date;
using kit::LandGrid;
using kit::MapGlide;
using kit::MapPoint;
using kit::ScreenPoint;

// Builds a grid in the byte form LandGrid reads: four letters, five 16-bit values with the low
// byte first, then one bit per cell, all set to land. North and west are in tenths of a degree,
// the cell size in hundredths, so 900, -1800 and 1000 mean 90, -180 and 10 degrees. The bits round
// up to whole bytes: 36 x 18 = 648 cells take 81.
LandGrid fullGrid(uint16_t cols, uint16_t rows, int16_t north10, int16_t west10, uint16_t cell100) {
  std::vector<uint8_t> d = {'T', 'L', 'M', '1'};
  for (uint16_t v :
       {cols, rows, static_cast<uint16_t>(north10), static_cast<uint16_t>(west10), cell100}) {
    d.push_back(static_cast<uint8_t>(v & 0xff));
    d.push_back(static_cast<uint8_t>(v >> 8));
  }
  d.resize(d.size() + (static_cast<size_t>(cols) * rows + 7) / 8, 0xff);
  return LandGrid(d);
}

// Land cell centres through PROJ's Mercator on a sphere of our radius, in view.
std::multiset<std::pair<long, long>> projDots(const LandGrid& g, MapPoint camera, ScreenPoint focus,
                                              QSizeF size) {
  namespace fs = std::filesystem;
  const fs::path in =
      fs::temp_directory_path() / ("tivane_ui_proj_" + std::to_string(getpid()) + ".txt");
  std::vector<std::pair<double, double>> cells;
  {
    // The block around the stream matters: leaving it closes the file, so all points are on disk
    // before proj reads them.
    std::ofstream o(in);
    o.precision(12);
    // The camera goes first, so the first line that comes back is its own projection, read into
    // camX and camY below. Points are written longitude first, the order proj expects.
    o << camera.lon << " " << camera.lat << "\n";
    for (int r = 0; r < g.rows(); ++r)
      for (int c = 0; c < g.columns(); ++c) {
        if (!g.isLand(c, r)) continue;
        const MapPoint p = g.center(c, r);
        // landDotCentres draws no rows beyond 80 degrees, so they are left out here as well;
        // otherwise the two sets could not match in size.
        if (std::abs(p.lat) > 80) continue;
        o << p.lon << " " << p.lat << "\n";
        cells.emplace_back(p.lon, p.lat);
      }
  }
  std::ostringstream cmd;
  cmd.precision(17);
  cmd << "proj +proj=merc +R=" << kit::MapProjection::radius << " +lon_0=" << camera.lon
      << " -f %.6f < '" << in.string() << "'";
  FILE* f = popen(cmd.str().c_str(), "r");
  std::multiset<std::pair<long, long>> out;
  // An empty result does not pass unnoticed: the caller demands more than 100 points.
  if (!f) return out;
  double camX = 0, camY = 0;
  fscanf(f, "%lf %lf", &camX, &camY);
  double x = 0, y = 0;
  while (fscanf(f, "%lf %lf", &x, &y) == 2) {
    // lon_0 already puts the camera at x = 0, so only y needs the camera subtracted. Projected y
    // grows northwards and screen y downwards, hence the minus sign.
    const double sx = focus.x + x, sy = focus.y - (y - camY);
    // The vertical margin of 1.2 has to agree with what landDotCentres keeps, as the test trims
    // its dots only sideways, by the same 5 as here. Positions become whole hundredths, so they
    // can be looked up as integers.
    if (sy > -1.2 && sy < size.height() + 1.2 && sx > -5 && sx < size.width() + 5)
      out.emplace(std::lround(sx * 100), std::lround(sy * 100));
  }
  pclose(f);
  fs::remove(in);
  return out;
}

TEST(MapProjectionTest, LandDotsAgreeWithProj) {
  if (std::system("command -v proj >/dev/null") != 0) GTEST_SKIP() << "proj missing";
  const auto& grid = LandGrid::shared();
  ASSERT_TRUE(grid) << "the land resource ships with the kit";
  struct Case {
    MapPoint camera;
    ScreenPoint focus;
    QSizeF size;
  } cases[] = {
      {{20, 115}, {610, 302}, {1220, 720}},
      {{48.1, 11.6}, {700, 300}, {1600, 720}},
      {{-33.9, 151.2}, {400, 336}, {800, 800}},
  };
  for (const auto& c : cases) {
    std::multiset<std::pair<long, long>> ours;
    for (const QPointF& p : landDotCentres(*grid, c.camera, c.focus, c.size))
      if (p.x() > -5 && p.x() < c.size.width() + 5)
        ours.emplace(std::lround(p.x() * 100), std::lround(p.y() * 100));
    const auto theirs = projDots(*grid, c.camera, c.focus, c.size);
    EXPECT_GT(theirs.size(), 100u);
    // Hundredths of a point may differ by rounding; compare sets within one step.
    size_t matched = 0;
    // Looks for each proj point among the nine neighbours one hundredth around it and counts it at
    // most once. This direction alone would miss surplus dots of ours, which the size comparison
    // at the end catches.
    for (const auto& t : theirs) {
      for (long dx = -1; dx <= 1; ++dx) {
        bool hit = false;
        for (long dy = -1; dy <= 1 && !hit; ++dy)
          hit = ours.count({t.first + dx, t.second + dy}) > 0;
        if (hit) {
          ++matched;
          break;
        }
      }
    }
    EXPECT_EQ(matched, theirs.size()) << c.camera.lat << "," << c.camera.lon;
    EXPECT_EQ(ours.size(), theirs.size());
  }
}

TEST(MapLandTest, DateLineRowsAndEmptyGrids) {
  const LandGrid g = fullGrid(36, 18, 900, -1800, 1000);  // 10-degree cells, all land
  // Camera on the date line: cells on both sides, the world repeated across a wide view.
  const auto near = landDotCentres(g, {0, 179}, {500, 300}, {1000, 600});
  bool west = false, east = false;
  for (const auto& p : near) (p.x() < 500 ? west : east) = true;
  EXPECT_TRUE(west && east);
  const auto wide = landDotCentres(g, {0, 0}, {4000, 300}, {8000, 600});
  std::map<long, int> perRow;
  // Dots of one row share their y, so rounding it groups them by row. One world gives 36 dots per
  // row, and a larger count proves the repetition.
  for (const auto& p : wide) ++perRow[std::lround(p.y())];
  for (const auto& [y, n] : perRow) EXPECT_GT(n, 36) << "a row repeats beyond one world";
  // Rows beyond 80 degrees never draw: 10-degree rows centred at 85 are skipped.
  const auto tall = landDotCentres(g, {0, 0}, {500, 5000}, {1000, 10000});
  // The equator sits at y = 5000, so subtracting that and inverting the projection gives back the
  // latitude of a dot.
  for (const auto& p : tall) EXPECT_LT(std::abs(kit::MapProjection::lat(p.y() - 5000)), 80.01);
  const auto offCanvas = landDotCentres(g, {0, 0}, {500, -5000}, {1000, 600});
  EXPECT_TRUE(offCanvas.empty()) << "rows outside the canvas are skipped";
}

TEST(MapLandTest, GlideGrowsTheArcAndThePinOnTime) {
  const ConnectMapScene prot = ConnectMapScene::make(
      ConnectionPhase::connected, MapPoint{-6.2, 106.8}, MapPoint{1.3, 103.8}, std::nullopt);
  const ConnectMapScene unprot = ConnectMapScene::make(
      ConnectionPhase::disconnected, MapPoint{-6.2, 106.8}, std::nullopt, std::nullopt);
  // Times are seconds since the glide began. Towards the server the arc is half drawn at 0.55 and
  // whole at 0.85, and the pin follows from 1.15 to 1.6, half grown midway at 1.375. On the way
  // back no arc is drawn at all and the pin is full at 1.2.
  struct Case {
    const char* name;
    bool toServer;
    double at;
    std::optional<double> arc;  // none: no arc drawn
    std::optional<double> pin;  // none: no pin
  } cases[] = {
      {"arc waits", true, 0.2, std::nullopt, std::nullopt},
      {"arc halfway", true, 0.55, 0.5, std::nullopt},
      {"arc whole", true, 0.85, 1, std::nullopt},
      {"pin appears", true, 1.15, 1, std::nullopt},
      {"pin grows", true, 1.375, 1, 0.5},
      {"pin full", true, 1.6, 1, 1},
      {"back: pin waits", false, 0.7, std::nullopt, std::nullopt},
      {"back: pin grows", false, 0.975, std::nullopt, 0.5},
      {"back: pin full", false, 1.2, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    MapLandLayer f;
    f.scene = c.toServer ? prot : unprot;
    f.glide = MapGlide{c.toServer ? MapGlide::Direction::toServer : MapGlide::Direction::back,
                       {0, 0},
                       f.scene.camera,
                       Date{1000}};
    f.date = Date{1000 + c.at};
    f.size = {800, 600};
    f.layout = kit::MapLayout(300, 500, 0, 600);
    const auto arc = f.arcProgress();
    // Presence is compared before the value, and the value is read only when both sides have one,
    // so a wrong absence fails the test without dereferencing an empty optional.
    EXPECT_EQ(arc.has_value(), c.arc.has_value()) << c.name;
    if (arc && c.arc) {
      EXPECT_NEAR(*arc, *c.arc, 1e-9) << c.name;
    }
    const auto pin = f.pin();
    EXPECT_EQ(pin.has_value(), c.pin.has_value()) << c.name;
    if (pin && c.pin) {
      EXPECT_NEAR(pin->scale, *c.pin, 1e-9) << c.name;
    }
  }
  // Without a glide: whole arc, full green pin on the server; unprotected: orange pin, no arc.
  MapLandLayer still{
      prot, std::nullopt, Date{5}, {800, 600}, kit::MapLayout(300, 500, 0, 600), MapStyle{true}};
  EXPECT_EQ(still.arcProgress().value_or(0), 1);
  EXPECT_EQ(still.pin()->color, MapStyle{true}.serverPin());
  still.scene = unprot;
  EXPECT_FALSE(still.arcProgress());
  EXPECT_EQ(still.pin()->color, MapStyle{true}.ownPin());
  still.scene =
      ConnectMapScene::make(ConnectionPhase::connected, MapPoint{1, 1}, std::nullopt, std::nullopt);
  EXPECT_FALSE(still.pin()) << "protected without a server spot: no pin";
}

TEST(MapLandTest, DateMattersToRedrawOnlyDuringAGlide) {
  MapLandLayer a{ConnectMapScene{},           std::nullopt, Date{1}, {10, 10},
                 kit::MapLayout(1, 2, 0, 10), MapStyle{}};
  MapLandLayer b = a;
  b.date = Date{2};
  EXPECT_TRUE(a == b);
  // Both glides are equal, so the dates 1 and 2 are what makes the layers differ now. The dates
  // are then made equal below, which leaves the style as the only difference besides nothing else.
  a.glide = b.glide = MapGlide{};
  EXPECT_FALSE(a == b);
  b.style.dark = true;
  b.date = a.date;
  EXPECT_FALSE(a == b);
}

TEST(MapLandTest, QuietZoneKeepsFifteenPercentButSparesThePin) {
  const LandGrid g = fullGrid(360, 180, 900, -1800, 100);
  const ConnectMapScene s = ConnectMapScene::make(ConnectionPhase::disconnected, MapPoint{0, 30},
                                                  std::nullopt, std::nullopt);
  MapLandLayer f{
      s, std::nullopt, Date{0}, {600, 200}, kit::MapLayout(100, 500, 0, 200), MapStyle{false}};
  f.layout.focusX = 150;  // the pin sits inside the quiet zone
  const QImage img = testing::render(600, 200, [&](QPainter& p) { f.paint(p, &g); });
  // Land is drawn as separate dots with gaps, so the strongest alpha in a 40 x 40 window is taken;
  // a single pixel might fall between two dots.
  auto maxAlpha = [&](int x0, int x1, int y0, int y1) {
    int m = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) m = std::max(m, img.pixelColor(x, y).alpha());
    return m;
  };
  const int quiet = maxAlpha(20, 60, 150, 190), full = maxAlpha(300, 340, 150, 190);
  EXPECT_NEAR(quiet, full * 0.15, 3);
  // Full strength is about 255 x 0.24 = 61, which makes the quiet zone about 9. The tolerance of 3
  // allows for rounding in the drawing.
  EXPECT_NEAR(full, 255 * 0.24, 3);
  // name() compares the colour without its alpha. A land dot's strength is cut in this zone, but
  // the pin's centre must still come out white.
  EXPECT_EQ(img.pixelColor(150, static_cast<int>(f.layout.focusY)).name(), QColor(Qt::white).name())
      << "the pin's core";
}

TEST(MapTrafficTest, TravellersSitOnTheArcAndFadeInTheQuietZone) {
  const ConnectMapScene s = ConnectMapScene::make(ConnectionPhase::connected, MapPoint{0, -20},
                                                  MapPoint{0, 20}, std::nullopt);
  // Time 1.3: one dot halfway (t = 0.5), one at t ≈ 0.15, one near the start.
  // The quiet edge at 300: the arc runs from x 200 to 600, its start in the quiet zone.
  MapTrafficLayer layer{s, 1.3, {800, 400}, kit::MapLayout(300, 500, 0, 400), MapStyle{false}};
  const QImage img = testing::render(800, 400, [&](QPainter& p) { layer.paint(p); });
  // The arc is rebuilt from the same focus, camera and end points as the layer's, so arc.point(t)
  // gives the place where each dot should have been painted.
  const kit::ScreenPoint f{layer.layout.focusX, layer.layout.focusY};
  const kit::MapArc arc{kit::MapProjection::screen(*s.own, s.camera, f),
                        kit::MapProjection::screen(*s.server, s.camera, f)};
  const auto travellers = kit::MapArc::travellers(1.3);
  ASSERT_GE(travellers.size(), 2u);
  bool quiet = false;
  for (const auto& [t, opacity] : travellers) {
    const kit::ScreenPoint p = arc.point(t);
    const QColor c = img.pixelColor(static_cast<int>(p.x), static_cast<int>(p.y));
    const double fade = layer.layout.opacity(p.x);
    quiet = quiet || fade < 0.5;
    // Expected alpha is the dot's own opacity times the layout's fade at its x. The position is
    // cut to a whole pixel, which is one reason for the wide tolerance of 40; fainter dots skip
    // the colour check.
    EXPECT_NEAR(c.alpha(), 255 * opacity * fade, 40) << t;
    if (c.alpha() > 60) {
      EXPECT_GT(c.green(), c.red()) << "the server pin's green";
    }
  }
  EXPECT_TRUE(quiet) << "a traveller in the quiet zone was checked";
  EXPECT_EQ(img.pixelColor(5, 5).alpha(), 0) << "nothing off the arc";
  MapTrafficLayer none{
      ConnectMapScene::make(ConnectionPhase::connected, MapPoint{0, 0}, std::nullopt, std::nullopt),
      1.3,
      {100, 100},
      kit::MapLayout(10, 90, 0, 100),
      MapStyle{false}};
  const QImage empty = testing::render(100, 100, [&](QPainter& p) { none.paint(p); });
  EXPECT_EQ(empty, testing::render(100, 100, [](QPainter&) {})) << "no server: no traffic";
}

// Reduce motion is off for these tests because it suppresses glides and traffic. The view asks for
// the time through a lambda that reads t, so adding to t moves its clock without any waiting.
class MapViewTest : public ::testing::Test {
 protected:
  void SetUp() override { Appearance::overrideReduceMotion(false); }
  void TearDown() override { Appearance::overrideReduceMotion(true); }
  double t = 1000;
  ConnectMapScene unprot = ConnectMapScene::make(ConnectionPhase::disconnected,
                                                 MapPoint{-6.2, 106.8}, std::nullopt, std::nullopt);
  ConnectMapScene prot = ConnectMapScene::make(ConnectionPhase::connected, MapPoint{-6.2, 106.8},
                                               MapPoint{35.7, 139.7}, std::nullopt);
  kit::MapLayout layout{300, 700, 0, 600};
};

TEST_F(MapViewTest, GlidesStartReplaceAndClearOnTheirOwnTerms) {
  ConnectMapView v(nullptr, [this] { return Date{t}; });
  v.resize(800, 600);
  v.setInputs(unprot, false, layout);
  v.show();
  EXPECT_FALSE(v.glide()) << "no glide on first appearance";
  v.setInputs(prot, true, layout);
  ASSERT_TRUE(v.glide());
  const MapGlide first = *v.glide();
  EXPECT_EQ(first.direction, MapGlide::Direction::toServer);
  EXPECT_EQ(first.from, unprot.camera);
  EXPECT_EQ(first.to, prot.camera);
  // The glide is kept 0.05 beyond its last pin step: full at 1.6 and cleared at 1.65 here, 1.2 and
  // 1.25 on the way back.
  EXPECT_DOUBLE_EQ(ConnectMapView::clearDelay(first), 1.65);
  EXPECT_FALSE(v.travelling()) << "no traffic while gliding";
  EXPECT_TRUE(v.timelineRunning());
  t += 0.8;
  // Taken before the next setInputs() and at the same t, so it is exactly the camera the
  // interrupted glide was showing.
  const MapPoint shown = first.camera(Date{t});
  v.setInputs(unprot, false, layout);
  ASSERT_TRUE(v.glide());
  EXPECT_EQ(v.glide()->direction, MapGlide::Direction::back);
  EXPECT_EQ(v.glide()->from, shown) << "an interrupting glide starts where the camera is";
  EXPECT_DOUBLE_EQ(ConnectMapView::clearDelay(*v.glide()), 1.25);
  v.clearIfSame(first);
  EXPECT_TRUE(v.glide()) << "the first glide's delayed clear leaves the second alone";
  v.clearIfSame(*v.glide());
  EXPECT_FALSE(v.glide());
  EXPECT_FALSE(v.timelineRunning()) << "idle: the land timeline pauses";
  // Same camera: no glide, and a running one stops at once.
  v.setInputs(prot, true, layout);
  ASSERT_TRUE(v.glide());
  ConnectMapScene moved = prot;
  // The copy keeps prot's camera, which changing this field alone does not touch; that makes it
  // the case of an unchanged camera.
  moved.own = MapPoint{10, 10};
  v.setInputs(moved, true, layout);
  EXPECT_FALSE(v.glide());
  EXPECT_TRUE(v.travelling());
  // Protected without a server spot starts nothing.
  v.setInputs(unprot, false, layout);
  v.clearIfSame(*v.glide());
  v.setInputs(ConnectMapScene::make(ConnectionPhase::connected, MapPoint{1, 1}, std::nullopt,
                                    MapPoint{2, 2}),
              true, layout);
  EXPECT_FALSE(v.glide());
}

TEST_F(MapViewTest, ReduceMotionAndAnOffScreenWindowJump) {
  QWidget window;
  window.resize(800, 600);
  WindowPresence presence;
  presence.attach(&window);
  // The window is the parent and deletes the view, so the raw pointer needs no cleanup.
  auto* v = new ConnectMapView(
      &presence, [this] { return Date{t}; }, &window);
  v->resize(800, 600);
  v->setInputs(unprot, false, layout);
  window.show();
  QApplication::processEvents();
  presence.update();
  Appearance::overrideReduceMotion(true);
  v->setInputs(prot, true, layout);
  EXPECT_FALSE(v->glide());
  EXPECT_FALSE(v->travelling()) << "no traffic under reduce motion";
  Appearance::overrideReduceMotion(false);
  // No new inputs were set: lifting reduce motion alone has to start the traffic for the connected
  // scene.
  EXPECT_TRUE(v->travelling());
  presence.setAsleep(true);
  v->setInputs(unprot, false, layout);
  EXPECT_FALSE(v->glide()) << "off screen: jump";
  v->setInputs(prot, true, layout);
  EXPECT_FALSE(v->timelineRunning()) << "both timelines pause off screen";
  presence.setAsleep(false);
  // The connected scene arrived while the view was off screen, so it jumped there; waking up
  // resumes its timeline without another setInputs().
  EXPECT_TRUE(v->timelineRunning());
}

// landDraws() counts real redraws of the land, and grab() forces a paint of the view. Moving t
// alone must not add a draw, because a layer without a glide ignores its date when compared.
// During a glide the date counts, so each new t costs one.
TEST_F(MapViewTest, IdleFramesDoNotRedrawTheLand) {
  ConnectMapView v(nullptr, [this] { return Date{t}; });
  v.resize(400, 300);
  v.setInputs(unprot, false, layout);
  v.show();
  v.grab();
  const int idle = v.landDraws();
  t += 5;
  v.grab();
  v.grab();
  EXPECT_EQ(v.landDraws(), idle);
  v.setInputs(prot, true, layout);
  for (int i = 0; i < 3; ++i) {
    // Three steps of 0.016 stay far inside the glide, so all three frames must redraw.
    t += 0.016;
    v.grab();
  }
  EXPECT_EQ(v.landDraws(), idle + 3) << "every frame of a glide";
}

}  // namespace
}  // namespace tivane::ui

/*
 * Checks the map's geometry and the page layout with fixed numbers and against outside programs.
 * Land grids are built byte by byte and decoded, the shipped grid is compared with gmtselect and
 * the projection with proj. The later tests cover what a connection phase shows, how camera, arc
 * and pin move over time, and where the columns and the map's fade sit. Random points come from
 * fixed seeds, so each run checks the same ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "TivaneKit/map_model.h"
#include "TivaneKit/page_layout.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// Builds a grid file: 4 bytes of magic, five 16-bit numbers with the low byte first, then bitBytes
// zero bytes for the cells. The header is thus 14 bytes. North and west are in tenths of a degree,
// the cell size in hundredths: 900 is 90 degrees, 4000 is 40.
std::vector<uint8_t> grid(uint16_t columns, uint16_t rows, int16_t north, int16_t west, uint16_t cell,
                          size_t bitBytes, const char* magic = "TLM1") {
  std::vector<uint8_t> d(magic, magic + 4);
  for (uint16_t v : {columns, rows, static_cast<uint16_t>(north), static_cast<uint16_t>(west), cell}) {
    d.push_back(static_cast<uint8_t>(v & 0xff));
    d.push_back(static_cast<uint8_t>(v >> 8));
  }
  d.resize(d.size() + bitBytes, 0);
  return d;
}

TEST(LandGridTest, RefusesBrokenFiles) {
  using E = LandGrid::DecodeError;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    E error;
  } cases[] = {
      {"short", std::vector<uint8_t>(13, 0), E::format},
      {"exactly a header, one cell", grid(1, 1, 900, -1800, 100, 0), E::size},
      {"wrong magic and wrong length", grid(1, 1, 900, -1800, 100, 5, "TLM2"), E::format},
      {"no columns", grid(0, 1, 900, -1800, 100, 1), E::format},
      {"no rows", grid(1, 0, 900, -1800, 100, 1), E::format},
      {"cell size 0", grid(1, 1, 900, -1800, 0, 1), E::format},
      {"one byte too many", grid(8, 1, 900, -1800, 100, 2), E::size},
  };
  // The header is judged before the length, so wrong magic with a wrong length reports format. One
  // bit per cell rounds up to whole bytes: 8 cells take one, and a second is an error.
  for (const auto& c : cases) {
    try {
      LandGrid g(c.data);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const LandGrid::Error& e) {
      EXPECT_EQ(e.code, c.error) << c.name;
    }
  }
  auto d = grid(9, 1, -900, -1800, 4000, 2);
  // Cells fill each byte from the lowest bit. 0x01 sets cell 0; in 0x81 the low bit is cell 8 and
  // the top bit lies beyond the nine cells, which makes three set bits.
  d[14] = 0x01;
  d[15] = 0x81;  // cell 8 is set, and a spare bit of the last byte
  LandGrid g(d);
  EXPECT_EQ(g.north(), -90.0);
  EXPECT_EQ(g.cellSize(), 40.0);
  EXPECT_TRUE(g.isLand(0, 0));
  EXPECT_TRUE(g.isLand(8, 0));
  EXPECT_FALSE(g.isLand(-1, 0));
  EXPECT_FALSE(g.isLand(0, 1));
  EXPECT_EQ(g.landCells(), 3) << "spare bits count when set";
}

TEST(LandGridTest, CellsWrapInLongitude) {
  LandGrid g(grid(360, 180, 900, -1800, 100, 360 * 180 / 8));
  EXPECT_EQ(g.cell({10.5, 20.5}), g.cell({10.5, 380.5}));
  EXPECT_EQ(g.cell({10.5, -179.5}), (std::pair<int64_t, int64_t>{0, 79}));
  EXPECT_EQ(g.cell({90.5, 0}), std::nullopt);
  EXPECT_EQ(g.cell({NAN, 0}), std::nullopt);
  EXPECT_EQ(g.center(0, 0), (MapPoint{89.5, -179.5}));
}

// The shipped grid against the coastline data it came from: land or sea at a
// few hundred cell centres, as GMT's gmtselect reads GSHHG.
TEST(LandGridTest, ShippedGridMatchesTheCoastlineData) {
  const auto& g = LandGrid::shared();
  ASSERT_TRUE(g) << "land.bin ships in the resource bundle";
  EXPECT_EQ(g->columns() * g->cellSize(), 360.0);
  if (system("command -v gmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "gmt is not installed";
  std::mt19937 rng(3);
  std::vector<std::pair<int64_t, int64_t>> cells;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    int64_t c = rng() % g->columns(), r = rng() % g->rows();
    cells.emplace_back(c, r);
    MapPoint p = g->center(c, r);
    // gmtselect prints only the points it keeps, so each carries its index to be matched again.
    input += std::to_string(p.lon) + " " + std::to_string(p.lat) + " " + std::to_string(i) + "\n";
  }
  // gmtselect keeps the points on land (-Ns/k: drop sea, keep land).
  testing::TempFile in(input);
  // GMT writes a history file into its working folder: run it in /tmp.
  std::string cmd = "cd /tmp && gmt gmtselect -Dc -Ns/k -R-180/180/-90/90 " + in.path();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::set<int> land;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    double lon, lat;
    int i;
    if (sscanf(line, "%lf %lf %d", &lon, &lat, &i) == 3) land.insert(i);
  }
  ASSERT_EQ(pclose(p), 0);
  int agree = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    bool same = g->isLand(cells[i].first, cells[i].second) == (land.count(static_cast<int>(i)) > 0);
    agree += same;
  }
  // gmtselect tests points against the polygons, grdlandmask (which made the
  // grid) scans them per row; the two part ways on a few cells where a
  // polygon meets the date line or the pole.
  EXPECT_GE(agree, 392);
  // An empty result would agree with a grid that is all sea; these bounds on the 400 points rule
  // that out.
  EXPECT_GT(land.size(), 60u);
  EXPECT_LT(land.size(), 200u);
}

// Mercator at 10 points per degree against PROJ on a sphere of the same
// radius (our y grows downwards, PROJ's upwards).
TEST(MapProjectionTest, MatchesProj) {
  std::mt19937 rng(5);
  std::vector<MapPoint> points = {{0, 0}, {85, 180}, {-85, -180}, {45, 10}, {-6.2, 106.8}};
  for (int i = 0; i < 300; ++i)
    points.push_back({std::uniform_real_distribution<double>(-85, 85)(rng),
                      std::uniform_real_distribution<double>(-180, 180)(rng)});
  std::string input;
  for (auto p : points) input += std::to_string(p.lon) + " " + std::to_string(p.lat) + "\n";
  testing::TempFile in(input);
  // This radius is 1800 divided by pi, so the circumference is 3600 and one degree is 10 units.
  std::string cmd = "proj +proj=merc +R=572.9577951308232 -f %.9f " + in.path();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p) << "proj-bin";
  size_t i = 0;
  double x, y;
  while (fscanf(p, "%lf %lf", &x, &y) == 2) {
    ASSERT_LT(i, points.size());
    // to_string keeps six decimals, so the points are read back from the same text that proj got.
    // The unrounded values could differ by 5e-7 degrees, or 5e-6 points, more than the tolerance.
    MapPoint pt{std::stod(std::to_string(points[i].lat)), std::stod(std::to_string(points[i].lon))};
    EXPECT_NEAR(MapProjection::x(pt.lon), x, 1e-6) << i;
    EXPECT_NEAR(MapProjection::y(pt.lat), -y, 1e-6) << i;
    EXPECT_NEAR(MapProjection::lat(MapProjection::y(pt.lat)), pt.lat, 1e-9) << i;
    ++i;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, points.size());
  // Latitude is held at 85, since y grows without limit towards the pole.
  EXPECT_EQ(MapProjection::y(90), MapProjection::y(85));
  EXPECT_NEAR(MapProjection::y(0), 0, 1e-9);
}

TEST(MapProjectionTest, LonDeltaAndScreen) {
  EXPECT_DOUBLE_EQ(MapProjection::lonDelta(-170, 170), 20);
  EXPECT_DOUBLE_EQ(MapProjection::lonDelta(170, -170), -20);
  // The result runs from -180 up to but not including 180, so half a turn comes out as -180.
  EXPECT_DOUBLE_EQ(MapProjection::lonDelta(180, 0), -180);
  EXPECT_DOUBLE_EQ(MapProjection::lonDelta(540, 0), -180);
  MapPoint cam{10, 100};
  EXPECT_EQ(MapProjection::screen(cam, cam, {300, 200}), (ScreenPoint{300, 200}));
  EXPECT_DOUBLE_EQ(MapProjection::screen({10, -170}, {10, 170}, {0, 0}).x, 200);
}

TEST(MapSceneTest, ScenesByPhase) {
  using P = ConnectionPhase;
  MapPoint own{1, 2}, server{3, 4}, loc{5, 6};
  auto s = ConnectMapScene::make(P::connecting, own, server, loc);
  EXPECT_EQ(s.camera, own);
  EXPECT_EQ(s.server, std::nullopt);
  EXPECT_FALSE(s.protected_);
  EXPECT_EQ(s.ownPin(), own);
  EXPECT_EQ(s.arc(), std::nullopt);
  s = ConnectMapScene::make(P::disconnecting, own, server, loc);
  EXPECT_EQ(s.camera, server);
  EXPECT_EQ(s.ownDot(), own);
  EXPECT_EQ(s.ownPin(), std::nullopt);
  EXPECT_EQ(s.arc(), std::make_pair(own, server));
  EXPECT_EQ(ConnectMapScene::make(P::disconnected, std::nullopt, std::nullopt, std::nullopt).camera,
            MapPoint::fallback());
  EXPECT_EQ(ConnectMapScene::make(P::connected, std::nullopt, std::nullopt, loc).camera, loc);
}

TEST(MapGlideTest, Timing) {
  const Date t0{1000};
  MapGlide g{MapGlide::Direction::toServer, {0, 170}, {10, -170}, t0};
  struct Case {
    double t, arc, pin;
  } cases[] = {{-1, 0, 0}, {0.25, 0, 0}, {0.55, 0.5, 0}, {0.85, 1, 0}, {1.15, 1, 0}, {1.375, 1, 0.5}, {1.6, 1, 1}};
  // The arc grows from 0.25 to 0.85 s and the pin from 1.15 to 1.6, so 0.55 and 1.375 are their
  // midpoints, where each stands at one half.
  for (const auto& c : cases) {
    EXPECT_NEAR(g.arcProgress(t0 + c.t), c.arc, 1e-12) << c.t;
    EXPECT_NEAR(g.pinScale(t0 + c.t), c.pin, 1e-12) << c.t;
  }
  EXPECT_EQ(g.camera(t0 + -1.0), g.from);
  EXPECT_EQ(g.camera(t0 + 1.6), g.to);
  EXPECT_TRUE(g.finished(t0 + 1.6));
  EXPECT_FALSE(g.finished(t0 + 1.59));
  // Halfway along the 20 degrees east from 170. The longitude may run past 180 on the way, but the
  // finished glide returns the given end point, -170.
  EXPECT_NEAR(g.camera(t0 + 0.8).lon, 180, 1e-9) << "the shorter way, not wrapped";
  EXPECT_EQ(g.elapsed(t0 + 5.0), 1.6);
  MapGlide back{MapGlide::Direction::back, {0, 0}, {1, 1}, t0};
  EXPECT_EQ(back.duration(), 1.2);
  EXPECT_EQ(back.arcProgress(t0 + 0.6), 0);
  EXPECT_NEAR(back.pinScale(t0 + 0.975), 0.5, 1e-12);
  EXPECT_EQ(MapGlide::easeInOutCubic(-1), 0);
  EXPECT_EQ(MapGlide::easeInOutCubic(0.5), 0.5);
  EXPECT_EQ(MapGlide::easeInOutCubic(2), 1);
}

TEST(MapArcTest, CurveAndTravellers) {
  MapArc arc{{0, 100}, {100, 100}};
  // The control point lies 32 above the middle of the chord, and the curve reaches half of that: y
  // at 0.5 is 25 + 34 + 25 = 84.
  EXPECT_EQ(arc.control(), (ScreenPoint{50, 68}));
  EXPECT_EQ(arc.prefix(0), std::make_pair(arc.start, arc.start));
  EXPECT_EQ(arc.prefix(1), std::make_pair(arc.end, arc.control()));
  EXPECT_EQ(arc.prefix(1.5), arc.prefix(1));
  EXPECT_EQ(arc.point(0.5), (ScreenPoint{50, 84}));
  auto dots = MapArc::travellers(0);
  ASSERT_EQ(dots.size(), 3u);
  EXPECT_NEAR(dots[1].first, 0.9 / 2.6, 1e-12);
  EXPECT_NEAR(dots[2].first, 1.8 / 2.6, 1e-12);
  EXPECT_EQ(dots[0].second, 0);
  EXPECT_EQ(dots[1].second, 1);
  // The dots are 0.9 s apart on a trip of 2.6 s. At 0.85 the third has reached 2.65, past the end,
  // so it is left out.
  EXPECT_EQ(MapArc::travellers(0.85).size(), 2u);
  EXPECT_TRUE(MapArc::travellers(NAN).empty());
}

TEST(PageLayoutTest, WidthsTable) {
  struct Case {
    double width, panel, column, panelLeft, strip;
  } cases[] = {
      {1200, 320, 376.64, 856, 804}, {900, 290, 257.84, 586, 534}, {650, 260, 250, 366, 314},
      {600, 260, 240, 316, 264},     {300, 260, 0, 16, 0},
  };
  // The panel sits 24 from the right edge: 1200 - 320 - 24 = 856. At 600 the column gets what is
  // left, 316 - 48 - 28 = 240, and at 300 it stops at 0 instead of going negative.
  for (const auto& c : cases) {
    ConnectPageLayout l({c.width, 700});
    EXPECT_DOUBLE_EQ(l.panelWidth, c.panel) << c.width;
    EXPECT_NEAR(l.columnWidth, c.column, 1e-9) << c.width;
    EXPECT_DOUBLE_EQ(l.panelLeft(), c.panelLeft) << c.width;
    EXPECT_DOUBLE_EQ(l.stripWidth(), c.strip) << c.width;
  }
  EXPECT_NEAR(ConnectPageLayout({1200, 700}).columnRight(), 404.64, 1e-9);
  EXPECT_EQ(ConnectPageLayout({1200, 48}).panelMaximumHeight(), 0);
  EXPECT_EQ(ConnectPageLayout::minimumWidth, 24 + 260 + 48 + 250 + 28);
  MapLayout m(Rect{28, 0, 376, 10}, Rect{856, 0, 320, 10}, Rect{0, 20, 1200, 700});
  EXPECT_DOUBLE_EQ(m.focusX, (404 + 856) / 2.0);
  EXPECT_DOUBLE_EQ(m.focusY, 20 + 700 * 0.42);
  EXPECT_DOUBLE_EQ(m.opacity(404), 0.15);
  EXPECT_DOUBLE_EQ(m.opacity(0), 0.15);
  // The fade starts at the column's right edge, 28 + 376 = 404, and takes 80 to go from 0.15 to 1;
  // 444 is halfway, 0.15 + 0.425.
  EXPECT_DOUBLE_EQ(m.opacity(444), 0.575);
  EXPECT_DOUBLE_EQ(m.opacity(484), 1);
}

}  // namespace
}  // namespace tivane::kit

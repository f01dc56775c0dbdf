/*
 * A bitmap of land cells is decoded into a grid that converts between cells and coordinates, and a
 * Mercator projection places coordinates on the screen relative to a camera. On top of these, the
 * connection phase selects what the scene shows, and the glide and the arc compute camera, pin and
 * dots purely from a given time. No animation state is kept between calls, so a frame can be
 * computed for any moment. Screen y grows southwards throughout.
 */
#include "TivaneKit/map_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "TivaneKit/resources.h"

namespace tivane::kit {
namespace {

constexpr size_t kHeaderBytes = 14;
// The biggest grid the header can describe is 65535 x 65535 cells; files are
// read whole, so cap them well below that.
constexpr size_t kMaxLandFileBytes = 64 << 20;

// Little-endian: the bytes 0x34 0x12 give 0x1234. There is no bounds check, so the caller must
// have checked the length.
uint16_t u16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
int16_t s16(std::span<const uint8_t> d, size_t at) { return static_cast<int16_t>(u16(d, at)); }

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

LandGrid::LandGrid(std::span<const uint8_t> d) {
  if (d.size() < kHeaderBytes) throw Error(DecodeError::format);
  if (d[0] != 'T' || d[1] != 'L' || d[2] != 'M' || d[3] != '1') throw Error(DecodeError::format);
  columns_ = u16(d, 4);
  rows_ = u16(d, 6);
  if (columns_ == 0 || rows_ == 0) throw Error(DecodeError::format);
  // Stored in hundredths of a degree, so 50 means 0.5; the north and west edges below are in
  // tenths.
  cellSize_ = u16(d, 12) / 100.0;
  if (!(cellSize_ > 0)) throw Error(DecodeError::format);
  const uint64_t cells = static_cast<uint64_t>(columns_) * static_cast<uint64_t>(rows_);
  // One bit per cell, rounded up to whole bytes: 10 cells need 2 bytes, so 16 with the header. The
  // exact match is what keeps the index in isLand within bits_.
  if (d.size() != kHeaderBytes + (cells + 7) / 8) throw Error(DecodeError::size);
  north_ = s16(d, 8) / 10.0;
  west_ = s16(d, 10) / 10.0;
  bits_.assign(d.begin() + kHeaderBytes, d.end());
}

const std::optional<LandGrid>& LandGrid::shared() {
  // Runs once, on first use, and a failure is kept too: later calls return none without trying the
  // file again.
  static const std::optional<LandGrid> grid = []() -> std::optional<LandGrid> {
    const auto& bundle = resourceBundle();
    if (!bundle) return std::nullopt;
    std::ifstream in(*bundle / "land.bin", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> data;
    char buf[65536];
    // The last, partial block makes `read` fail yet leaves a positive count, so the second test
    // keeps the tail of the file.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      data.insert(data.end(), buf, buf + in.gcount());
      if (data.size() > kMaxLandFileBytes) return std::nullopt;
    }
    try {
      return LandGrid(data);
    } catch (const Error&) {
      return std::nullopt;
    }
  }();
  return grid;
}

bool LandGrid::isLand(int64_t column, int64_t row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return false;
  // Row by row, lowest bit first: with 10 columns, column 3 of row 1 is cell 13, which is bit 5 of
  // byte 1.
  const uint64_t i = static_cast<uint64_t>(row) * columns_ + static_cast<uint64_t>(column);
  return (bits_[i / 8] >> (i % 8)) & 1;
}

MapPoint LandGrid::center(int64_t column, int64_t row) const {
  return MapPoint{north_ - (static_cast<double>(row) + 0.5) * cellSize_,
                  west_ + (static_cast<double>(column) + 0.5) * cellSize_};
}

std::optional<std::pair<int64_t, int64_t>> LandGrid::cell(MapPoint p) const {
  const double r = std::floor((north_ - p.lat) / cellSize_);
  const double c = std::floor((p.lon - west_) / cellSize_);
  // Must come before the casts, since converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(r) || !std::isfinite(c)) return std::nullopt;
  if (r < 0 || r >= rows_) return std::nullopt;
  // Columns wrap round the globe, so column -1 becomes the last one, while a latitude off the grid
  // has no cell.
  double wrapped = std::fmod(c, static_cast<double>(columns_));
  if (wrapped < 0) wrapped += columns_;
  return std::make_pair(static_cast<int64_t>(wrapped), static_cast<int64_t>(r));
}

int64_t LandGrid::landCells() const {
  int64_t n = 0;
  for (uint8_t b : bits_) n += __builtin_popcount(b);
  return n;
}

double MapProjection::y(double lat) {
  // Mercator runs to infinity at the poles, hence the limit of 85 degrees.
  const double phi = clamp(lat, -85, 85) * M_PI / 180.0;
  return -radius * std::log(std::tan(M_PI / 4 + phi / 2));
}

double MapProjection::lat(double y) { return (2 * std::atan(std::exp(-y / radius)) - M_PI / 2) * 180.0 / M_PI; }

// The shorter way round, in [-180, 180): from 170 to -170 the raw -340 becomes 20, across the date
// line.
double MapProjection::lonDelta(double a, double from) {
  double d = std::fmod(a - from, 360.0);
  if (d >= 180) d -= 360;
  if (d < -180) d += 360;
  return d;
}

ScreenPoint MapProjection::screen(MapPoint p, MapPoint camera, ScreenPoint focus) {
  return ScreenPoint{focus.x + pointsPerDegree * lonDelta(p.lon, camera.lon), focus.y + y(p.lat) - y(camera.lat)};
}

ConnectMapScene ConnectMapScene::make(ConnectionPhase phase, std::optional<MapPoint> own,
                                      std::optional<MapPoint> server, std::optional<MapPoint> location) {
  const MapPoint home = own ? *own : location ? *location : MapPoint::fallback();
  // Disconnecting still counts as protected, so the camera, server pin and arc stay until the
  // phase moves on.
  const bool prot = phase == ConnectionPhase::connected || phase == ConnectionPhase::disconnecting;
  ConnectMapScene s;
  s.camera = prot && server ? *server : home;
  s.own = own;
  s.server = prot ? server : std::nullopt;
  s.protected_ = prot;
  return s;
}

std::optional<std::pair<MapPoint, MapPoint>> ConnectMapScene::arc() const {
  if (protected_ && own && server) return std::make_pair(*own, *server);
  return std::nullopt;
}

double MapGlide::elapsed(Date at) const { return clamp(at - start, 0, duration()); }

// The two halves meet at 0.5; 0.25 gives 0.0625 and 0.75 gives 0.9375.
double MapGlide::easeInOutCubic(double x) {
  x = clamp(x, 0, 1);
  if (x < 0.5) return 4 * x * x * x;
  const double k = 2 - 2 * x;
  return 1 - k * k * k / 2;
}

MapPoint MapGlide::camera(Date at) const {
  const double t = at - start;
  // Returns the target itself, because the sum below can end a full turn away from it: gliding
  // from 170 to -170 ends at 190.
  if (t >= duration()) return to;
  const double e = easeInOutCubic(clamp(t, 0, duration()) / duration());
  return MapPoint{from.lat + e * (to.lat - from.lat), from.lon + e * MapProjection::lonDelta(to.lon, from.lon)};
}

double MapGlide::arcProgress(Date at) const {
  if (direction == Direction::back) return 0;
  // The arc starts growing at 0.25 s and is complete at 0.85 s; at 0.55 s it is half drawn.
  return clamp((clamp(at - start, 0, 1.6) - 0.25) / 0.6, 0, 1);
}

double MapGlide::pinScale(Date at) const {
  const double t = at - start;
  const double d = duration();
  if (t >= d) return 1;
  // Growth takes 0.45 s, so towards the server the pin is full at 1.6 s, otherwise at 1.2 s, or
  // earlier if the glide ends first.
  const double growFrom = direction == Direction::toServer ? 1.15 : 0.75;
  return clamp((clamp(t, 0, d) - growFrom) / 0.45, 0, 1);
}

ScreenPoint MapArc::control() const {
  const double dist = std::hypot(end.x - start.x, end.y - start.y);
  // Subtracting lifts the point up the screen. The curve rises half as far: ends 100 apart on a
  // level put the control 32 above and the middle of the arc 16 above.
  return ScreenPoint{(start.x + end.x) / 2, (start.y + end.y) / 2 - 0.32 * dist};
}

ScreenPoint MapArc::point(double t) const {
  const ScreenPoint c = control();
  const double a = (1 - t) * (1 - t), b = 2 * t * (1 - t), e = t * t;
  return ScreenPoint{a * start.x + b * c.x + e * end.x, a * start.y + b * c.y + e * end.y};
}

// Gives the end and control point, in that order, of the piece from `start` to t. By de
// Casteljau's split this piece is itself a quadratic curve that lies exactly on the full arc.
std::pair<ScreenPoint, ScreenPoint> MapArc::prefix(double t) const {
  const double u = clamp(t, 0, 1);
  const ScreenPoint c = control();
  return {point(u), ScreenPoint{start.x + u * (c.x - start.x), start.y + u * (c.y - start.y)}};
}

std::vector<std::pair<double, double>> MapArc::travellers(double time) {
  std::vector<std::pair<double, double>> out;
  if (!std::isfinite(time)) return out;
  // Dots set off at whole multiples of `interval`; k is the latest departure, and the loop steps
  // back to older ones until one has finished its travel.
  double k = std::floor(time / interval);
  double age = time - k * interval;
  // At most ceil(travel / interval) dots are ever on the arc.
  while (age < travel && out.size() < 4) {
    const double t = std::max(age / travel, 0.0);
    // Fades in over the first 15 percent of the way and out over the last: t = 0.075 gives 0.5.
    double opacity = std::min({t / 0.15, (1 - t) / 0.15, 1.0});
    if (opacity < 0) opacity = 0;
    out.emplace_back(t, opacity);
    k -= 1;
    age = time - k * interval;
  }
  return out;
}

}  // namespace tivane::kit

/*
 * Value types that turn geographic points and a connection phase into what is drawn. A
 * ConnectMapScene holds the camera and markers for a phase, a MapGlide moves the camera between
 * two points, MapProjection places a point on screen relative to that camera, and a MapArc works
 * on the resulting screen points. No type keeps a clock: the time-dependent methods take the
 * moment as an argument.
 */
#pragma once

// The world map of the connect page: the land grid, a Mercator projection at
// 10 points per degree, the scene, the camera's glide and the arc with its
// travelling dots. Everything per frame is constant-time arithmetic.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/network_info.h"

namespace tivane::kit {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

class LandGrid {
 public:
  enum class DecodeError { format, size };
  class Error : public std::runtime_error {
   public:
    explicit Error(DecodeError c)
        : std::runtime_error(c == DecodeError::format ? "not a land grid" : "land grid length does not match"),
          code(c) {}
    // Lets a caller tell the two failures apart without comparing the message text.
    DecodeError code;
  };

  // Throws Error.
  explicit LandGrid(std::span<const uint8_t> data);
  // The grid from the resource bundle's "land.bin", loaded once; none when
  // the file is missing or does not decode.
  static const std::optional<LandGrid>& shared();

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  double north() const { return north_; }
  double west() const { return west_; }
  double cellSize() const { return cellSize_; }

  bool isLand(int64_t column, int64_t row) const;
  MapPoint center(int64_t column, int64_t row) const;
  std::optional<std::pair<int64_t, int64_t>> cell(MapPoint p) const;
  int64_t landCells() const;

 private:
  int columns_ = 0;
  int rows_ = 0;
  double north_ = 0;
  double west_ = 0;
  double cellSize_ = 0;
  std::vector<uint8_t> bits_;
};

struct MapProjection {
  static constexpr double pointsPerDegree = 10;
  // This is pointsPerDegree * 180 / pi, the length of one radian at the scale x() uses. Change the
  // two together, or latitudes and longitudes stop sharing a scale.
  static constexpr double radius = 572.9577951308232;
  static constexpr double maximumLatitude = 80;

  // Linear and without wrapping: 179 gives 1790 and -179 gives -1790, so two points 2 degrees
  // apart across the date line land 3580 points apart.
  static double x(double lon) { return lon * pointsPerDegree; }
  static double y(double lat);
  static double lat(double y);
  static double lonDelta(double a, double from);
  static ScreenPoint screen(MapPoint p, MapPoint camera, ScreenPoint focus);
};

struct ConnectMapScene {
  MapPoint camera;
  std::optional<MapPoint> own;
  std::optional<MapPoint> server;
  bool protected_ = false;

  static ConnectMapScene make(ConnectionPhase phase, std::optional<MapPoint> own, std::optional<MapPoint> server,
                              std::optional<MapPoint> location);
  // ownPin() and ownDot() exclude each other through protected_, so the user's place is never
  // drawn both ways; both are empty when own is.
  std::optional<MapPoint> ownPin() const { return protected_ ? std::nullopt : own; }
  std::optional<MapPoint> ownDot() const { return protected_ ? own : std::nullopt; }
  std::optional<std::pair<MapPoint, MapPoint>> arc() const;
  friend bool operator==(const ConnectMapScene&, const ConnectMapScene&) = default;
};

struct MapGlide {
  enum class Direction { toServer, back };
  Direction direction = Direction::toServer;
  MapPoint from;
  MapPoint to;
  Date start;

  double duration() const { return direction == Direction::toServer ? 1.6 : 1.2; }
  double elapsed(Date at) const;
  // The end is inclusive: a glide toServer is finished at exactly 1.6 seconds after start, one
  // going back at 1.2.
  bool finished(Date at) const { return at - start >= duration(); }
  MapPoint camera(Date at) const;
  double arcProgress(Date at) const;
  double pinScale(Date at) const;
  static double easeInOutCubic(double x);
  friend bool operator==(const MapGlide&, const MapGlide&) = default;
};

struct MapArc {
  static constexpr double interval = 0.9;
  static constexpr double travel = 2.6;

  ScreenPoint start;
  ScreenPoint end;

  ScreenPoint control() const;
  ScreenPoint point(double t) const;
  std::pair<ScreenPoint, ScreenPoint> prefix(double t) const;
  // (t, opacity) of each dot, youngest first.
  static std::vector<std::pair<double, double>> travellers(double time);
  friend bool operator==(const MapArc&, const MapArc&) = default;
};

}  // namespace tivane::kit

#pragma once

// The world map's drawing, frame by frame: land dots in a Mercator
// projection, the arc from the user's spot to the server, the user's dot and
// the pin (the land layer), the dots travelling along the arc (the traffic
// layer), and the fade that quiets the map behind the status column.

#include <optional>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSizeF>

#include "TivaneKit/map_model.h"
#include "TivaneKit/page_layout.h"
#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct MapStyle {
  bool dark = false;
  Rgba dot() const { return dark ? Rgba::hex(0x7F95D6, 0.42) : Rgba::hex(0x3A5BF5, 0.24); }
  Rgba ownPin() const { return dark ? Rgba::hex(0xF7B547) : Rgba::hex(0xD18A00); }
  Rgba serverPin() const { return dark ? Rgba::hex(0x2BD18A) : Rgba::hex(0x18A86B); }
  Rgba ownDot() const { return dark ? Rgba::hex(0x8591AB, 0.9) : Rgba::hex(0x646D82, 0.9); }
  Rgba arc() const { return dark ? Rgba::hex(0x4064F8, 0.9) : Rgba::hex(0x3A5BF5, 0.9); }
  friend bool operator==(const MapStyle&, const MapStyle&) = default;
};

// One frame of the land layer.
struct MapLandLayer {
  kit::ConnectMapScene scene;
  std::optional<kit::MapGlide> glide;
  kit::Date date;
  QSizeF size;
  kit::MapLayout layout{0, 0, 0, 0};
  MapStyle style;
  double pixelRatio = 1;  // device pixels per point of the target

  kit::MapPoint camera() const { return glide ? glide->camera(date) : scene.camera; }
  // Redraws only on a change; the date counts only while a glide runs.
  friend bool operator==(const MapLandLayer& a, const MapLandLayer& b);

  struct Pin {
    kit::ScreenPoint at;
    double scale;
    Rgba color;
  };
  std::optional<Pin> pin() const;
  // The share of the arc drawn: 1 without a glide or gliding back; none when nothing shows.
  std::optional<double> arcProgress() const;

  // Draws through a layer of its own onto any painter.
  void paint(QPainter& p, const kit::LandGrid* grid) const;
  // Draws into a fresh, transparent image of size × pixelRatio, which then is the layer.
  void paintInto(QImage& fresh, const kit::LandGrid* grid) const;
  void fillDots(QImage& img, const kit::LandGrid& grid) const;
};

// Every land cell in view as one path of small circles (diameter 2.4).
QPainterPath landDots(const kit::LandGrid& grid, kit::MapPoint camera, kit::ScreenPoint focus,
                      QSizeF size);
// The same cells as centres, for checks against another projection.
std::vector<QPointF> landDotCentres(const kit::LandGrid& grid, kit::MapPoint camera,
                                    kit::ScreenPoint focus, QSizeF size);

struct MapTrafficLayer {
  kit::ConnectMapScene scene;
  double time = 0;  // seconds since 2001-01-01
  QSizeF size;
  kit::MapLayout layout{0, 0, 0, 0};
  MapStyle style;
  double pixelRatio = 1;
  void paint(QPainter& p) const;
};

// Keeps 15 % of the layer left of the quiet edge, back to full over 80 points.
void fadeForContent(QPainter& p, QSizeF size, const kit::MapLayout& layout);

}  // namespace tivane::ui

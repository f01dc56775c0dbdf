#pragma once

// The product's mark: three round-capped strokes on a 64-unit square, drawn
// as the logo (white on a blue squircle) and as the menu-bar images.

#include <string>
#include <vector>

#include <QImage>
#include <QPainterPath>

namespace tivane::ui {

struct TivaneMark {
  struct Stroke {
    QPainterPath path;
    double width;
  };
  // Built fresh at each call, in design units (y downwards).
  static std::vector<Stroke> strokes();
  // The same strokes as SVG path data, for renderers other than ours.
  static std::string svg(double side, bool logo);
  // The menu-bar image of a disconnected app as a 16-point symbolic icon
  // for a desktop panel: the strokes' outlines as filled paths, so that a
  // panel recolours it to its text colour by replacing the fill (GTK's
  // symbolic icons) or the current colour (KDE's ColorScheme-Text).
  static std::string symbolicSvg();
  // The box the menu-bar images fit, in design units.
  static constexpr double boxX = 14.6, boxY = 12.6, boxWidth = 35, boxHeight = 39.8;

  // A template image: the menu bar colours it; its description is "Tivane VPN".
  struct MenuBarImage {
    QImage image;
    double width = 0, height = 0;  // points
    bool isTemplate = true;
    std::string accessibilityDescription = "Tivane VPN";
  };
  static MenuBarImage menuBarImage(bool connected, double scale = 1);
  static MenuBarImage menuBarImage(int64_t up, int64_t down, const std::string& locale,
                                   double scale = 1);
};

// The logo: the mark in white on a tivaneBlue squircle of side `size`.
void paintLogoMark(QPainter& p, QPointF topLeft, double size);

}  // namespace tivane::ui

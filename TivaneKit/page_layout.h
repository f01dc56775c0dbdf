/*
 * Holds the page's measurements as constants and two value types computed from them.
 * ConnectPageLayout turns a page size into widths when constructed; MapLayout takes the column's
 * right edge and the panel's left edge, as numbers or as rectangles. Both are compared by value.
 */
#pragma once

// Geometry of the connect page: column, strip and panel widths, and the
// map's focus point and quiet edge. Screen points, y downwards.

namespace tivane::kit {

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
};

struct ConnectPageLayout {
  static constexpr double columnInset = 28;
  static constexpr double panelInset = 24;
  static constexpr double columnShare = 0.44;
  static constexpr double columnMinimum = 250;
  static constexpr double columnMaximum = 380;
  static constexpr double preferredPanelWidth = 320;
  static constexpr double narrowPanelWidth = 290;
  static constexpr double panelMinimum = 260;
  static constexpr double narrowPage = 1000;
  // The wider gap is used when sizing the panel, the smaller one when capping the column, so the
  // panel gives way first as the page narrows.
  static constexpr double preferredGap = 96;
  static constexpr double minimumGap = 48;
  // This is 28 + 250 + 48 + 260 + 24, the narrowest page where column and panel both keep their
  // minimum and the gap between them.
  static constexpr double minimumWidth = 610;

  Size size;
  double panelWidth = 0;
  double columnWidth = 0;

  explicit ConnectPageLayout(Size size);
  double panelLeft() const;
  double columnRight() const;
  double stripWidth() const;
  double panelMaximumHeight() const;
  friend bool operator==(const ConnectPageLayout&, const ConnectPageLayout&) = default;
};

struct MapLayout {
  static constexpr double focusHeight = 0.42;
  static constexpr double quietOpacity = 0.15;
  static constexpr double quietFade = 80;

  double focusX = 0;
  double focusY = 0;
  // Left of this x the map has quietOpacity; it reaches full opacity quietFade points further
  // right.
  double quietEdge = 0;

  MapLayout(double columnRight, double panelLeft, double top, double height);
  MapLayout(const Rect& column, const Rect& panel, const Rect& page);
  double opacity(double x) const;
  friend bool operator==(const MapLayout&, const MapLayout&) = default;
};

}  // namespace tivane::kit

/*
 * Divides the page width between a left column and a right panel, then places the map's focus
 * between them. The constructor settles the panel first, because the column gets its share of what
 * is left. The accessors derive edges and heights from those stored widths.
 */
#include "TivaneKit/page_layout.h"

#include <algorithm>

namespace tivane::kit {

ConnectPageLayout::ConnectPageLayout(Size s) : size(s) {
  const double w = s.width;
  double panel = w < narrowPage ? narrowPanelWidth : preferredPanelWidth;
  const double room = w - panelInset - columnInset - columnMinimum - preferredGap;
  // At width 650 the room is 650 - 24 - 28 - 250 - 96 = 252, below the narrow 290; the minimum
  // then lifts the panel to 260.
  if (room < panel) panel = room;
  panel = std::max(panel, panelMinimum);
  const double left = w - panelInset - panel;
  double column = std::min(std::max(left * columnShare, columnMinimum), columnMaximum);
  // Keeping the gap outranks the column's minimum, so on a very narrow page the column shrinks,
  // down to 0.
  if (left - columnInset - minimumGap < column) column = left - columnInset - minimumGap;
  if (column < 0) column = 0;
  panelWidth = panel;
  columnWidth = column;
}

double ConnectPageLayout::panelLeft() const { return size.width - panelInset - panelWidth; }
double ConnectPageLayout::columnRight() const { return columnWidth + columnInset; }
double ConnectPageLayout::stripWidth() const {
  return std::max(size.width - panelInset - panelWidth - 24 - columnInset, 0.0);
}
double ConnectPageLayout::panelMaximumHeight() const { return std::max(size.height - 48, 0.0); }

MapLayout::MapLayout(double columnRight, double panelLeft, double top, double height)
    : focusX((columnRight + panelLeft) / 2), focusY(top + height * focusHeight), quietEdge(columnRight) {}

MapLayout::MapLayout(const Rect& column, const Rect& panel, const Rect& page)
    : MapLayout(column.maxX(), panel.minX(), page.minY(), page.height) {}

double MapLayout::opacity(double x) const {
  // The fade starts at quietEdge: 40 points past it f is 0.5 and the opacity 0.15 + 0.85 * 0.5 =
  // 0.575.
  const double f = std::clamp((x - quietEdge) / quietFade, 0.0, 1.0);
  return quietOpacity + (1 - quietOpacity) * f;
}

}  // namespace tivane::kit

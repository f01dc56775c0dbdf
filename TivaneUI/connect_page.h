#pragma once

// The connection page: the status column at the top left, the figures strip
// at the bottom left and the location panel on the right, over the header
// sky and the world map. The map's focus sits between column and panel, and
// the map is quiet under the column.

#include <functional>
#include <optional>

#include <QImage>
#include <QWidget>

#include "TivaneKit/map_model.h"
#include "TivaneKit/page_layout.h"
#include "TivaneUI/kit/color.h"
#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui {

class ConnectMapView;
class FiguresStrip;
class LocationList;
class StatusColumn;
class WindowPresence;

struct PagePlacement {
  QRectF column, strip, panel;
};

struct ConnectPageStack {
  static constexpr double leftMargin = 28, rightMargin = 24, bottomMargin = 28, columnGap = 16,
                          stripGap = 24, panelAllowance = 48;
  static QSizeF sizeThatFits(std::optional<double> width, std::optional<double> height);
  using Height = std::function<double(double width)>;
  static PagePlacement place(const QRectF& bounds, const Height& column, const Height& strip,
                             const Height& panel);
};

// From the reported frames, or from the page size alone while the column or
// the panel is not known yet.
kit::MapLayout pageMapLayout(const std::optional<QRectF>& page, const std::optional<QRectF>& column,
                             const std::optional<QRectF>& panel, QSizeF backdrop);
kit::ConnectMapScene pageScene(const ConnectModel& m);

class ConnectPage : public QWidget {
 public:
  ConnectPage(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
              QWidget* parent = nullptr);
  StatusColumn& column() { return *column_; }
  FiguresStrip& strip() { return *strip_; }
  LocationList& panel() { return *panel_; }
  ConnectMapView& map() { return *map_; }
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void placeChildren();
  ConnectModel& model_;
  ConnectMapView* map_;
  StatusColumn* column_;
  FiguresStrip* strip_;
  LocationList* panel_;
  QImage sky_;
  Scheme skyScheme_ = Scheme::light;
};

}  // namespace tivane::ui
